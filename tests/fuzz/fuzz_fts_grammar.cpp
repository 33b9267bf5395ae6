// Live query texts come from the firm: parsing must never crash, a refusal
// must point inside the text, and every MATCH text must keep the query's
// words inside quotes, with nothing but operators and parentheses outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Live/FTSGrammar.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

using namespace orvo;

namespace {

void checkMatch(const std::string& match) {
    bool quoted = false;
    std::string outside;
    for (std::size_t i = 0; i < match.size(); ++i) {
        const char c = match[i];
        if (c == '"') {
            if (quoted && i + 1 < match.size() && match[i + 1] == '"') {
                ++i;  // a doubled quote inside a string
                continue;
            }
            quoted = !quoted;
            outside += ' ';
            continue;
        }
        if (!quoted) outside += c;
    }
    if (quoted) std::abort();
    for (char c : outside)
        if (c != ' ' && c != '(' && c != ')' && c != '*' && c != 'A' && c != 'N' && c != 'D' && c != 'O' &&
            c != 'R' && c != 'T')
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size(); ++scalars) UTF8::next(text, i);
    try {
        const FTSGrammar::Query query = FTSGrammar::parse(text);
        if (!query.expression && query.filters.empty()) std::abort();
        if (const auto match = query.match()) checkMatch(*match);
        if (!(FTSGrammar::parse(text) == query)) std::abort();
    } catch (const FTSGrammar::Refusal& refusal) {
        if (refusal.offset() < 0 || static_cast<std::size_t>(refusal.offset()) > scalars) std::abort();
        if (refusal.reason() == "too_long" && size <= FTSGrammar::maxBytes) std::abort();
    }
    return 0;
}
