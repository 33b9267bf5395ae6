// Chat-export text from an untrusted archive: the parser must never crash,
// and its results must hold together whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Formats/WhatsAppChat.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The lines joined again with one line end each. Splitting strips one CR
// before each LF, so joining with CR LF always gives the same lines back, and
// joining with LF does when no line ends in CR.
std::string joined(const std::vector<std::string_view>& lines, std::string_view end) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += end;
        out += lines[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto lines = WhatsAppChat::splitLines(text);
    std::size_t parsed = 0;
    for (auto l : lines) {
        const auto line = WhatsAppChat::parseLine(l);
        if (!line) continue;
        ++parsed;
        check(line->dialect == "ios" || line->dialect == "android");
        check(line->local.find('/') != std::string::npos && line->local.find(' ') != std::string::npos);
        for (int field : line->date) check(field >= 0 && field <= 9999);
        if (line->sender) check(!line->sender->empty());
        (void)WhatsAppChat::attachmentName(line->text);
    }
    (void)WhatsAppChat::attachmentName(text);
    (void)WhatsAppChat::isChatFile(text, text);

    const auto summary = WhatsAppChat::summarize(text);
    check(summary.messageCount + summary.systemCount == static_cast<std::int64_t>(parsed));
    check(summary.dialect.has_value() == (parsed > 0));
    check(summary.firstLocal.has_value() == (parsed > 0) && summary.lastLocal.has_value() == (parsed > 0));
    check(summary.dateOrder == "ymd" || summary.dateOrder == "dmy" || summary.dateOrder == "mdy" ||
          summary.dateOrder == "ambiguous");
    check(summary.participants.size() <= static_cast<std::size_t>(summary.messageCount));
    check(summary.referenced.size() <= static_cast<std::size_t>(summary.messageCount));
    for (const auto& [key, item] : summary.referenced) {
        check(item.reference.sender.has_value());
        check(summary.referenced.find(item.name) == &item.reference);
    }
    // Line ends in CR LF or LF give the same summary; so does the line-list form.
    check(WhatsAppChat::splitLines(joined(lines, "\r\n")) == lines);
    check(WhatsAppChat::summarize(joined(lines, "\r\n")) == summary);
    bool lineEndsInCR = false;
    for (auto l : lines) lineEndsInCR = lineEndsInCR || (!l.empty() && l.back() == '\r');
    if (!lineEndsInCR) check(WhatsAppChat::summarize(joined(lines, "\n")) == summary);
    check(WhatsAppChat::summarizeLines(lines) == summary);
    return 0;
}
