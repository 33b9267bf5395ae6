/*
 * Checks whether text is one well-formed vCard and, if not, says what is wrong and where.
 * problem() first screens the whole text for encoding and control characters. It then joins
 * physical lines into logical ones, handling folding and quoted-printable soft breaks, with
 * contentLine() to tell a soft break. Finally it parses each logical line and checks its escapes,
 * with BEGIN:VCARD first, END:VCARD last and no BEGIN or END between. The first problem found is
 * returned.
 */
#include "OrvoCollectorKit/Formats/VCardText.h"

#include <vector>

#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::VCardText {

namespace {

bool nameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One content line, unfolded: its name, whether its value is
// quoted-printable, and its value; none when it is not a content line.
struct ContentLine {
    // Views into the line given to contentLine(), valid only while it lives. This local type hides
    // orvo::ContentLine, hence the qualified calls below.
    std::string_view name;
    bool quotedPrintable = false;
    std::string_view value;
};

// Accepts an optional group and dot, a name of letters, digits, '-' and '_', any parameters, then
// ':'. "item1.TEL;TYPE=cell:1" gives name TEL and value "1".
std::optional<ContentLine> contentLine(std::string_view line) {
    std::size_t i = 0;
    const auto word = [&] {
        const std::size_t start = i;
        while (i < line.size() && nameCharacter(line[i])) ++i;
        return line.substr(start, i - start);
    };
    ContentLine out;
    out.name = word();
    if (i < line.size() && line[i] == '.') {
        if (out.name.empty()) return std::nullopt;
        ++i;
        out.name = word();
    }
    if (out.name.empty()) return std::nullopt;
    while (i < line.size() && line[i] == ';') {
        ++i;
        const std::string_view parameter = word();
        if (parameter.empty()) return std::nullopt;
        // Values are separated by commas. A quoted value runs to the next double quote, and an
        // unquoted one to the next ';', ':', ',' or '"'.
        if (i < line.size() && line[i] == '=') {
            ++i;
            while (true) {
                const std::size_t start = i;
                if (i < line.size() && line[i] == '"') {
                    const std::size_t close = line.find('"', i + 1);
                    if (close == std::string_view::npos) return std::nullopt;
                    i = close + 1;
                } else {
                    while (i < line.size() && line[i] != ';' && line[i] != ':' && line[i] != ',' && line[i] != '"') ++i;
                }
                const std::string_view value = line.substr(start, i - start);
                if (orvo::ContentLine::sameName(parameter, "ENCODING") && orvo::ContentLine::sameName(value, "QUOTED-PRINTABLE"))
                    out.quotedPrintable = true;
                if (i < line.size() && line[i] == ',') {
                    ++i;
                    continue;
                }
                break;
            }
        } else if (orvo::ContentLine::sameName(parameter, "QUOTED-PRINTABLE")) {
            out.quotedPrintable = true;
        }
    }
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    out.value = line.substr(i + 1);
    return out;
}

// Whether every backslash of a value escapes a character after it.
bool escapesComplete(std::string_view value) {
    // Any character after a backslash completes the escape. So a value ending in one backslash
    // fails, and one ending in two passes.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') continue;
        if (i + 1 == value.size()) return false;
        ++i;
    }
    return true;
}

}  // namespace

std::optional<std::string> problem(std::string_view text) {
    if (text.empty()) return "the card is empty";
    if (!UTF8::isValid(text)) return "the card is not valid UTF-8";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab, CR and LF are the only C0 characters allowed, and DEL is refused as well.
        if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F)
            return "the card holds a control character";
    }

    // Unfolded lines, each with the number of the line it begins on.
    struct Line {
        std::string text;
        std::size_t number;
    };
    std::vector<Line> lines;
    bool softBreak = false;  // the line before ended a quoted-printable value in "="
    bool afterEmpty = false;
    std::size_t number = 0;
    for (std::size_t i = 0; i < text.size();) {
        ++number;
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view physical = text.substr(i, end - i);
        // CR must be followed by LF. A bare LF also ends a line.
        if (end < text.size() && text[end] == '\r') {
            if (end + 1 >= text.size() || text[end + 1] != '\n')
                return "line " + std::to_string(number) + " ends in a carriage return without a line feed";
            i = end + 2;
        } else {
            i = end + (end < text.size() ? 1 : 0);
        }
        const bool continuation = !physical.empty() && (physical.front() == ' ' || physical.front() == '\t');
        // After a soft break, the next physical line joins the value whatever it starts with,
        // losing one leading space or tab.
        if (softBreak) {
            lines.back().text.pop_back();  // the "=" of the soft break
            lines.back().text.append(continuation ? physical.substr(1) : physical);
        } else if (continuation) {
            // A continuation with nothing before it, or right after an empty line, is refused
            // rather than joined across the gap.
            if (lines.empty() || afterEmpty) return "line " + std::to_string(number) + " continues no line";
            lines.back().text.append(physical.substr(1));
        } else if (physical.empty()) {
            afterEmpty = true;
            continue;
        } else {
            lines.push_back({std::string(physical), number});
        }
        afterEmpty = false;
        // Parsed again after each join, so a soft break is judged on the line as joined so far.
        const auto parsed = contentLine(lines.back().text);
        softBreak = parsed && parsed->quotedPrintable && !parsed->value.empty() && parsed->value.back() == '=';
    }
    if (softBreak) return "the card ends inside a quoted-printable value";

    if (lines.empty()) return "the card holds no line";
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Line& line = lines[k];
        const auto parsed = contentLine(line.text);
        // Error messages give the number of the physical line where the logical line began.
        if (!parsed) return "line " + std::to_string(line.number) + " is not a content line";
        if (!escapesComplete(parsed->value))
            return "line " + std::to_string(line.number) + " ends in an unfinished escape";
        const bool begin = orvo::ContentLine::sameName(parsed->name, "BEGIN");
        const bool end = orvo::ContentLine::sameName(parsed->name, "END");
        if (k == 0) {
            // The first and last lines are compared whole, so a group or parameter on them fails
            // the check.
            if (!orvo::ContentLine::sameName(line.text, "BEGIN:VCARD")) return "the card does not begin with BEGIN:VCARD";
        } else if (k + 1 == lines.size()) {
            if (!orvo::ContentLine::sameName(line.text, "END:VCARD")) return "the card does not end with END:VCARD";
        } else if (begin || end) {
            return "line " + std::to_string(line.number) + " begins or ends a card inside the card";
        }
    }
    // A one-line card meets only the first-line check, so it is caught here.
    if (lines.size() < 2) return "the card does not end with END:VCARD";
    return std::nullopt;
}

}  // namespace orvo::VCardText
