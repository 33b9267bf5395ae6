#include "OrvoCollectorAgent/Sources/MboxMessageKey.h"

#include <gtest/gtest.h>

#include <string>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"

namespace orvo {
namespace {

std::string noID(std::string_view block) { return "no-message-id/" + StreamingHasher::oneShot(block); }

// A message's key from its first bytes: its Message-ID written one to one
// with "/" escaped, else its header block's digest less what clients rewrite.
TEST(MboxMessageKey, IsTheMessageIDOrTheDigestOfWhatTheClientDoesNotRewrite) {
    const struct {
        const char* what;
        std::string head;
        std::string key;
    } cases[] = {
        {"a Message-ID", "From: a\nMessage-ID: <a@x>\n\nbody\n", "<a@x>"},
        {"any case, folded, CR LF", "message-id:\r\n  <b@x> \r\nFrom: a\r\n\r\n", "<b@x>"},
        {"the first of two", "Message-ID: <1@x>\nMessage-ID: <2@x>\n\n", "<1@x>"},
        {"a slash and a percent escaped", "Message-ID: <o/r/pull/1%41@github.com>\n\n", "<o%2Fr%2Fpull%2F1%2541@github.com>"},
        {"a twin's suffix spelled in it", "Message-ID: <t@x>/2\n\n", "<t@x>%2F2"},
        {"bytes that are not UTF-8", "Message-ID: <\xfc@x>\n\n", "<%FC@x>"},
        {"no Message-ID", "From: a\nSubject: s\n\nMessage-ID: <in the body>\n", noID("From: a\nSubject: s\n")},
        {"an empty Message-ID", "From: a\nMessage-ID:  \n\n", noID("From: a\nMessage-ID:  \n")},
        {"flags left out", "X-Mozilla-Status: 0001\nFrom: a\nstatus: RO\nX-Mozilla-Keys: \n   $label1\nX-UID: 7\n\n",
         noID("From: a\n")},
        {"no header block", "\nbody\n", noID("")},
        {"a line that is no header", "not a header\nFrom: a\n\n", noID("not a header\nFrom: a\n")},
        {"no empty line", "From: a\nSubject: s", noID("From: a\nSubject: s")},
    };
    for (const auto& c : cases) EXPECT_EQ(MboxMessageKey::of(c.head), c.key) << c.what;
}

TEST(MboxMessageKey, TwinsAreToldApartByTheirOrderAmongThemselves) {
    MboxMessageKey::Twins twins;
    EXPECT_EQ(twins.locatorKey("<t@x>"), "<t@x>");
    EXPECT_EQ(twins.locatorKey("<u@x>"), "<u@x>");
    EXPECT_EQ(twins.locatorKey("<t@x>"), "<t@x>/2");
    EXPECT_EQ(twins.locatorKey("<t@x>%2F2"), "<t@x>%2F2");
    EXPECT_EQ(twins.locatorKey("<t@x>"), "<t@x>/3");
}

}  // namespace
}  // namespace orvo
