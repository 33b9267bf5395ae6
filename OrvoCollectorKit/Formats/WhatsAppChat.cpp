/*
 * Reads WhatsApp chat-export text line by line. Each line is cleaned of directional marks and odd
 * spaces, then matched against the bracketed (iOS) or dash (Android) line form. A match is split
 * into date fields, a local time string, an optional sender and the message text. Message texts
 * are searched for attachment markers in several export languages. An Accumulator folds parsed
 * lines into a Summary, and isChatFile uses the same line parser to recognise chat texts inside an
 * archive. The regular expressions are compiled once and shared, and each search makes its own
 * matcher.
 */
#include "OrvoCollectorKit/Formats/WhatsAppChat.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "OrvoCollectorKit/Formats/UnicodeText.h"

namespace orvo::WhatsAppChat {

namespace {

// The patterns of the two line forms and of the attachment markers of the
// export languages seen in the field. ICU syntax: \d is any Unicode decimal
// digit, \s any white space.
constexpr std::string_view bracketedPattern =
    R"(^\[(\d{1,4})[./-](\d{1,2})[./-](\d{1,4}),? (\d{1,2}[:.]\d{2}(?:[:.]\d{2})?(?: ?[AaPp]\.? ?[Mm]\.?)?)\] (.*)$)";
// In both line forms, groups 1 to 3 are the date fields in written order, group 4 is the time with
// optional seconds and an optional AM/PM mark, and group 5 is the rest of the line. The dash form
// has no brackets and puts a hyphen or en dash before the rest.
constexpr std::string_view dashPattern =
    R"(^(\d{1,4})[./-](\d{1,2})[./-](\d{1,4}),? (\d{1,2}[:.]\d{2}(?:[:.]\d{2})?(?: ?[AaPp]\.? ?[Mm]\.?)?) [-–] (.*)$)";
// Group 1 is the file name inside a tag that may sit anywhere in the text; e.g. "<attached:
// IMG-1.jpg>" gives "IMG-1.jpg".
constexpr std::string_view attachmentTagPattern =
    R"(<(?:attached|Anhang|adjunto|anexo|allegato|pi[eè]ce jointe|bijlage|za[lł][aą]cznik|ek|вложение|附件)\s?:\s*([^>]+)>)";
// The whole text must be a name with an extension of one to six letters or digits, then the
// file-attached phrase. The lazy match keeps the name from taking in the phrase.
constexpr std::string_view fileAttachedPattern =
    R"(^(.+?\.[A-Za-z0-9]{1,6}) \((?:file attached|Datei angeh[aä]ngt|archivo adjunto|fichier joint|arquivo anexado|file allegato|bestand bijgevoegd|plik za[lł][aą]czony|dosya ekli)\)$)";

// If the text before ": " has more grapheme clusters than this, it is not taken as a sender, so
// the line counts as a system line.
constexpr int maxSenderCharacters = 119;
// The number of leading lines isChatFile tries to parse before it decides the text is not a chat.
constexpr std::size_t chatFileProbeLines = 20;

// A pattern that fails to compile stays null here, and firstMatch treats a null pattern as never
// matching.
struct Patterns {
    std::unique_ptr<icu::RegexPattern> bracketed;
    std::unique_ptr<icu::RegexPattern> dash;
    std::unique_ptr<icu::RegexPattern> attachmentTag;
    std::unique_ptr<icu::RegexPattern> fileAttached;
};

std::unique_ptr<icu::RegexPattern> compile(std::string_view text, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(UnicodeText::toUnicode(text), flags, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return pattern;
}

// Compiled once, shared read-only by every thread (RegexPattern is immutable;
// each search makes its own matcher).
const Patterns& patterns() {
    // Built on first use; C++ runs this initialisation once even when several threads call it
    // first.
    static const Patterns compiled{
        compile(bracketedPattern, 0),
        compile(dashPattern, 0),
        compile(attachmentTagPattern, UREGEX_CASE_INSENSITIVE),
        compile(fileAttachedPattern, UREGEX_CASE_INSENSITIVE),
    };
    return compiled;
}

// The groups of the first match of the pattern in the text, or none.
std::optional<std::vector<icu::UnicodeString>> firstMatch(const icu::RegexPattern* pattern,
                                                          const icu::UnicodeString& text) {
    if (pattern == nullptr) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::vector<icu::UnicodeString> groups;
    // Group 0 is the whole match, so the vector holds groupCount() + 1 entries; a line pattern
    // with five groups yields six.
    const int32_t count = matcher->groupCount();
    for (int32_t i = 0; i <= count; ++i) {
        groups.push_back(matcher->group(i, status));
        if (U_FAILURE(status)) return std::nullopt;
    }
    return groups;
}

// Left-to-right and right-to-left marks, the embedding and override controls, the isolate controls
// and the byte-order mark. They are removed because around a date or name they would stop the
// anchored patterns from matching.
bool isDirectionalMark(UChar32 c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

// Drops directional marks and turns no-break, figure and narrow no-break spaces into plain spaces,
// so the single spaces in the patterns match. A trailing CR is removed so a CR LF line parses like
// an LF line.
icu::UnicodeString cleanLine(std::string_view line) {
    icu::UnicodeString out;
    UnicodeText::forEachScalar(line, [&](UChar32 c) {
        if (isDirectionalMark(c)) return;
        if (c == 0x00A0 || c == 0x2007 || c == 0x202F) c = ' ';
        out.append(c);
    });
    if (out.length() > 0 && out.charAt(out.length() - 1) == u'\r') out.truncate(out.length() - 1);
    return out;
}

// Only tab and space separators (general category Zs) are trimmed; line breaks and other controls
// stay.
bool isTrimmed(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Walks by code point from both ends, so a surrogate pair is never split; an all-blank text gives
// an empty result.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isTrimmed(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isTrimmed(text.char32At(previous))) break;
        end = previous;
    }
    return text.tempSubStringBetween(start, end);
}

// Any non-ASCII digit makes the whole field 0, even though the patterns accept any Unicode decimal
// digit. At most four digits reach here, so the value cannot overflow.
int fieldNumber(const icu::UnicodeString& field) {
    int value = 0;
    for (int32_t i = 0; i < field.length(); ++i) {
        const char16_t c = field.charAt(i);
        if (c < u'0' || c > u'9') return 0;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Whether the text has 1 to 119 characters (extended grapheme clusters).
bool isSenderLength(const icu::UnicodeString& text) {
    if (text.isEmpty()) return false;
    if (text.length() <= maxSenderCharacters) return true;  // never more clusters than code units
    // There is one iterator per thread because a BreakIterator holds the text and position it
    // walks. If it cannot be created, every text longer than the limit is refused.
    thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    if (!characters) return false;
    characters->setText(text);
    int count = 0;
    characters->first();
    // Each boundary after the first closes one cluster; e.g. "e" followed by a combining accent
    // counts as one.
    while (characters->next() != icu::BreakIterator::DONE) {
        if (++count > maxSenderCharacters) return false;
    }
    return true;
}

// Folds parsed lines into a Summary. Call add for each line in order, then call finish once on the
// accumulator as an rvalue.
class Accumulator {
public:
    void add(std::string_view rawLine) {
        const auto line = parseLine(rawLine);
        // A line in neither form, such as a continuation line of a multi-line message, changes
        // nothing.
        if (!line) return;
        if (!summary_.dialect) summary_.dialect = line->dialect;
        // A first field of 32 or more can only be a year, and 13 to 31 only a day; a second field
        // of 13 or more means the month came first. E.g. 31/12/2023 sets dayFirst, 12/31/23 sets
        // monthFirst and 2023-12-31 sets yearFirst.
        const int a = line->date[0];
        const int b = line->date[1];
        if (a >= 32) {
            yearFirst_ = true;
        } else if (a >= 13) {
            dayFirst_ = true;
        }
        if (b >= 13) monthFirst_ = true;
        // firstLocal and lastLocal follow line order, not time order.
        if (!summary_.firstLocal) summary_.firstLocal = line->local;
        summary_.lastLocal = line->local;
        if (!line->sender) {
            ++summary_.systemCount;
            return;
        }
        ++summary_.messageCount;
        // Keyed by NFC form, so senders spelled with composed and decomposed accents count once,
        // and the first spelling is kept.
        participants_.try_emplace(UnicodeText::nfc(*line->sender), *line->sender);
        // Only lines with a sender are searched; a later mention of the same name replaces the
        // earlier reference.
        if (auto name = attachmentName(line->text)) {
            summary_.referenced.set(*name, Reference{line->sender, line->local});
        }
    }

    Summary finish() && {
        if (yearFirst_) {
            summary_.dateOrder = "ymd";
        } else if (dayFirst_ && !monthFirst_) {
            summary_.dateOrder = "dmy";
        } else if (monthFirst_ && !dayFirst_) {
            summary_.dateOrder = "mdy";
        } else {
            summary_.dateOrder = "ambiguous";
        }
        // Participants come out in ascending order of their composed forms, each in its first
        // spelling.
        summary_.participants.clear();
        for (auto& [key, name] : participants_) summary_.participants.push_back(std::move(name));
        return std::move(summary_);
    }

private:
    Summary summary_;
    bool yearFirst_ = false;
    bool dayFirst_ = false;
    bool monthFirst_ = false;
    std::map<std::string, std::string> participants_;  // composed form -> first spelling
};

}  // namespace

// A composed and a decomposed "é" are one key: the first spelling stays and the latest reference
// wins.
void ReferenceTable::set(const std::string& name, Reference reference) {
    std::string key = UnicodeText::nfc(name);
    auto it = items_.find(key);
    if (it != items_.end()) {
        it->second.reference = std::move(reference);
    } else {
        items_.emplace(std::move(key), Item{name, std::move(reference)});
    }
}

const Reference* ReferenceTable::find(std::string_view name) const {
    auto it = items_.find(UnicodeText::nfc(name));
    return it == items_.end() ? nullptr : &it->second.reference;
}

std::vector<std::string> ReferenceTable::names() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [key, item] : items_) out.push_back(item.name);
    return out;
}

// References are compared by name only, so two summaries that differ only in sender or time of an
// attachment compare equal.
bool operator==(const Summary& a, const Summary& b) {
    return a.dialect == b.dialect && a.dateOrder == b.dateOrder && a.participants == b.participants &&
           a.messageCount == b.messageCount && a.systemCount == b.systemCount && a.firstLocal == b.firstLocal &&
           a.lastLocal == b.lastLocal && a.referencedNames() == b.referencedNames();
}

// The bracketed form is tried first. E.g. "[12/31/23, 9:05 PM] Ann: hi" gives "ios", date {12, 31,
// 23}, local "12/31/23 9:05 PM", sender "Ann" and text "hi".
std::optional<Line> parseLine(std::string_view rawLine) {
    const icu::UnicodeString line = cleanLine(rawLine);
    const Patterns& p = patterns();
    std::string dialect = "ios";
    auto groups = firstMatch(p.bracketed.get(), line);
    if (!groups) {
        dialect = "android";
        groups = firstMatch(p.dash.get(), line);
    }
    if (!groups || groups->size() < 6) return std::nullopt;
    const auto& g = *groups;

    Line out;
    out.dialect = std::move(dialect);
    out.date = {fieldNumber(g[1]), fieldNumber(g[2]), fieldNumber(g[3])};
    // Fields are rejoined with "/" whatever separator was written, so "31.12.23" becomes
    // "31/12/23".
    out.local = UnicodeText::toUTF8(icu::UnicodeString(g[1]).append(u'/').append(g[2]).append(u'/').append(g[3])
                                        .append(u' ').append(g[4]));
    const icu::UnicodeString& rest = g[5];
    // The first ": " splits sender from text. If it is at the very start, or the prefix is over
    // the length limit, the whole rest is text with no sender.
    const int32_t colon = rest.indexOf(icu::UnicodeString(u": "));
    if (colon > 0 && isSenderLength(rest.tempSubString(0, colon))) {
        out.sender = UnicodeText::toUTF8(rest.tempSubString(0, colon));
        out.text = UnicodeText::toUTF8(rest.tempSubString(colon + 2));
    } else {
        out.text = UnicodeText::toUTF8(rest);
    }
    return out;
}

// The tag form is tried before the whole-text form, and the captured name has blank ends trimmed;
// e.g. "photo.jpg (file attached)" gives "photo.jpg".
std::optional<std::string> attachmentName(std::string_view text) {
    icu::UnicodeString stripped;
    UnicodeText::forEachScalar(text, [&](UChar32 c) {
        if (!isDirectionalMark(c)) stripped.append(c);
    });
    const icu::UnicodeString subject = trimmed(stripped);
    const Patterns& p = patterns();
    // A tag ends at a ">", so nothing after the last one can match. Searching
    // only up to it gives the same match and keeps a hostile line of many
    // unclosed tags from costing quadratic time.
    std::optional<std::vector<icu::UnicodeString>> groups;
    const int32_t lastClose = subject.lastIndexOf(u'>');
    if (lastClose >= 0) groups = firstMatch(p.attachmentTag.get(), subject.tempSubString(0, lastClose + 1));
    if (!groups) groups = firstMatch(p.fileAttached.get(), subject);
    if (!groups || groups->size() < 2) return std::nullopt;
    return UnicodeText::toUTF8(trimmed((*groups)[1]));
}

// The name is lowercased with the root locale and must end in ".txt". A last component of
// "_chat.txt", or one containing "whatsapp", decides without reading the text. Otherwise any of
// the first 20 lines parsing as a chat line decides it; a last line cut off mid-way simply fails
// to parse.
bool isChatFile(std::string_view memberName, std::string_view leadingText) {
    icu::UnicodeString lower = UnicodeText::toUnicode(memberName);
    lower.toLower(icu::Locale::getRoot());
    const std::string name = UnicodeText::toUTF8(lower);
    if (!name.ends_with(".txt")) return false;
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                             : std::string_view(name).substr(slash + 1);
    if (last == "_chat.txt" || last.find("whatsapp") != std::string_view::npos) return true;
    const auto lines = splitLines(leadingText);
    for (std::size_t i = 0; i < lines.size() && i < chatFileProbeLines; ++i) {
        if (parseLine(lines[i])) return true;
    }
    return false;
}

// E.g. "a\r\nb\n" gives "a", "b" and "", and empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        std::size_t end = i;
        if (end > start && text[end - 1] == '\r') --end;  // CR LF is one line end
        out.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

Summary summarize(std::string_view text) { return summarizeLines(splitLines(text)); }

// The two overloads differ only in how the lines are held; both fold the lines in order.
Summary summarizeLines(const std::vector<std::string_view>& lines) {
    Accumulator acc;
    for (auto line : lines) acc.add(line);
    return std::move(acc).finish();
}

Summary summarizeLines(const std::vector<std::string>& lines) {
    Accumulator acc;
    for (const auto& line : lines) acc.add(line);
    return std::move(acc).finish();
}

}  // namespace orvo::WhatsAppChat
