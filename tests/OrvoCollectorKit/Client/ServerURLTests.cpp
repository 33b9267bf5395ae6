/*
 * Tests the address rule isAllowedServerURL against a table of allowed and refused URLs. It checks
 * URL::parse accessors and reference resolution against a base, and percentEncodePathSegment on
 * identifiers.
 */
#include "OrvoCollectorKit/Client/ServerURL.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Client/URL.h"

namespace orvo {
namespace {

TEST(ServerURL, OneRuleForEveryAddress) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://collect.example.com", true},
        {"https://collect.example.com/api/v1/", true},
        {"https://10.1.2.3:8443/x", true},
        {"HTTPS://Collect.Example.com/", true},
        {"http://localhost", true},
        {"http://localhost:8080/api", true},
        {"http://LOCALHOST:8080/", true},
        {"http://127.0.0.1:9/", true},
        {"http://[::1]:8443/", true},
        {"http://collect.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://127.0.0.2/", false},
        {"http://10.0.0.1/", false},
        {"http://[::2]/", false},
        {"ftp://localhost/", false},
        {"ws://localhost/", false},
        {"wss://collect.example.com/", false},
        {"file:///etc/passwd", false},
        {"localhost:8080", false},
        {"//collect.example.com/", false},
        {"/scope", false},
        {"", false},
        {"https://", false},
        {"https://exa mple.com/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAllowedServerURL(c.url), c.allowed) << c.url;
}

TEST(URL, ReportsItsPartsAndResolvesReferences) {
    // The port comes back as text. path() keeps the percent escape, while decodedPath() turns %20
    // into a space.
    auto url = URL::parse("https://Host.example:8443/a/b%20c?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->port(), "8443");
    EXPECT_EQ(url->path(), "/a/b%20c");
    EXPECT_EQ(url->decodedPath(), "/a/b c");
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->fragment(), "frag");

    auto base = URL::parse("https://uploads.example/files/");
    ASSERT_TRUE(base);
    struct Case {
        const char* reference;
        const char* expected;
    };
    // An absolute path and a bare name both resolve under the base directory; an absolute URL
    // replaces the base.
    const Case cases[] = {
        {"/files/abc", "https://uploads.example/files/abc"},
        {"abc", "https://uploads.example/files/abc"},
        {"https://other.example/u/1", "https://other.example/u/1"},
    };
    for (const auto& c : cases) {
        auto resolved = base->resolve(c.reference);
        ASSERT_TRUE(resolved) << c.reference;
        EXPECT_EQ(resolved->text(), c.expected);
    }
    // Resolution fails on a URL with no host or an invalid bracketed host.
    EXPECT_FALSE(base->resolve("https://"));
    EXPECT_FALSE(base->resolve("http://[zz]/"));
}

TEST(URL, PercentEncodesAnIdentifierAsOneSegment) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Slash, ?, #, space and % are escaped, and "." and ".." are fully escaped so they cannot act
    // as dot segments. Each UTF-8 byte becomes uppercase hex.
    const Case cases[] = {
        {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
        {"a/b", "a%2Fb"},
        {"../admin", "..%2Fadmin"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a?b#c", "a%3Fb%23c"},
        {"x y%", "x%20y%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percentEncodePathSegment(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvo
