/*
 * Tests VCard4::render, which turns a VCardContact into vCard 4.0 text with CRLF line ends. Most
 * checks compare the content lines produced by unfoldedLines against exact expected lines. Others
 * read the text back with python3-vobject through readWithPeer and compare the values the peer
 * returns. Along the way the tests pin down how VCardContact::displayName is chosen and how
 * contact equality is decided.
 */
#include "OrvoCollectorKit/Formats/VCard4.h"

#include <gtest/gtest.h>

#include "tests/OrvoCollectorKit/Formats/TextPeers.h"

namespace orvo {
namespace {

using test::named;
using test::readWithPeer;
using test::unfoldedLines;

// Every line, including the last, gets a CRLF, matching the trailing line end of render's output.
std::string vcardLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// A contact with only an identifier still renders FN and N with empty values. The UID value keeps
// its colon unescaped, as text.
TEST(VCard4Render, EmptyContactIsSevenLines) {
    const VCardContact c("ABC-123:ABPerson");
    EXPECT_EQ(VCard4::render(c), vcardLines({"BEGIN:VCARD", "VERSION:4.0", "UID;VALUE=text:ABC-123:ABPerson",
                                       "KIND:individual", "FN:", "N:;;;;", "END:VCARD"}));
    EXPECT_EQ(VCard4::format, "quintar-vcard/4");
}

TEST(VCard4Render, DisplayName) {
    struct Case {
        const char* what;
        VCardContact contact;
        std::string expected;
    };
    auto make = [](auto fill) {
        VCardContact c("id");
        fill(c);
        return c;
    };
    // The cases trace displayName's order. First come all person name parts joined by spaces, with
    // nickname and organization ignored. For an organization, the organization name is used,
    // falling back to the person name when it is missing. Without name parts the organization is
    // used, then the first e-mail, and otherwise an empty string. Phones and nickname never count.
    const std::vector<Case> cases = {
        {"given and family", make([](VCardContact& c) { c.givenName = "Ada"; c.familyName = "Lovelace"; }), "Ada Lovelace"},
        {"all name parts, nickname ignored",
         make([](VCardContact& c) {
             c.namePrefix = "Dr.";
             c.givenName = "A";
             c.middleName = "B";
             c.familyName = "C";
             c.nameSuffix = "Jr.";
             c.nickname = "Nick";
             c.organization = "Org";
         }),
         "Dr. A B C Jr."},
        {"organization with a person name",
         make([](VCardContact& c) { c.isOrganization = true; c.givenName = "Ada"; c.organization = "Acme"; }), "Acme"},
        {"organization without organization name",
         make([](VCardContact& c) { c.isOrganization = true; c.givenName = "Ada"; }), "Ada"},
        {"person without names", make([](VCardContact& c) { c.organization = "Acme"; }), "Acme"},
        {"first e-mail",
         make([](VCardContact& c) { c.emails = {{std::nullopt, "a@x.org"}, {std::nullopt, "b@x.org"}}; c.phones = {{std::nullopt, "1"}}; }),
         "a@x.org"},
        {"nothing", make([](VCardContact& c) { c.phones = {{std::nullopt, "1"}}; c.nickname = "n"; }), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.contact.displayName(), c.expected) << c.what;
        // The FN line must carry exactly what displayName returned.
        EXPECT_NE(VCard4::render(c.contact).find("\r\nFN:" + c.expected + "\r\n"), std::string::npos) << c.what;
    }
}

// Labels in the "_$!<...>!$_" form that the renderer maps become a TYPE parameter. The expected
// lines show Mobile as cell, HomeFAX as "home,fax", Work as work and HomePage as home. Other gives
// no parameter. Free labels, and "_$!<Mobile>!$_" on an e-mail, go into a numbered itemN group
// with an X-ABLabel line, and the item counter runs across all properties. FN is "a@x" because the
// contact has no names.
TEST(VCard4Render, LabelledPropertiesAndGroups) {
    VCardContact c("id");
    c.phones = {{"_$!<Mobile>!$_", "+1 555"}, {"_$!<Other>!$_", "2"}, {"Gym", "3"}, {"_$!<HomeFAX>!$_", "4"}};
    c.emails = {{"Club", "a@x"}, {"_$!<Mobile>!$_", "b@x"}, {std::nullopt, "c@x"}};
    c.addresses = {VCardAddress{"_$!<Work>!$_", "1 Main St", "", "", "", ""}};
    c.urls = {{"_$!<HomePage>!$_", "https://x.example/"}, {"_$!<>!$_", "https://y.example/"}};
    const auto lines = unfoldedLines(VCard4::render(c));
    const std::vector<std::string> expected = {
        "BEGIN:VCARD",
        "VERSION:4.0",
        "UID;VALUE=text:id",
        "KIND:individual",
        "FN:a@x",
        "N:;;;;",
        "TEL;VALUE=text;TYPE=cell:+1 555",
        "TEL;VALUE=text:2",
        "item1.TEL;VALUE=text:3",
        "item1.X-ABLabel:Gym",
        "TEL;VALUE=text;TYPE=\"home,fax\":4",
        "item2.EMAIL:a@x",
        "item2.X-ABLabel:Club",
        "item3.EMAIL:b@x",
        "item3.X-ABLabel:Mobile",
        "EMAIL:c@x",
        "ADR;TYPE=work:;;1 Main St;;;;",
        "URL;TYPE=home:https://x.example/",
        "item4.URL:https://y.example/",
        "item4.X-ABLabel:",
        "END:VCARD",
    };
    // Exact equality also fixes the order of properties: TEL, then EMAIL, ADR and URL.
    EXPECT_EQ(lines, expected);
}

TEST(VCard4Render, OptionalPropertiesBirthdayAndNote) {
    VCardContact c("id");
    c.givenName = "G";
    c.nickname = "Nick";
    c.department = "Legal";
    c.jobTitle = "Counsel";
    c.birthday = VCardContact::Birthday{std::nullopt, 2, 1};
    c.note = std::string(60, 'n') + "\r\n" + std::string(60, 'm');
    const std::string text = VCard4::render(c);
    const auto lines = unfoldedLines(text);
    // With no names, the optional properties sit at fixed indexes right after the N line at index
    // 5.
    EXPECT_EQ(lines[6], "NICKNAME:Nick");
    // An empty organization with a department still writes the leading empty component, giving
    // ";Legal".
    EXPECT_EQ(lines[7], "ORG:;Legal");
    EXPECT_EQ(lines[8], "TITLE:Counsel");
    // A birthday without a year is written as "--" followed by month and day: month 2 and day 1
    // give "--0201".
    EXPECT_EQ(lines[9], "BDAY:--0201");
    EXPECT_EQ(lines[10], "NOTE:" + std::string(60, 'n') + "\\n" + std::string(60, 'm'));
    // Folding: "NOTE:" (5) plus 60 'n' plus the two-character "\n" escape plus 8 'm' makes 75
    // octets, and the physical line breaks there, with the rest continued after CRLF and a space.
    EXPECT_NE(text.find("NOTE:" + std::string(70, 'n').substr(0, 60) + "\\n" + std::string(8, 'm') + "\r\n "),
              std::string::npos);

    c.birthday = VCardContact::Birthday{1990, 2, 1};
    c.note = "";
    c.organization = "Acme";
    c.department = "";
    const auto again = unfoldedLines(VCard4::render(c));
    EXPECT_EQ(again[7], "ORG:Acme");
    // With a year, the birthday is YYYYMMDD. An empty note writes no NOTE line, so END moves up to
    // index 10.
    EXPECT_EQ(again[9], "BDAY:19900201");
    EXPECT_EQ(again[10], "END:VCARD");
}

TEST(VCard4Render, EqualityIsEqualityOfText) {
    VCardContact a("id");
    VCardContact b("id");
    a.phones = {{"_$!<Home>!$_", "1"}};
    b.phones = {{"home", "1"}};
    // Equality compares rendered text: "_$!<Home>!$_" and "home" produce the same TEL line, while
    // "work" does not.
    EXPECT_EQ(a, b);
    b.phones = {{"work", "1"}};
    EXPECT_NE(a, b);
}

// Every free-text field carrying a line break, in any of its spellings, stays
// inside its own content line, and the reader gets the text back with its
// line breaks as "\n".
TEST(VCard4Render, LineBreaksInValuesNeverStartAContentLine) {
    // Each string is one spelling of a line break. Each is placed in every free-text field, in a
    // label and in the identifier, followed by text that would start a new property.
    for (const std::string br : {"\r", "\n", "\r\n", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85"}) {
        const std::string evil = "x" + br + "NOTE:injected";
        VCardContact c("id" + br + "UID:evil");
        c.givenName = evil;
        c.familyName = evil;
        c.nickname = evil;
        c.organization = evil;
        c.jobTitle = evil;
        c.phones = {{"Gym" + br + "X-EVIL:1", evil}};
        c.emails = {{std::nullopt, evil}};
        c.addresses = {VCardAddress{std::nullopt, evil, evil, evil, evil, evil}};
        c.urls = {{"_$!<Home>!$_", evil}};
        const std::string text = VCard4::render(c);
        const auto lines = unfoldedLines(text);
        // Fifteen lines is the count with no injection: BEGIN, VERSION, UID, KIND, FN, N,
        // NICKNAME, ORG, TITLE, item1.TEL, item1.X-ABLabel, EMAIL, ADR, URL and END. Any extra
        // line would change it.
        ASSERT_EQ(lines.size(), 15u) << text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_FALSE(lines[i].starts_with("NOTE")) << lines[i];
        }
        const auto props = readWithPeer("read_vobject.py", text);
        EXPECT_TRUE(named(props, "VCARD/NOTE").empty());
        EXPECT_TRUE(named(props, "VCARD/X-EVIL").empty());
        ASSERT_EQ(named(props, "VCARD/NICKNAME").size(), 1u);
        // Whatever the spelling of the break, the peer reads it back as "\n" inside the one
        // NICKNAME value.
        EXPECT_EQ(named(props, "VCARD/NICKNAME")[0].value, "x\nNOTE:injected");
        ASSERT_EQ(named(props, "VCARD/UID").size(), 1u);
        EXPECT_EQ(named(props, "VCARD/UID")[0].value, "id\nUID:evil");
    }
}

// Debian's python3-vobject reads our vCards back to the values we started from.
TEST(VCard4Peer, VobjectReadsBackEscapedFoldedAndNonASCIIValues) {
    // The identifier holds a semicolon, a comma and a backslash, so UID escaping is checked as
    // well.
    VCardContact c("9F1B-22;A,B\\C");
    c.namePrefix = "Dr.";
    c.givenName = "Zo\xc3\xab";
    c.middleName = "Ann, Marie";
    c.familyName = "M\xc3\xbcller; von Stein";
    c.nameSuffix = "Esq.";
    c.nickname = "\xe5\xb0\x8f\xe6\x98\x8e \xf0\x9f\x98\x80";
    c.organization = "Acme, Inc.";
    c.department = "Legal; Holds";
    c.jobTitle = "Back\\slash";
    c.phones = {{"_$!<Mobile>!$_", "+49 (0)30 1234-5678"}, {"_$!<HomeFAX>!$_", "+1 555 0100"}, {"Gym", "+1 555 0199"}};
    c.emails = {{"_$!<Work>!$_", "zoe@example.org"}, {"Old, unused", "z@example.net"}};
    c.addresses = {VCardAddress{"_$!<Home>!$_", "Stra\xc3\x9f" "e 1\nHinterhaus", "K\xc3\xb6ln", "NRW", "50667", "Deutschland"}};
    c.urls = {{"_$!<HomePage>!$_", "https://example.org/a,b;c"}};
    c.birthday = VCardContact::Birthday{1990, 2, 1};
    // The note mixes CRLF, LF, commas, semicolons and a backslash. Thirty repetitions of
    // multi-byte text make it long enough to be folded among non-ASCII characters.
    std::string note = "First line\r\nSecond line, with comma; and semicolon \\ backslash\n";
    for (int i = 0; i < 30; ++i) note += "\xe2\x82\xac\xf0\x9f\x98\x80 \xc3\xa9";
    c.note = note;

    const std::string text = VCard4::render(c);
    const auto props = readWithPeer("read_vobject.py", text);
    auto one = [&](const std::string& path) {
        const auto found = named(props, path);
        EXPECT_EQ(found.size(), 1u) << path;
        return found.empty() ? test::PeerProperty{} : found[0];
    };
    // The peer joins the components of a structured value with U+001F, so expected values are
    // built with the same separator.
    const std::string US = "\x1f";
    EXPECT_EQ(one("VCARD/VERSION").value, "4.0");
    EXPECT_EQ(one("VCARD/UID").value, c.identifier);
    EXPECT_EQ(one("VCARD/KIND").value, "individual");
    // FN is not structured, so its commas and semicolons come back as written.
    EXPECT_EQ(one("VCARD/FN").value, "Dr. Zo\xc3\xab Ann, Marie M\xc3\xbcller; von Stein Esq.");
    // vobject splits unescaped commas inside a component only; ours are escaped.
    EXPECT_EQ(one("VCARD/N").value, c.familyName + US + c.givenName + US + c.middleName + US + c.namePrefix + US + c.nameSuffix);
    EXPECT_EQ(one("VCARD/NICKNAME").value, c.nickname);
    EXPECT_EQ(one("VCARD/ORG").value, c.organization + US + c.department);
    EXPECT_EQ(one("VCARD/TITLE").value, c.jobTitle);
    const auto tels = named(props, "VCARD/TEL");
    ASSERT_EQ(tels.size(), 2u);
    // The peer sorts parameters, so TYPE comes before VALUE here, whatever the order in the text.
    EXPECT_EQ(tels[0].params, "TYPE=cell;VALUE=text");
    EXPECT_EQ(tels[0].value, "+49 (0)30 1234-5678");
    EXPECT_EQ(tels[1].params, "TYPE=home,fax;VALUE=text");
    EXPECT_EQ(one("VCARD/TEL.item1").value, "+1 555 0199");
    EXPECT_EQ(one("VCARD/X-ABLABEL.item1").value, "Gym");
    EXPECT_EQ(one("VCARD/EMAIL").params, "TYPE=work");
    EXPECT_EQ(one("VCARD/EMAIL.item2").value, "z@example.net");
    EXPECT_EQ(one("VCARD/X-ABLABEL.item2").value, "Old, unused");
    const auto adr = one("VCARD/ADR");
    EXPECT_EQ(adr.params, "TYPE=home");
    // The first two ADR components are empty because the address fills only the later ones.
    EXPECT_EQ(adr.value, US + US + "Stra\xc3\x9f" "e 1\nHinterhaus" + US + "K\xc3\xb6ln" + US + "NRW" + US + "50667" + US + "Deutschland");
    EXPECT_EQ(one("VCARD/URL").value, "https://example.org/a,b;c");
    EXPECT_EQ(one("VCARD/BDAY").value, "19900201");
    std::string expectedNote = note;
    // Only the first CRLF is replaced, because the peer returns it as "\n". The note's final LF is
    // already "\n" and stays as it is.
    expectedNote.replace(expectedNote.find("\r\n"), 2, "\n");
    EXPECT_EQ(one("VCARD/NOTE").value, expectedNote);
}

}  // namespace
}  // namespace orvo
