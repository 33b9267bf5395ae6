/*
 * Gathers the text inside chosen XML elements by driving expat over the bytes: `parse` installs
 * callbacks that route start, character and end events through a Context to didStartElement,
 * foundCharacters and didEndElement. The start of a chosen element raises depth_ and clears
 * current_; characters accumulate while depth_ is at least one; the end trims current_ into a new
 * run. collected_ and full_ stop collection once maxBytes_ is reached, after which the start
 * callback halts expat.
 */
#include "OrvoCollectorAgent/Index/XMLText.h"

#include <expat.h>

#include <climits>

namespace orvo {

namespace {

// ASCII white space only; any other character at either end stays in the run.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && isTrimmed(s[a])) ++a;
    while (b > a && isTrimmed(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Handed to expat as user data, so the callbacks can reach both the collector and the parser they
// may stop.
struct Context {
    XMLText* text;
    XML_Parser parser;
};

}  // namespace

void XMLText::didStartElement(std::string_view name) {
    if (!elements_.contains(name)) return;
    ++depth_;
    current_.clear();
}

void XMLText::foundCharacters(std::string_view characters) {
    if (depth_ < 1 || full_) return;
    current_.append(characters);
}

void XMLText::didEndElement(std::string_view name) {
    if (!elements_.contains(name) || depth_ < 1) return;
    --depth_;
    std::string run = trimmed(current_);
    current_.clear();
    if (run.empty() || full_) return;
    // Each run counts one extra byte for the separator it will be joined with; a maxBytes of zero
    // never fills.
    collected_ += run.size() + 1;
    runs_.push_back(std::move(run));
    if (maxBytes_ && collected_ >= maxBytes_) full_ = true;
}

void XMLText::parse(std::string_view bytes, std::size_t maxBytes) {
    maxBytes_ = maxBytes;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return;
    Context context{this, parser};
    XML_SetUserData(parser, &context);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto* c = static_cast<Context*>(data);
            c->text->didStartElement(name);
            // Checked at each start, so a full collector stops expat at the next element instead
            // of parsing the rest.
            if (c->text->full_) XML_StopParser(c->parser, XML_FALSE);
        },
        [](void* data, const XML_Char* name) { static_cast<Context*>(data)->text->didEndElement(name); });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
        static_cast<Context*>(data)->text->foundCharacters(std::string_view(s, static_cast<std::size_t>(len)));
    });
    // Entities are never expanded: a declaration ends the parse.
    XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<Context*>(data)->parser, XML_FALSE);
    });
    std::size_t offset = 0;
    constexpr std::size_t chunk = 1 << 20;
    while (true) {
        // The input goes in chunks of at most 1 MiB, so each length fits expat's int; the chunk
        // that reaches the end is marked final. An empty input makes one final call with no bytes.
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        const bool last = offset + n == bytes.size();
        if (XML_Parse(parser, bytes.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK)
            break;
        offset += n;
        if (last) break;
    }
    XML_ParserFree(parser);
}

}  // namespace orvo
