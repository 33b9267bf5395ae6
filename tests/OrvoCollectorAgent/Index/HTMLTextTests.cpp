/*
 * Checks HTMLText::strip against a table of HTML and the text expected from it. The table covers
 * character references, line breaks at block tags, dropped script, style and comment content, and
 * trimmed lines. It then checks the fixed reference table and the block-tag list, and that a long
 * run of lone "<" finishes in time.
 */
#include "OrvoCollectorAgent/Index/HTMLText.h"

#include <gtest/gtest.h>


namespace orvo {
namespace {

TEST(HTMLText, StripsTagsResolvesReferencesAndTrimsLines) {
    struct Case {
        std::string html;
        std::string text;
    };
    // References resolve by name in any case and by decimal or hex number. A surrogate, a number
    // past the top code point, an unknown name, an empty number or a name with no closing
    // semicolon is left as written.
    const std::vector<Case> cases = {
        {"a &AMP; b&Nbsp;c", "a & b c"},
        {"&#65;&#x41;&#X41;&#+65;", "AAAA"},
        {"&#xD800; &#x110000; &bogus; &#; &#x;", "&#xD800; &#x110000; &bogus; &#; &#x;"},
        {"&amp &lt;x&gt; &quot;q&quot; &apos;", "&amp <x> \"q\" '"},
        {"&#1114111;|&#x10FFFF;", "\xF4\x8F\xBF\xBF|\xF4\x8F\xBF\xBF"},
        {"& ampersand without;", "& ampersand without;"},
        {"&abcdefghi;", "&abcdefghi;"},
        {"one<br/>two</p>three<P CLASS=\"x\">four", "one\ntwo\nthree\nfour"},
        {"a < b and c", "a < b and c"},
        {"x<SCRIPT type=a>if (a<b) { '<p>' }</ScRiPt>y", "xy"},
        {"x<style>p{}</style><b>bold</b><span>in</span>line", "xboldinline"},
        {"<script>never closed <p> text", ""},
        {"  lead\t \n\n   \n  trail  ", "lead\ntrail"},
        {"<p>  one\nline two  </p>", "one\nline two"},
        {"<h1>T</h1><ul><li>a<li>b</ul><table><tr><td>c", "T\na\nb\nc"},
        {"<blockquote>q</blockquote><h7>no</h7>", "q\nno"},
        {"<!-- comment --> after", "after"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HTMLText::strip(c.html), c.text) << c.html;
}

TEST(HTMLText, KnownReferencesAndBlockTags) {
    EXPECT_EQ(HTMLText::entities(), (std::map<std::string, std::string, std::less<>>{
                                        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}));
    // Each of the fifteen block tags, opening or closing, breaks the line around its text; an
    // inline tag such as span adds no break.
    EXPECT_EQ(HTMLText::blockTags().size(), 15u);
    for (const std::string& tag : HTMLText::blockTags()) {
        EXPECT_EQ(HTMLText::strip("a<" + tag + ">b</" + tag + ">c"), "a\nb\nc") << tag;
    }
    EXPECT_EQ(HTMLText::strip("a<span>b</span>c"), "abc");
}

TEST(HTMLText, ManyOpenAnglesStayLinear) {
    const std::string html(2 << 20, '<');
    // Each "<" stays text; a fresh scan for ">" from every one of them would
    // not finish within the test's time-out.
    EXPECT_EQ(HTMLText::strip(html).size(), html.size());
}

}  // namespace
}  // namespace orvo
