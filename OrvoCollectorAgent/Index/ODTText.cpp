/*
 * Pulls plain text out of an OpenDocument content.xml through expat callbacks that share one
 * State. The element handlers track paragraph depth and emit spacing, and the character handler
 * copies text only inside a paragraph or heading. Parsing stops once the output reaches maxBytes
 * or the document declares an entity, and the text gathered up to then is returned.
 */
#include "OrvoCollectorAgent/Index/ODTText.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>

namespace orvo::ODTText {

namespace {

struct State {
    XML_Parser parser;
    std::string out;
    int paragraphDepth = 0;  // open text:p / text:h elements
    std::size_t maxBytes;
    bool full = false;

    void add(std::string_view s) {
        if (full) return;
        out.append(s);
        // The check runs after appending, so the output can exceed maxBytes by up to one piece.
        // The non-resumable stop makes the current XML_Parse return an error, which ends the
        // feeding loop.
        if (out.size() >= maxBytes) {
            full = true;
            XML_StopParser(parser, XML_FALSE);
        }
    }
};

bool isParagraph(const char* name) { return std::strcmp(name, "text:p") == 0 || std::strcmp(name, "text:h") == 0; }

}  // namespace

std::string text(std::string_view contentXML, std::size_t maxBytes) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return {};
    State state{parser, {}, 0, maxBytes};
    XML_SetUserData(parser, &state);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* s = static_cast<State*>(data);
            if (isParagraph(name)) {
                ++s->paragraphDepth;
            } else if (s->paragraphDepth > 0 && std::strcmp(name, "text:s") == 0) {
                // A text:s without text:c counts as one space. The count is clamped to 1..1024, so
                // "0" or non-numeric text gives one space and a huge value gives 1024.
                long count = 1;
                for (const XML_Char** a = attributes; a && *a; a += 2)
                    if (std::strcmp(a[0], "text:c") == 0) count = std::strtol(a[1], nullptr, 10);
                if (count < 1) count = 1;
                if (count > 1024) count = 1024;
                s->add(std::string(static_cast<std::size_t>(count), ' '));
            } else if (s->paragraphDepth > 0 && std::strcmp(name, "text:tab") == 0) {
                s->add("\t");
            } else if (s->paragraphDepth > 0 && std::strcmp(name, "text:line-break") == 0) {
                s->add("\n");
            }
        },
        [](void* data, const XML_Char* name) {
            auto* s = static_cast<State*>(data);
            // Closing a paragraph or heading ends a line, so nested ones give a line feed at each
            // close. A stray close at depth 0 adds nothing.
            if (isParagraph(name) && s->paragraphDepth > 0) {
                --s->paragraphDepth;
                s->add("\n");
            }
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* chars, int len) {
        auto* s = static_cast<State*>(data);
        if (s->paragraphDepth > 0) s->add(std::string_view(chars, static_cast<std::size_t>(len)));
    });
    XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
        // Any entity declaration aborts the parse but keeps the text gathered so far. Parameter
        // entities are never parsed.
        XML_StopParser(static_cast<State*>(data)->parser, XML_FALSE);
    });
    std::size_t offset = 0;
    constexpr std::size_t chunk = 1 << 20;
    while (true) {
        // Fed in 1 MiB chunks so that each length fits XML_Parse's int. An empty input still makes
        // one final call with zero bytes. An error or stop just breaks out.
        const std::size_t n = std::min(chunk, contentXML.size() - offset);
        const bool last = offset + n == contentXML.size();
        if (XML_Parse(parser, contentXML.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK) break;
        offset += n;
        if (last) break;
    }
    XML_ParserFree(parser);
    return std::move(state.out);
}

}  // namespace orvo::ODTText
