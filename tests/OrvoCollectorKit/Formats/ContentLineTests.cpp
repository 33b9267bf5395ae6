/*
 * Pins down ContentLine's text helpers for writing and reading content lines. escapeText,
 * quoteParameter and verbatim clean values so that no line break or control character survives
 * into the output. fold cuts a finished line into physical lines of at most 75 octets on UTF-8
 * boundaries. unfold, refold and split read lines other programs wrote, and the label helpers map
 * labels to TYPE values. Expected outputs are written out case by case, and folding is also
 * checked on random text by unfolding it again.
 */
#include "OrvoCollectorKit/Formats/ContentLine.h"

#include <random>

#include <gtest/gtest.h>
#include <unicode/utf8.h>

namespace orvo {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// Backslash, comma and semicolon gain a backslash, and each line break becomes one \n: CR LF
// counts as one break, but LF CR and CR CR LF count as two. Tab and other controls are dropped,
// while colon and double quote stay as they are.
TEST(ContentLineEscapeText, EscapesDelimitersLineBreaksAndDropsControls) {
    const std::vector<TextCase> cases = {
        {"a\\b", "a\\\\b"},
        {"a,b;c", "a\\,b\\;c"},
        {"x\r\ny", "x\\ny"},
        {"x\n\ry", "x\\n\\ny"},
        {"x\ry", "x\\ny"},
        {"x\ny", "x\\ny"},
        {"x\r\r\ny", "x\\n\\ny"},
        {"a\tb\x07" "c\x7f" "d", "abcd"},
        {"a:b\"c", "a:b\"c"},
        {"\xc2\x80" "caf\xc3\xa9 \xf0\x9f\x98\x80", "\xc2\x80" "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        // Unicode line and paragraph separators and NEL are line breaks too.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d", "a\\nb\\nc\\nd"},
        {"a\xe2\x80\xa8\nb", "a\\n\\nb"},
        // Ill-formed UTF-8 is read as U+FFFD, never copied as stray bytes.
        {"a\xff" "b\xe2\x80", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentLine::escapeText(c.input), c.expected) << c.input;
}

// Double quotes, line breaks and controls are removed. The rest is quoted only when it holds a
// comma, semicolon or colon, so a value made only of controls ends up empty and unquoted.
TEST(ContentLineQuoteParameter, CleansAndQuotesOnDelimiters) {
    const std::vector<TextCase> cases = {
        {"home,fax", "\"home,fax\""},
        {"cell", "cell"},
        {"a\"b:c", "\"ab:c\""},
        {"\r\n\t\x01", ""},
        {"", ""},
        {"Doe; John", "\"Doe; John\""},
        {"line\r\nbreak", "linebreak"},
        {"a\xe2\x80\xa8" "b\xc2\x85", "ab"},
        {"J\xc3\xb6rg", "J\xc3\xb6rg"},
        // A delimiter carrying a combining mark is still a delimiter to a reader.
        {"x:\xcc\x81y", "\"x:\xcc\x81y\""},
        {"a,\xe2\x80\x8d" "b", "\"a,\xe2\x80\x8d" "b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentLine::quoteParameter(c.input), c.expected) << c.input;
}

// Unlike escapeText, verbatim adds no backslashes: a line break is removed rather than written as
// \n, so the words after it join the value instead of starting a property.
TEST(ContentLineVerbatim, DropsOnlyControlsAndLineBreaks) {
    EXPECT_EQ(ContentLine::verbatim("CONFIRMED"), "CONFIRMED");
    EXPECT_EQ(ContentLine::verbatim("20240101"), "20240101");
    EXPECT_EQ(ContentLine::verbatim("A\r\nATTENDEE:mailto:x"), "AATTENDEE:mailto:x");
    EXPECT_EQ(ContentLine::verbatim("a\xe2\x80\xa8" "b"), "ab");
}

// A physical line holds at most 75 octets before its CR LF. Each continuation starts with a space
// that counts toward the 75, so it carries 74 octets of content. A multi-octet sequence that would
// cross the limit moves whole to the next line: 74 octets plus a two-octet sequence make 76, so
// the sequence starts the second line.
TEST(ContentLineFold, BreaksAtSeventyFiveOctets) {
    const std::string twoOctet = "\xc3\xa9";
    const std::string fourOctet = "\xf0\x9f\x98\x80";
    const std::vector<TextCase> cases = {
        {"", "\r\n"},
        {std::string(75, 'a'), std::string(75, 'a') + "\r\n"},
        {std::string(76, 'a'), std::string(75, 'a') + "\r\n a\r\n"},
        {std::string(74, 'a') + twoOctet, std::string(74, 'a') + "\r\n " + twoOctet + "\r\n"},
        {std::string(73, 'a') + twoOctet, std::string(73, 'a') + twoOctet + "\r\n"},
        {std::string(75 + 74, 'b'), std::string(75, 'b') + "\r\n " + std::string(74, 'b') + "\r\n"},
        {std::string(75 + 75, 'b'), std::string(75, 'b') + "\r\n " + std::string(74, 'b') + "\r\n b\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentLine::fold(c.input), c.expected) << c.input.size();

    // With 200 four-octet sequences, 18 fit the first line (72 octets, since a 19th would make 76)
    // and 18 fit each continuation (a space plus 72 makes 73). The remaining 182 give ten lines of
    // 18 and one of 2.
    std::string emoji;
    for (int i = 0; i < 200; ++i) emoji += fourOctet;
    const std::string folded = ContentLine::fold(emoji);
    std::string expected;
    for (int i = 0; i < 18; ++i) expected += fourOctet;
    int left = 200 - 18;
    while (left > 0) {
        expected += "\r\n ";
        for (int i = 0; i < std::min(left, 18); ++i) expected += fourOctet;
        left -= 18;
    }
    expected += "\r\n";
    EXPECT_EQ(folded, expected);
}

// Folding keeps every line within 75 octets, never cuts a UTF-8 sequence,
// emits no line break of its own besides the CR LF fold points, and unfolds to
// the input.
TEST(ContentLineFold, RandomTextsKeepLimitsAndUnfoldToInput) {
    // Pieces from one octet to multi-sequence runs, plus the two characters backslash and n, put
    // fold points at many offsets inside multi-octet text.
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"a", "Z", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                             "e\xcc\x81", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\\n"};
    for (int round = 0; round < 500; ++round) {
        std::string input;
        const int n = static_cast<int>(rng() % 120);
        for (int i = 0; i < n; ++i) input += pieces[rng() % pieces.size()];
        const std::string out = ContentLine::fold(input);
        ASSERT_TRUE(out.ends_with("\r\n"));
        std::string unfolded;
        std::size_t start = 0;
        bool first = true;
        // Every line must end in CR LF, fit in 75 octets and hold no stray CR or LF. All but the
        // first begin with the fold space, which is dropped when the lines are rejoined.
        while (start < out.size()) {
            const std::size_t end = out.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            const std::string line = out.substr(start, end - start);
            ASSERT_LE(line.size(), 75u);
            ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos);
            // Each physical line is well-formed UTF-8 on its own.
            std::int32_t i = 0;
            const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
            while (i < static_cast<std::int32_t>(line.size())) {
                UChar32 c;
                // U8_NEXT sets c negative for an ill-formed or truncated sequence, so a sequence
                // cut by a fold fails here.
                U8_NEXT(s, i, static_cast<std::int32_t>(line.size()), c);
                ASSERT_GE(c, 0) << "cut sequence in: " << line;
            }
            if (!first) {
                ASSERT_EQ(line[0], ' ');
                unfolded += line.substr(1);
            } else {
                unfolded += line;
            }
            first = false;
            start = end + 2;
        }
        EXPECT_EQ(unfolded, input);
    }
}

// A line break that reaches fold is dropped rather than kept, so the text after it stays in the
// same content line.
TEST(ContentLineFold, LineBreaksInTheInputStartNoContentLine) {
    for (const std::string breakText : {"\r", "\n", "\r\n", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85"}) {
        const std::string out = ContentLine::fold("SUMMARY:a" + breakText + "ATTENDEE:mailto:x@y");
        EXPECT_EQ(out, "SUMMARY:aATTENDEE:mailto:x@y\r\n");
    }
}

// Only a label wrapped in both the opening and the closing marker is unwrapped to the text between
// them. A missing or empty label gives nullopt, while an empty wrapped label gives an empty
// string.
TEST(ContentLineLabels, UnwrapLabel) {
    EXPECT_EQ(ContentLine::unwrapLabel(std::string("_$!<>!$_")), std::optional<std::string>(""));
    EXPECT_EQ(ContentLine::unwrapLabel(std::string("")), std::nullopt);
    EXPECT_EQ(ContentLine::unwrapLabel(std::nullopt), std::nullopt);
    EXPECT_EQ(ContentLine::unwrapLabel(std::string("Gym")), std::optional<std::string>("Gym"));
    EXPECT_EQ(ContentLine::unwrapLabel(std::string("_$!<Mobile>!$_")), std::optional<std::string>("Mobile"));
    EXPECT_EQ(ContentLine::unwrapLabel(std::string("_$!<Mobile")), std::optional<std::string>("_$!<Mobile"));
}

// With true the label is read as a phone label, with false as any other. nullopt means the label
// has no TYPE mapping in that table, while an empty list means it maps to no TYPE value. Matching
// lower-cases the label but does not trim it, so a leading space finds nothing.
TEST(ContentLineLabels, TypeValuesFollowTheLabelTable) {
    using List = std::vector<std::string>;
    using Result = std::optional<List>;
    struct Case {
        std::optional<std::string> label;
        Result phone;
        Result other;
    };
    const std::vector<Case> cases = {
        {std::nullopt, List{}, List{}},
        {"", List{}, List{}},
        {"_$!<Home>!$_", List{"home"}, List{"home"}},
        {"home", List{"home"}, List{"home"}},
        {"_$!<Work>!$_", List{"work"}, List{"work"}},
        {"_$!<Other>!$_", List{}, List{}},
        {"Other", List{}, List{}},
        {"_$!<Mobile>!$_", List{"cell"}, std::nullopt},
        {"iPhone", List{"cell"}, std::nullopt},
        {"CELL", List{"cell"}, std::nullopt},
        {"_$!<Main>!$_", List{"voice"}, std::nullopt},
        {"_$!<HomeFAX>!$_", List{"home", "fax"}, std::nullopt},
        {"home fax", List{"home", "fax"}, std::nullopt},
        {"_$!<WorkFAX>!$_", List{"work", "fax"}, std::nullopt},
        {"Work Fax", List{"work", "fax"}, std::nullopt},
        {"_$!<OtherFAX>!$_", List{"fax"}, std::nullopt},
        {"_$!<Pager>!$_", List{"pager"}, std::nullopt},
        {"_$!<HomePage>!$_", std::nullopt, List{"home"}},
        {"HomePage", std::nullopt, List{"home"}},
        {"_$!<>!$_", std::nullopt, std::nullopt},
        {"Gym", std::nullopt, std::nullopt},
        {" home", std::nullopt, std::nullopt},
        // Full default lower-casing, not ASCII only: KELVIN SIGN lower-cases to k.
        {"WOR\xe2\x84\xaa", List{"work"}, List{"work"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContentLine::typeValues(c.label, true), c.phone) << c.label.value_or("<none>");
        EXPECT_EQ(ContentLine::typeValues(c.label, false), c.other) << c.label.value_or("<none>");
    }
}

// The one reader of content lines others wrote: every line end, folds by a
// space or a tab, empty lines left out.
TEST(ContentLineRead, UnfoldsEveryLineEnd) {
    struct Case {
        std::string what;
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"CR LF", "A:1\r\nB:2\r\n", {"A:1", "B:2"}},
        {"LF and CR", "A:1\nB:2\rC:3", {"A:1", "B:2", "C:3"}},
        {"a fold by a space and by a tab", "A:1\r\n 2\r\n\t3\r\nB:4", {"A:123", "B:4"}},
        {"only the first space of a fold dropped", "A:1\r\n  2", {"A:1 2"}},
        {"empty lines left out", "A:1\r\n\r\n\nB:2\r\n\r\n", {"A:1", "B:2"}},
        {"a fold after an empty line continues the line before", "A:1\r\n\r\n 2", {"A:12"}},
        {"a fold with nothing before it", " A:1\r\nB:2", {" A:1", "B:2"}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContentLine::unfold(c.text), c.lines) << c.what;
        // refold must equal folding each unfolded line in turn, so rewriting a foreign text yields
        // lines this writer would produce itself.
        std::string refolded;
        for (const std::string& line : c.lines) refolded += ContentLine::fold(line);
        EXPECT_EQ(ContentLine::refold(c.text), refolded) << c.what;
    }
}

// Split at ";" and at the first ":" outside double quotes; the parts as
// written, so each caller decides on case and quotes.
TEST(ContentLineRead, SplitsNameParametersAndValueOutsideQuotes) {
    using Parameters = std::vector<std::pair<std::string, std::string>>;
    // wellFormed is false for no colon outside quotes, a parameter without =, a space in a name,
    // an unclosed quote or an empty name. The parts found up to that point are still returned.
    struct Case {
        std::string line;
        std::string name;
        Parameters parameters;
        std::string value;
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {"DTSTART;TZID=Europe/Berlin:20260101T090000", "DTSTART", {{"TZID", "Europe/Berlin"}}, "20260101T090000", true},
        {"ATTENDEE;CN=\"M\u00fcller; Anna: Kanzlei\";ROLE=CHAIR:mailto:a@example.org", "ATTENDEE",
         {{"CN", "\"M\u00fcller; Anna: Kanzlei\""}, {"ROLE", "CHAIR"}}, "mailto:a@example.org", true},
        {"x-moz:a:b", "x-moz", {}, "a:b", true},
        {"NOCOLON;A=1", "NOCOLON", {{"A", "1"}}, "", false},
        {"A;B:1", "A", {}, "1", false},
        {"A;B C=1:1", "A", {{"B C", "1"}}, "1", false},
        {"A;B=\"open:1", "A", {{"B", "\"open:1"}}, "", false},
        {"A B:1", "A B", {}, "1", false},
        {":1", "", {}, "1", false},
    };
    for (const Case& c : cases) {
        const ContentLine::Parts parts = ContentLine::split(c.line);
        EXPECT_EQ(parts.name, c.name) << c.line;
        EXPECT_EQ(parts.parameters, c.parameters) << c.line;
        EXPECT_EQ(parts.value, c.value) << c.line;
        EXPECT_EQ(parts.wellFormed, c.wellFormed) << c.line;
    }
    // The same parameter comes twice in different case. parameter matches names without regard to
    // case, returns the last match and keeps its quotes. unquoted strips quotes only when both
    // ends have one.
    const ContentLine::Parts twice = ContentLine::split("DTSTART;tzid=A;VALUE=DATE-TIME;TzId=\"B;C\":1");
    EXPECT_EQ(twice.parameter("TZID"), std::optional<std::string>("\"B;C\""));
    EXPECT_EQ(twice.parameter("CN"), std::nullopt);
    EXPECT_EQ(ContentLine::unquoted("\"B;C\""), "B;C");
    EXPECT_EQ(ContentLine::unquoted("\"B"), "\"B");
    EXPECT_EQ(ContentLine::unquoted("B"), "B");
}

}  // namespace
}  // namespace orvo
