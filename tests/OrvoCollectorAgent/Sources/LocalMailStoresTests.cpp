#include "OrvoCollectorAgent/Sources/LocalMailStores.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/UTF8.h"
#include "tests/support/PercentDecoded.h"

namespace orvo {
namespace {

struct Unquoted {
    std::string text;
    std::int64_t lines = 0;
};

Unquoted unquote(const std::vector<std::string_view>& chunks) {
    MboxUnquoter unquoter;
    Unquoted result;
    for (std::string_view chunk : chunks) unquoter.feed(chunk, result.text);
    unquoter.finish(result.text);
    result.lines = unquoter.linesUnquoted();
    return result;
}

// mboxrd unquoting: one ">" less on a line of ">"s and "From "; every other
// line as it was. The same whether the bytes come whole, cut at any point,
// or one at a time.
TEST(MboxUnquoter, TakesOneQuoteFromQuotedFromLinesWhereverTheChunksEnd) {
    struct Row {
        std::string in;
        std::string out;
        std::int64_t lines;
    };
    const std::vector<Row> rows{
        {"", "", 0},
        {">From a\n", "From a\n", 1},
        {">>From a\n", ">From a\n", 1},
        {">>>>From \r\n", ">>>From \r\n", 1},
        {"From a\n", "From a\n", 0},
        {"> From a\n>From\n>Fro", "> From a\n>From\n>Fro", 0},
        {"a >From b\n>From c", "a >From b\nFrom c", 1},
        {"x\n>From y\n\n>>From z\n>", "x\nFrom y\n\n>From z\n>", 2},
        {">>>\n>>", ">>>\n>>", 0},
        {"\r\n>From \r\n", "\r\nFrom \r\n", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        const Unquoted whole = unquote({r.in});
        EXPECT_EQ(whole.text, r.out);
        EXPECT_EQ(whole.lines, r.lines);
        for (std::size_t cut = 0; cut <= r.in.size(); ++cut) {
            const std::string_view in(r.in);
            const Unquoted split = unquote({in.substr(0, cut), in.substr(cut)});
            EXPECT_EQ(split.text, r.out) << "cut at " << cut;
            EXPECT_EQ(split.lines, r.lines) << "cut at " << cut;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < r.in.size(); ++i) bytes.push_back(std::string_view(r.in).substr(i, 1));
        EXPECT_EQ(unquote(bytes).text, r.out);
    }
}

// A line of a great many ">"s is held as a count, and given out whole.
TEST(MboxUnquoter, ALongRunOfQuotesIsGivenOutWhole) {
    const std::string quotes(1 << 20, '>');
    EXPECT_EQ(unquote({quotes, quotes, "x\n"}).text, quotes + quotes + "x\n");
    const Unquoted quoted = unquote({quotes, "From y\n"});
    EXPECT_EQ(quoted.text, quotes.substr(1) + "From y\n");
    EXPECT_EQ(quoted.lines, 1);
}

using orvo::test::percentDecoded;

// Names in locators are written one to one: a name that is UTF-8 and spelled
// like another's escaped form ("Entw%FCrfe" beside the Latin-1 "Entw\xfcrfe")
// never meets it; every written name is text and decodes to its bytes.
TEST(LocalMailStores, EveryNameIsWrittenOneToOneAndDecodesToItsBytes) {
    struct Row {
        std::string name;
        std::string written;
    };
    const std::vector<Row> rows{
        {"", ""},
        {"Inbox", "Inbox"},
        {"Entw\xc3\xbcrfe", "Entw\xc3\xbcrfe"},
        {"Entw\xfcrfe", "Entw%FCrfe"},
        {"Entw\xe4rfe", "Entw%E4rfe"},
        {"Entw%FCrfe", "Entw%25FCrfe"},
        {"%", "%25"},
        {"%25", "%2525"},
        {"50%\xfc", "50%25%FC"},
        {"50%25%FC", "50%2525%25FC"},
        {"Gr\xfcn", "Gr%FCn"},
        {"1765000002.M1P1.h\xf6st", "1765000002.M1P1.h%F6st"},
        {"1765000002.M1P1.h\xfcst", "1765000002.M1P1.h%FCst"},
        {"1765000002.M1P1.h\xef\xbf\xbdst", "1765000002.M1P1.h\xef\xbf\xbdst"},
        {"cut \xe2\x82", "cut %E2%82"},
        {"surrogate \xed\xa0\x80", "surrogate %ED%A0%80"},
        {"overlong \xc0\xaf", "overlong %C0%AF"},
        {"sub/dir\xff/x", "sub/dir%FF/x"},
    };
    std::set<std::string> written;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = LocalMailStores::locatorName(r.name);
        EXPECT_EQ(out, r.written);
        EXPECT_TRUE(UTF8::isValid(out));
        EXPECT_EQ(percentDecoded(out), r.name);
        EXPECT_TRUE(written.insert(out).second) << "shared: " << out;
    }
    // Below the base only: the base is kept as it is.
    EXPECT_EQ(LocalMailStores::locatorPath("/home/a%b", "/home/a%b/Mail/50%\xfc"), "/home/a%b/Mail/50%25%FC");
    EXPECT_EQ(LocalMailStores::locatorPath("/home/a", "/home/a"), "/home/a");
}

}  // namespace
}  // namespace orvo
