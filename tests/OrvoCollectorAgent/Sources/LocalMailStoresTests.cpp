#include "OrvoCollectorAgent/Sources/LocalMailStores.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvo
