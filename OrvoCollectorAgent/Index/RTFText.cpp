#include "OrvoCollectorAgent/Index/RTFText.h"

#include <cstdint>
#include <vector>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::RTFText {

namespace {

// Keeps the stack small: a "{" that finds this many groups open starts brace counting instead of a
// push.
constexpr int maxDepth = 256;

// Code page 1252 for 0x80-0x9F; the other bytes are their Latin-1 code points.
char32_t cp1252(unsigned char b) {
    static constexpr char32_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                          0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    if (b >= 0x80 && b <= 0x9F) return high[b - 0x80];
    return b;
}

// Consulted only right after "{", so these words drop their group only when they open it.
bool isSkippedDestination(std::string_view word) {
    static constexpr std::string_view words[] = {
        "fonttbl", "colortbl", "stylesheet", "info",     "pict",      "object",   "listtable", "listoverridetable",
        "rsidtbl", "generator", "themedata", "colorschememapping", "latentstyles", "datastore", "xmlnstbl",
        "filetbl", "revtbl",   "header",     "footer",   "headerl",   "headerr",  "footerl",   "footerr",
        "fldinst", "bkmkstart", "bkmkend",   "pgdsctbl", "mmathPr",   "wgrffmtfilter", "private"};
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

struct Group {
    bool skip = false;
    int unicodeSkip = 1;
};

}  // namespace

std::string text(std::string_view rtf) {
    std::string out;
    // The base group is never popped, so an unbalanced "}" cannot empty the stack.
    std::vector<Group> stack{Group{}};
    int skippedDepth = 0;        // groups opened beyond maxDepth, skipped whole
    int pendingSkip = 0;         // characters still to drop after a \uN
    bool groupStart = false;     // right after "{": a "\*" or a destination word may follow
    const std::size_t n = rtf.size();
    std::size_t i = 0;
    // Text in a skipped group is dropped without using up pendingSkip; elsewhere each emitted
    // character, including one from "\'hh", uses up one fallback slot.
    auto emit = [&](char32_t c) {
        if (stack.back().skip) return;
        if (pendingSkip > 0) {
            --pendingSkip;
            return;
        }
        UTF8::append(out, c);
    };
    while (i < n) {
        const char c = rtf[i];
        // A backslash skips two bytes so escaped braces leave the count alone: in "{a\}b}" only
        // the last "}" brings it to zero, and normal parsing resumes.
        if (skippedDepth > 0) {
            if (c == '\\') i += 2;
            else {
                if (c == '{') ++skippedDepth;
                if (c == '}') --skippedDepth;
                ++i;
            }
            continue;
        }
        if (c == '{') {
            if (static_cast<int>(stack.size()) >= maxDepth) {
                skippedDepth = 1;
            } else {
                stack.push_back(stack.back());
                groupStart = true;
            }
            // Fallback characters never carry across a group boundary.
            pendingSkip = 0;
            ++i;
            continue;
        }
        if (c == '}') {
            if (stack.size() > 1) stack.pop_back();
            pendingSkip = 0;
            groupStart = false;
            ++i;
            continue;
        }
        // Raw line breaks in RTF carry no text; only control words and escaped line breaks emit
        // newlines.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            groupStart = false;
            emit(static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : cp1252(static_cast<unsigned char>(c)));
            ++i;
            continue;
        }
        // A control word or symbol.
        if (i + 1 >= n) break;
        const char d = rtf[i + 1];
        const bool atGroupStart = groupStart;
        groupStart = false;
        if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z'))) {
            i += 2;
            switch (d) {
                case '*':
                    if (atGroupStart) stack.back().skip = true;
                    break;
                case '\'': {
                    // On bad or missing hex digits only the "\'" is consumed and the rest is read
                    // as text; "\'e9" emits U+00E9.
                    if (i + 2 <= n) {
                        auto hex = [](char h) -> int {
                            if (h >= '0' && h <= '9') return h - '0';
                            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                            return -1;
                        };
                        const int hi = hex(rtf[i]), lo = hex(rtf[i + 1]);
                        if (hi >= 0 && lo >= 0) {
                            emit(cp1252(static_cast<unsigned char>(hi * 16 + lo)));
                            i += 2;
                        }
                    }
                    break;
                }
                case '~': emit(0x00A0); break;
                case '_': emit(0x2011); break;
                case '-': break;
                case '\n':
                case '\r': emit(U'\n'); break;
                default: emit(static_cast<unsigned char>(d)); break;  // \\ \{ \} and the rest as written
            }
            continue;
        }
        std::size_t k = i + 1;
        while (k < n && ((rtf[k] >= 'a' && rtf[k] <= 'z') || (rtf[k] >= 'A' && rtf[k] <= 'Z')) && k - i <= 32) ++k;
        const std::string_view word = rtf.substr(i + 1, k - i - 1);
        bool hasParam = false, negative = false;
        long param = 0;
        if (k < n && rtf[k] == '-') {
            negative = true;
            ++k;
        }
        int digits = 0;
        while (k < n && rtf[k] >= '0' && rtf[k] <= '9') {
            // Only the first ten digits count towards the value; further digits are consumed but
            // ignored.
            if (digits < 10) param = param * 10 + (rtf[k] - '0');
            ++digits;
            ++k;
            hasParam = true;
        }
        if (negative) param = -param;
        // A single space is the control word's delimiter and belongs to it, not to the text.
        if (k < n && rtf[k] == ' ') ++k;
        i = k;
        if (atGroupStart && isSkippedDestination(word)) {
            stack.back().skip = true;
            continue;
        }
        if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
            emit(U'\n');
        } else if (word == "tab" || word == "cell") {
            emit(U'\t');
        } else if (word == "uc" && hasParam) {
            // Clamped to 0..8 and set on the current group, so it reverts at that group's "}".
            stack.back().unicodeSkip = static_cast<int>(param < 0 ? 0 : (param > 8 ? 8 : param));
        } else if (word == "u" && hasParam) {
            long v = param < 0 ? param + 65536 : param;
            char32_t cp = (v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) ? static_cast<char32_t>(v) : 0xFFFD;
            emit(cp);
            pendingSkip = stack.back().unicodeSkip;
        } else if (word == "emdash") {
            emit(0x2014);
        } else if (word == "endash") {
            emit(0x2013);
        } else if (word == "bullet") {
            emit(0x2022);
        } else if (word == "lquote") {
            emit(0x2018);
        } else if (word == "rquote") {
            emit(0x2019);
        } else if (word == "ldblquote") {
            emit(0x201C);
        } else if (word == "rdblquote") {
            emit(0x201D);
        }
    }
    return out;
}

}  // namespace orvo::RTFText
