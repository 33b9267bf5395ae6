#include "OrvoCollectorAgent/Sources/MboxMessageKey.h"

#include <gtest/gtest.h>

#include <string>


namespace orvo {
namespace {

// A message's key from its bytes: its Message-ID written one to one with "/"
// escaped, whatever else the message holds.
TEST(MboxMessageKey, IsTheMessageIDWrittenOneToOne) {
    const struct {
        const char* what;
        std::string message;
        std::string key;
    } cases[] = {
        {"a Message-ID", "From: a\nMessage-ID: <a@x>\n\nbody\n", "<a@x>"},
        {"any case, folded, CR LF", "message-id:\r\n  <b@x> \r\nFrom: a\r\n\r\n", "<b@x>"},
        {"the first of two", "Message-ID: <1@x>\nMessage-ID: <2@x>\n\n", "<1@x>"},
        {"a slash and a percent escaped", "Message-ID: <o/r/pull/1%41@github.com>\n\n", "<o%2Fr%2Fpull%2F1%2541@github.com>"},
        {"a twin's suffix spelled in it", "Message-ID: <t@x>/2\n\n", "<t@x>%2F2"},
        {"bytes that are not UTF-8", "Message-ID: <\xfc@x>\n\n", "<%FC@x>"},
        {"after a header block over 256 KiB", "X-Big: " + std::string(300 * 1024, 'b') + "\nMessage-ID: <late@x>\n\n",
         "<late@x>"},
        {"no empty line", "From: a\nMessage-ID: <e@x>", "<e@x>"},
    };
    for (const auto& c : cases) EXPECT_EQ(MboxMessageKey::of(c.message), c.key) << c.what;
}

// Without a Message-ID: what no client rewrites names the message (its
// sender, date, subject and body); every other header a client adds or
// rewrites, however long the block, leaves the key as it was. Each case is
// a change to the same message: `same` says whether the key stays.
TEST(MboxMessageKey, WithoutAMessageIDIsWhatNoClientRewrites) {
    const std::string message = "From: a@x\nTo: b@x\nSubject: Lunch\nDate: Mon, 3 Jun 2024 09:00:00 +0000\n\nSee you.\n";
    const std::string key = MboxMessageKey::of(message);
    ASSERT_TRUE(key.starts_with("no-message-id/")) << key;
    ASSERT_EQ(key.find('/', 14), std::string::npos) << key;
    const auto insert = [&](const std::string& header) { return header + message; };
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = message;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const struct {
        const char* what;
        std::string changed;
        bool same;
    } cases[] = {
        {"Evolution's flags added", insert("X-Evolution: 00000001-0010\n"), true},
        {"a line count added", insert("Lines: 1\n"), true},
        {"mutt's status added", insert("Status: RO\nX-Status: A\n"), true},
        {"Thunderbird's flags added", insert("X-Mozilla-Status: 0001\nX-Mozilla-Keys: \n  $label1\n"), true},
        {"a header of any client", insert("X-Whatever-Client: 7\n"), true},
        {"the recipients changed", replaced("To: b@x", "To: c@x"), true},
        {"CR LF line ends in the header block", replaced("Subject: Lunch\n", "Subject: Lunch\r\n"), true},
        {"the subject folded", replaced("Subject: Lunch", "Subject:\n  Lunch"), true},
        {"another body", replaced("See you.", "See you soon."), false},
        {"another sender", replaced("From: a@x", "From: z@x"), false},
        {"another date", replaced("09:00:00", "09:00:01"), false},
        {"another subject", replaced("Lunch", "Dinner"), false},
        {"the body moved into the header block", replaced("\n\nSee", "\nSee"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(MboxMessageKey::of(c.changed) == key, c.same) << c.what;
    // A header block over 256 KiB, given a Status line by its client.
    const std::string big = "X-Big: " + std::string(300 * 1024, 'b') + "\n" + message;
    EXPECT_EQ(MboxMessageKey::of("Status: RO\n" + big), MboxMessageKey::of(big));
    EXPECT_NE(MboxMessageKey::of(big), MboxMessageKey::of(big + "more\n"));
}

// The key is the same however the message is fed: a chunk at a time or whole.
TEST(MboxMessageKey, IsTheSameFedInChunks) {
    const std::string messages[] = {
        "From: a@x\r\nSubject: s\r\n  folded\r\n\r\nbody\r\n",
        "X-Big: " + std::string(100000, 'b') + "\nFrom: a\n\n" + std::string(100000, 'c'),
        "Message-ID:\n <m@x>\n\n",
        "From: a",
    };
    for (const std::string& message : messages)
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            MboxMessageKey::Builder builder;
            for (std::size_t at = 0; at < message.size(); at += chunk)
                builder.feed(std::string_view(message).substr(at, chunk));
            EXPECT_EQ(builder.key(), MboxMessageKey::of(message)) << message.substr(0, 40) << " by " << chunk;
        }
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
