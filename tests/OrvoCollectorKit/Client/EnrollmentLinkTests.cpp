/*
 * Checks that EnrollmentLink::parse accepts only a well-formed collection link and returns its
 * token unchanged. Any other input must fail with the single invalidEnrollmentLink error. That
 * error's message must not contain any part of the token.
 */
#include "OrvoCollectorKit/Client/EnrollmentLink.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Client/CollectorClientError.h"

namespace orvo {
namespace {

// Turns one parse into the revealed token, or nullopt on refusal. A refusal of any case other than
// invalidEnrollmentLink also fails the test, so each refused link proves the error kind too.
std::optional<std::string> tokenOf(const std::string& link) {
    try {
        return std::string(EnrollmentLink::parse(SecretText(link)).reveal());
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e.errorCase(), CollectorClientError::Case::invalidEnrollmentLink);
        return std::nullopt;
    }
}

TEST(EnrollmentLink, AcceptsWellFormedLinksAndKeepsTheTokenAsWritten) {
    struct Case {
        std::string link;
        std::string token;
    };
    // Accepted: surrounding whitespace is trimmed, including tab, CR LF and the non-ASCII spaces.
    // A port, an IP host and a percent-encoded path that reads as /collect are all accepted. The
    // token keeps its case, "-" and "_".
    const Case cases[] = {
        {"https://firm.example/collect#t=xzr_AbC-9_z", "xzr_AbC-9_z"},
        {"  https://firm.example/collect#t=xzr_abc \n", "xzr_abc"},
        {"\thttps://firm.example/collect#t=xzr_abc\r\n", "xzr_abc"},
        {"\xc2\xa0https://firm.example/collect#t=xzr_abc\xe2\x80\xa8", "xzr_abc"},  // NBSP, LINE SEPARATOR
        {"https://firm.example/collect#t=xzr_a", "xzr_a"},
        {"https://firm.example:8443/collect#t=xzr_a", "xzr_a"},
        {"https://10.0.0.7/collect#t=xzr_a", "xzr_a"},
        {"https://firm.example/%63ollect#t=xzr_a", "xzr_a"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenOf(c.link), c.token) << c.link;
}

TEST(EnrollmentLink, RefusesEverythingElse) {
    // Refused: any scheme but https or none, an empty host, and any path but exactly /collect.
    // Also refused are any query (even an empty one), a missing or empty fragment, and any
    // fragment but a single lowercase t= whose value has the lowercase prefix and at least one
    // more character. Dots, "=", "%", spaces, non-ASCII bytes, line breaks or a further parameter
    // in the token are refused as well.
    const std::string refused[] = {
        "",
        "   ",
        "http://firm.example/collect#t=xzr_abc",
        "ftp://firm.example/collect#t=xzr_abc",
        "firm.example/collect#t=xzr_abc",
        "https:///collect#t=xzr_abc",
        "https://firm.example/enroll#t=xzr_abc",
        "https://firm.example#t=xzr_abc",
        "https://firm.example/#t=xzr_abc",
        "https://firm.example/collect/#t=xzr_abc",
        "https://firm.example/collect/more#t=xzr_abc",
        "https://firm.example/collectx#t=xzr_abc",
        "https://firm.example/collect?x=1#t=xzr_abc",
        "https://firm.example/collect?#t=xzr_abc",
        "https://firm.example/collect",
        "https://firm.example/collect#",
        "https://firm.example/collect#t=xzr_",
        "https://firm.example/collect#t=abc",
        "https://firm.example/collect#T=xzr_abc",
        "https://firm.example/collect#x=1&t=xzr_abc",
        "https://firm.example/collect#t=XZR_abc",
        "https://firm.example/collect#t=xzr_ab.c",
        "https://firm.example/collect#t=xzr_ab=c",
        "https://firm.example/collect#t=xzr_ab%20c",
        "https://firm.example/collect#t=xzr_ab%41",
        "https://firm.example/collect#t=xzr_ab c",
        "https://firm.example/collect#t=xzr_\xc3\xa9t\xc3\xa9",
        "https://firm.example/collect#t=xzr_ab\r\ncd",
        "https://firm.example/collect#t=xzr_ab&x=1",
    };
    for (const auto& link : refused) EXPECT_EQ(tokenOf(link), std::nullopt) << link;
}

// The error must equal the bare invalidEnrollmentLink value and its what() must not contain the
// token prefix.
TEST(EnrollmentLink, ThrowsOnlyTheOneErrorWithoutSayingWhy) {
    try {
        EnrollmentLink::parse(SecretText("http://firm.example/collect#t=xzr_abc"));
        FAIL();
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e, CollectorClientError::invalidEnrollmentLink());
        EXPECT_EQ(std::string(e.what()).find("xzr_"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvo
