#include "OrvoCollectorKit/Formats/VCardText.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// Cards as address books write them, old and new: each is well formed.
TEST(VCardText, CardsAsAddressBooksWriteThemAreWellFormed) {
    const std::vector<std::string> cards = {
        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:M\xc3\xbcller;Zo\xc3\xab;;;\r\nFN:Zo\xc3\xab M\xc3\xbcller\r\nEND:VCARD\r\n",
        // The book's own writing: no line break after the last line.
        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:\xef\xbf\xbd\\\\\r\nEND:VCARD",
        // Folded lines (space and tab), escapes, groups, quoted and listed parameters.
        "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:Met at the hearing\\, 2019\\nC:\\\\Akten\r\n  and more\r\n\tstill\r\n"
        "item1.EMAIL;TYPE=\"INTERNET,WORK\",pref:a@b.example\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"
        "TEL;TYPE=CELL;X-EVOLUTION-UI-SLOT=1:+49 170\r\nEND:VCARD\r\n",
        // vCard 2.1: LF line ends, bare parameters, quoted-printable soft breaks.
        "BEGIN:VCARD\nVERSION:2.1\nTEL;HOME;VOICE:123\nNOTE;ENCODING=QUOTED-PRINTABLE:Zeile 1=0D=0A=\nZeile 2=\n  und 3\n"
        "ADR;QUOTED-PRINTABLE;CHARSET=UTF-8:;;Stra=C3=9Fe 1;Berlin\nEND:VCARD\n\n",
        // Empty values and parameters, empty lines between lines.
        "begin:vcard\r\nversion:3.0\r\n\r\nN:;;;;\r\nX-EMPTY;TYPE=:\r\nend:vcard\r\n",
    };
    for (const std::string& card : cards) EXPECT_EQ(VCardText::problem(card), std::nullopt) << card;
}

// Each card is refused for what makes it unsafe to parse, said in plain words.
TEST(VCardText, ACardThatIsNotWellFormedIsRefusedWithItsReason) {
    struct Case {
        std::string card;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"", "the card is empty"},
        // An escape that runs through a folded line break into the end of the text.
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:\xba\\\r\t", "the card is not valid UTF-8"},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:a\\\r\t", "line 3 ends in a carriage return without a line feed"},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:a\\\r\n \r\nEND:VCARD\r\n", "line 3 ends in an unfinished escape"},
        {"BEGIN:VCARD\r\nN:a\\\r\nEND:VCARD\r\n", "line 2 ends in an unfinished escape"},
        {"BEGIN:VCARD\r\nN:a\rEND:VCARD\r\n", "line 2 ends in a carriage return without a line feed"},
        {"BEGIN:VCARD\r\nN:a\x01\r\nEND:VCARD\r\n", "the card holds a control character"},
        {std::string("BEGIN:VCARD\r\nN:a\0b\r\nEND:VCARD\r\n", 28), "the card holds a control character"},
        {"BEGIN:VCARD\r\nN:\xc3\r\nEND:VCARD\r\n", "the card is not valid UTF-8"},
        {"BEGIN:VCARD\r\nN:a\r\nEND:VCARD\r\nFN:b\r\n", "line 3 begins or ends a card inside the card"},
        {"N:a\r\nEND:VCARD\r\n", "the card does not begin with BEGIN:VCARD"},
        {"BEGIN:VCARD\r\n", "the card does not end with END:VCARD"},
        {"BEGIN:VCARD\r\nAGENT:\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n",
         "line 3 begins or ends a card inside the card"},
        {"BEGIN:VCARD\r\nN a\r\nEND:VCARD\r\n", "line 2 is not a content line"},
        {"BEGIN:VCARD\r\n:a\r\nEND:VCARD\r\n", "line 2 is not a content line"},
        {"BEGIN:VCARD\r\na.b.N:a\r\nEND:VCARD\r\n", "line 2 is not a content line"},
        {"BEGIN:VCARD\r\nN;TYPE=\"a:b\r\nEND:VCARD\r\n", "line 2 is not a content line"},
        {"BEGIN:VCARD\r\nN;=a:b\r\nEND:VCARD\r\n", "line 2 is not a content line"},
        {"BEGIN:VCARD\r\nN;T\xc3\xa9=a:b\r\nEND:VCARD\r\n", "line 2 is not a content line"},
        {"BEGIN:VCARD\r\n\r\n continued\r\nEND:VCARD\r\n", "line 3 continues no line"},
        {" BEGIN:VCARD\r\nEND:VCARD\r\n", "line 1 continues no line"},
        // A quoted-printable soft break swallows the last line.
        {"BEGIN:VCARD\r\nNOTE;QUOTED-PRINTABLE:a=\r\nEND:VCARD\r\n", "the card does not end with END:VCARD"},
        {"BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=\r\nEND:VCARD=\r\n",
         "the card ends inside a quoted-printable value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        const auto reason = VCardText::problem(c.card);
        ASSERT_TRUE(reason);
        EXPECT_EQ(*reason, c.reason);
    }
}

}  // namespace
}  // namespace orvo
