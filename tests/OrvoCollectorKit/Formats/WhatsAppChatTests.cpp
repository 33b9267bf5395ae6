#include "OrvoCollectorKit/Formats/WhatsAppChat.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvo::WhatsAppChat {
void PrintTo(const Line& l, std::ostream* os) {
    *os << "{" << l.dialect << " [" << l.date[0] << "," << l.date[1] << "," << l.date[2] << "] \"" << l.local
        << "\" sender=" << (l.sender ? "\"" + *l.sender + "\"" : "none") << " text=\"" << l.text << "\"}";
}
}  // namespace orvo::WhatsAppChat

namespace orvo {
namespace {

using WhatsAppChat::Line;

const std::string LRM = "\xe2\x80\x8e";
const std::string NNBSP = "\xe2\x80\xaf";  // narrow no-break space
const std::string NBSP = "\xc2\xa0";
const std::string EN_DASH = "\xe2\x80\x93";

struct LineCase {
    const char* what;
    std::string input;
    std::optional<Line> expected;
};

Line line(std::string dialect, std::array<int, 3> date, std::string local, std::optional<std::string> sender,
          std::string text) {
    return Line{std::move(dialect), date, std::move(local), std::move(sender), std::move(text)};
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The date and time forms of the regional exports, both dialects.
TEST(WhatsAppChatParseLine, DateAndTimeForms) {
    const std::vector<LineCase> cases = {
        {"ios, day.month.year, seconds", "[31.12.23, 14:05:09] Anna: Hallo",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", "Anna", "Hallo")},
        {"ios, US, narrow space before PM", "[1/2/24, 9:05:03" + NNBSP + "PM] Bob Smith: hi there",
         line("ios", {1, 2, 24}, "1/2/24 9:05:03 PM", "Bob Smith", "hi there")},
        {"ios, ISO date, no comma", "[2024-01-02 09:05:03] X: y", line("ios", {2024, 1, 2}, "2024/01/02 09:05:03", "X", "y")},
        {"ios, no seconds, lower-case am", "[02/01/2024, 09:05 am] X: y",
         line("ios", {2, 1, 2024}, "02/01/2024 09:05 am", "X", "y")},
        {"android, day/month/year", "31/12/2023, 14:05 - Anna: Hi",
         line("android", {31, 12, 2023}, "31/12/2023 14:05", "Anna", "Hi")},
        {"android, en dash, PM", "12/31/23, 2:05 PM " + EN_DASH + " Bob: x",
         line("android", {12, 31, 23}, "12/31/23 2:05 PM", "Bob", "x")},
        {"android, dotted time", "2024-01-02, 09.05 - X: y", line("android", {2024, 1, 2}, "2024/01/02 09.05", "X", "y")},
        {"android, Spanish a. m.", "1/2/24, 9:05 a. m. - X: y", line("android", {1, 2, 24}, "1/2/24 9:05 a. m.", "X", "y")},
        {"android, no-break space before p.m.", "1/2/24, 9:05" + NBSP + "p.m. - X: y",
         line("android", {1, 2, 24}, "1/2/24 9:05 p.m.", "X", "y")},
        {"marks and carriage return removed", LRM + "[31.12.23, 14:05:09] " + LRM + "Anna: Hallo\r",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", "Anna", "Hallo")},
        // One CR is cleaned; "$" also matches before a line terminator at the end.
        {"two carriage returns", "31/12/2023, 14:05 - Anna: Hi\r\r",
         line("android", {31, 12, 2023}, "31/12/2023 14:05", "Anna", "Hi")},
        {"non-ASCII digits read as 0, kept in local",
         "[\xd9\xa3\xd9\xa1.\xd9\xa1\xd9\xa2.\xd9\xa2\xd9\xa3, 14:05] A: b",
         line("ios", {0, 0, 0}, "\xd9\xa3\xd9\xa1/\xd9\xa1\xd9\xa2/\xd9\xa2\xd9\xa3 14:05", "A", "b")},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatsAppChat::parseLine(c.input), c.expected) << c.what;
}

TEST(WhatsAppChatParseLine, SendersSystemLinesAndInvalidLines) {
    const std::string prefix = "[31.12.23, 14:05:09] ";
    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";  // one character, two scalars
    const std::string accented = "e\xcc\x81";                      // one character, two scalars
    const std::vector<LineCase> cases = {
        {"system line", prefix + "Messages and calls are end-to-end encrypted.",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", std::nullopt, "Messages and calls are end-to-end encrypted.")},
        {"colon-space at the very start", prefix + ": odd",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", std::nullopt, ": odd")},
        {"only the first colon-space splits", prefix + "Anna: Note: see below",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", "Anna", "Note: see below")},
        {"sender not trimmed", prefix + " Anna : x", line("ios", {31, 12, 23}, "31/12/23 14:05:09", " Anna ", "x")},
        {"119 characters of flags", prefix + repeat(flag, 119) + ": x",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", repeat(flag, 119), "x")},
        {"120 characters of flags", prefix + repeat(flag, 120) + ": x",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", std::nullopt, repeat(flag, 120) + ": x")},
        {"119 accented letters", prefix + repeat(accented, 119) + ": x",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", repeat(accented, 119), "x")},
        {"120 ASCII letters", prefix + std::string(120, 'a') + ": x",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", std::nullopt, std::string(120, 'a') + ": x")},
        {"empty message text", prefix + "Anna: ", line("ios", {31, 12, 23}, "31/12/23 14:05:09", "Anna", "")},
        {"empty line", "", std::nullopt},
        {"continuation line", "and this is the second line", std::nullopt},
        {"two spaces before the dash", "31/12/2023, 14:05  - Anna: Hi", std::nullopt},
        {"no space after the dash", "31/12/2023, 14:05 -Anna: Hi", std::nullopt},
        {"no space after the bracket", "[31.12.23, 14:05:09]Anna: Hi", std::nullopt},
        {"five-digit year", "[20245.1.1, 10:00] A: b", std::nullopt},
        {"three-digit month", "[1.123.24, 10:00] A: b", std::nullopt},
        {"time without minutes", "[1.1.24, 10] A: b", std::nullopt},
        {"line separator inside", prefix + "A: b\xe2\x80\xa8" "c", std::nullopt},
        {"ill-formed UTF-8 read as U+FFFD", prefix + "A: \xff",
         line("ios", {31, 12, 23}, "31/12/23 14:05:09", "A", "\xef\xbf\xbd")},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatsAppChat::parseLine(c.input), c.expected) << c.what;
}

TEST(WhatsAppChatAttachmentName, LanguagesAndForms) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"<attached: 00000012-PHOTO-2024-01-01-10-00-00.jpg>", "00000012-PHOTO-2024-01-01-10-00-00.jpg"},
        {LRM + "<attached: 00000013-AUDIO.opus>", "00000013-AUDIO.opus"},
        {"<Anhang: Vertrag final.pdf>", "Vertrag final.pdf"},
        {"<\xd0\x92\xd0\x9b\xd0\x9e\xd0\x96\xd0\x95\xd0\x9d\xd0\x98\xd0\x95: photo.jpg>", "photo.jpg"},  // upper-case Cyrillic
        {"<ZA\xc5\x81\xc4\x84" "CZNIK: skan.pdf>", "skan.pdf"},                                         // upper-case Polish
        {"<\xe9\x99\x84\xe4\xbb\xb6\xef\xbc\x9a x.jpg>", std::nullopt},  // full-width colon is no colon
        {"<\xe9\x99\x84\xe4\xbb\xb6: x.jpg>", "x.jpg"},
        {"see <attached:   spaced.png   > here", "spaced.png"},
        {"IMG-20240101-WA0001.jpg (Datei angeh\xc3\xa4ngt)", "IMG-20240101-WA0001.jpg"},
        {"IMG-0001.jpg (file attached)", "IMG-0001.jpg"},
        {"PTT-20240101-WA0002.opus (ARCHIVO ADJUNTO)", "PTT-20240101-WA0002.opus"},
        {"  skan 1.pdf (plik za\xc5\x82\xc4\x85" "czony)\t", "skan 1.pdf"},
        {"Rapport.docx (fichier joint)", "Rapport.docx"},
        {"a.b.c.tar (dosya ekli)", "a.b.c.tar"},
        {"file.toolongext (file attached)", std::nullopt},
        {"x.jpg (file attached) and more", std::nullopt},
        {"just a message", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatsAppChat::attachmentName(c.text), c.expected) << c.text;
}

// A hostile message of many unclosed tags is answered at once, not in quadratic time.
TEST(WhatsAppChatAttachmentName, ManyUnclosedTags) {
    std::string text = "> ";
    for (int i = 0; i < 100000; ++i) text += "<attached: x";
    EXPECT_EQ(WhatsAppChat::attachmentName(text), std::nullopt);
    EXPECT_EQ(WhatsAppChat::attachmentName(text + ">"), text.substr(13));
}

TEST(WhatsAppChatIsChatFile, NamesAndContent) {
    const std::string chatText = "header\n[31.12.23, 14:05:09] Anna: Hallo\n";
    std::string late;
    for (int i = 0; i < 20; ++i) late += "no chat line\n";
    late += "[31.12.23, 14:05:09] Anna: Hallo\n";
    struct Case {
        std::string name;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"_chat.txt", "", true},
        {"export/_CHAT.TXT", "", true},
        {"WhatsApp Chat with Anna.TXT", "", true},
        {"Chats/whatsapp-backup.txt", "", true},
        {"notes.txt", chatText, true},
        {"notes.txt", "plain text\nnothing here\n", false},
        {"notes.txt", late, false},  // only the first 20 lines count
        {"WhatsApp Chat.txt.jpg", chatText, false},
        {"_chat.text", chatText, false},
        {"whatsapp/notes.txt", "plain", false},  // the word must be in the last component
    };
    for (const auto& c : cases) EXPECT_EQ(WhatsAppChat::isChatFile(c.name, c.text), c.expected) << c.name;
}

TEST(WhatsAppChatSplitLines, LineEnds) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(WhatsAppChat::splitLines(""), V{""});
    EXPECT_EQ(WhatsAppChat::splitLines("a\nb"), (V{"a", "b"}));
    EXPECT_EQ(WhatsAppChat::splitLines("a\r\nb\r\n"), (V{"a", "b", ""}));
    EXPECT_EQ(WhatsAppChat::splitLines("a\rb\n\n"), (V{"a\rb", "", ""}));
    EXPECT_EQ(WhatsAppChat::splitLines("a\r\r\nb"), (V{"a\r", "b"}));
}

// A small iOS export: multi-line messages, system lines, attachments in two
// forms, and a repeated attachment.
const char* const iosChat =
    "[03.01.24, 09:15:02] Family: \xe2\x80\x8eMessages and calls are end-to-end encrypted.\n"
    "[03.01.24, 09:15:02] \xe2\x80\x8e" "Anna created group \"Family\"\n"
    "[03.01.24, 09:16:10] Anna M\xc3\xbcller: Good morning\n"
    "second line of the message\n"
    "\n"
    "third line: with a colon\n"
    "[03.01.24, 09:17:45] Bob: \xe2\x80\x8e<attached: 00000004-PHOTO-2024-01-03-09-17-45.jpg>\n"
    "[03.01.24, 09:18:00] Anna M\xc3\xbcller: IMG-0001.jpg (file attached)\n"
    "[14.01.24, 21:03:09] Bob: <attached: 00000004-PHOTO-2024-01-03-09-17-45.jpg>\n"
    "[14.01.24, 21:04:00] \xe2\x80\x8e" "Bob left\n"
    "[14.01.24, 21:05:00] Carla: \xe2\x80\x8e<attached: doc.pdf>\n";

TEST(WhatsAppChatSummarize, SmallExport) {
    const auto s = WhatsAppChat::summarize(iosChat);
    EXPECT_EQ(s.dialect, "ios");
    EXPECT_EQ(s.dateOrder, "dmy");
    EXPECT_EQ(s.participants, (std::vector<std::string>{"Anna M\xc3\xbcller", "Bob", "Carla", "Family"}));
    EXPECT_EQ(s.messageCount, 6);
    EXPECT_EQ(s.systemCount, 2);
    EXPECT_EQ(s.firstLocal, "03/01/24 09:15:02");
    EXPECT_EQ(s.lastLocal, "14/01/24 21:05:00");
    EXPECT_EQ(s.referencedNames(),
              (std::vector<std::string>{"00000004-PHOTO-2024-01-03-09-17-45.jpg", "IMG-0001.jpg", "doc.pdf"}));
    const auto* photo = s.referenced.find("00000004-PHOTO-2024-01-03-09-17-45.jpg");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(*photo, (WhatsAppChat::Reference{"Bob", "14/01/24 21:03:09"}));  // the later message wins
    EXPECT_EQ(*s.referenced.find("IMG-0001.jpg"), (WhatsAppChat::Reference{"Anna M\xc3\xbcller", "03/01/24 09:18:00"}));

    // CR LF line ends and the line-list form give the same summary.
    std::string crlf;
    for (const char* p = iosChat; *p; ++p) crlf += (*p == '\n') ? std::string("\r\n") : std::string(1, *p);
    EXPECT_EQ(WhatsAppChat::summarize(crlf), s);
    std::vector<std::string> lines;
    for (auto l : WhatsAppChat::splitLines(iosChat)) lines.emplace_back(l);
    EXPECT_EQ(WhatsAppChat::summarizeLines(lines), s);
}

TEST(WhatsAppChatSummarize, AndroidExportAndCanonicalNames) {
    const std::string nfc = "Jos\xc3\xa9";
    const std::string nfd = "Jose\xcc\x81";
    const std::string chat = "1/15/24, 9:05 PM - " + nfd + ": hi\n" +
                             "1/15/24, 9:06 PM - Zoe: IMG-1.jpg (file attached)\n" +
                             "1/16/24, 8:00 AM - " + nfc + ": <attached: img-1.JPG>\n" +
                             "1/16/24, 8:01 AM - " + nfc + ": IMG-1.jpg (file attached)\n";
    const auto s = WhatsAppChat::summarize(chat);
    EXPECT_EQ(s.dialect, "android");
    EXPECT_EQ(s.dateOrder, "mdy");
    ASSERT_EQ(s.participants.size(), 2u);  // canonically equivalent names count once
    EXPECT_EQ(s.participants[1], "Zoe");
    EXPECT_EQ(s.messageCount, 4);
    EXPECT_EQ(s.systemCount, 0);
    EXPECT_EQ(s.referencedNames(), (std::vector<std::string>{"IMG-1.jpg", "img-1.JPG"}));
    const auto* ref = s.referenced.find("IMG-1.jpg");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->local, "1/16/24 8:01 AM");
    EXPECT_NE(s.referenced.find("img-1.JPG"), nullptr);
}

TEST(WhatsAppChatSummarize, DateOrder) {
    struct Case {
        std::vector<std::string> dates;  // "a.b.c"
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"2024.1.2", "13.1.24", "1.13.24"}, "ymd"},
        {{"1.2.24", "12.13.24"}, "mdy"},
        {{"13.1.24", "31.12.24"}, "dmy"},
        {{"13.1.24", "1.13.24"}, "ambiguous"},
        {{"1.2.24", "12.11.24"}, "ambiguous"},
        {{"1.2.2099"}, "ambiguous"},  // the third field never counts
    };
    for (const auto& c : cases) {
        std::string chat;
        for (const auto& d : c.dates) chat += "[" + d + ", 10:00] A: x\n";
        EXPECT_EQ(WhatsAppChat::summarize(chat).dateOrder, c.expected) << chat;
    }
}

TEST(WhatsAppChatSummarize, NothingParsable) {
    const auto s = WhatsAppChat::summarize("hello\nworld\n\n");
    EXPECT_EQ(s.dialect, std::nullopt);
    EXPECT_EQ(s.dateOrder, "ambiguous");
    EXPECT_TRUE(s.participants.empty());
    EXPECT_EQ(s.messageCount, 0);
    EXPECT_EQ(s.systemCount, 0);
    EXPECT_EQ(s.firstLocal, std::nullopt);
    EXPECT_EQ(s.lastLocal, std::nullopt);
    EXPECT_TRUE(s.referenced.empty());
    EXPECT_EQ(s, WhatsAppChat::summarize(""));
}

TEST(WhatsAppChatSummarize, SystemLinesAreNotSearchedForAttachments) {
    const auto s = WhatsAppChat::summarize("[1.2.24, 10:00] <attached:x.jpg>\n");
    EXPECT_EQ(s.systemCount, 1);
    EXPECT_TRUE(s.referenced.empty());
}

// The shared compiled patterns serve many threads at once.
TEST(WhatsAppChatSummarize, ConcurrentCallers) {
    const auto expected = WhatsAppChat::summarize(iosChat);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                if (!(WhatsAppChat::summarize(iosChat) == expected)) ++mismatches[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace orvo
