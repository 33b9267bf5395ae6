#include "OrvoCollectorKit/Walk/HardExclusions.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/TestSupport.h"

using namespace orvo;

namespace {

TEST(HardExclusions, RuleTableHoldsTheSevenRulesInOrder) {
    const auto& rules = HardExclusions::rules();
    std::vector<std::string> ids;
    for (const auto& r : rules) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"X-SELF", "X-OS", "X-OTHERUSER", "X-KEYCHAIN", "X-PWMGR", "X-WALLET", "X-PRIVKEY"}));
    EXPECT_EQ(&rules, &HardExclusions::rules());
    EXPECT_EQ(HardExclusions::version, "quintar-exclusions/1");
    EXPECT_EQ(rules[2].exceptions,
              (std::vector<std::string>{"~", "/users/shared", "{drive}/users/public", "**/.trashes/{account}",
                                        "{drive}/$recycle.bin/{account}"}));
    // The macOS and Windows places, then the Linux ones.
    EXPECT_EQ(rules[1].patterns.size(), 17u + 10u);
    EXPECT_EQ(rules[2].patterns.size(), 4u + 2u);
    EXPECT_EQ(rules[3].patterns.size(), 7u + 3u);
    EXPECT_EQ(rules[4].patterns.size(), 13u + 4u);
    EXPECT_EQ(rules[5].patterns.size(), 13u + 2u);
    EXPECT_EQ(rules[6].patterns.size(), 7u);
    // Patterns are stored in the normal form they are matched in: lower case, "/" only.
    for (const auto& r : rules) {
        for (const auto& p : r.patterns) {
            for (char c : p) {
                EXPECT_FALSE(c >= 'A' && c <= 'Z') << p;
                EXPECT_NE(c, '\\') << p;
            }
        }
    }
    ExclusionRule copy = rules[0];
    EXPECT_EQ(copy, rules[0]);
    copy.exceptions.push_back("~");
    EXPECT_FALSE(copy == rules[0]);
}

struct SegmentCase {
    const char* pattern;
    const char* segment;
    bool expected;
};

TEST(HardExclusions, SegmentMatchTable) {
    const std::vector<SegmentCase> table = {
        {"{drive}", "c:", true},     {"{drive}", "Z:", true},    {"{drive}", "cc:", false},
        {"{drive}", "1:", false},    {"{drive}", "c", false},    {"{drive}", "\xC3\xA9:", false},
        {"com.1password*", "com.1password", true},               {"com.1password*", "com.1password.app", true},
        {"*.keychain", ".keychain", true},                       {"*.keychain", "login.keychain-db", false},
        {"a?c", "abc", false},       {"a?c", "a?c", true},       {"[ab]", "a", false},
        {"[ab]", "[ab]", true},      {"*", "", true},            {"*", "anything", true},
        {"a*b*c", "abc", true},      {"a*b*c", "aXXbYYc", true}, {"a*b*c", "acb", false},
        {"*.com.1password", "2BUA8C4S2C.com.1password", true},   {"*.com.1password", "com.1password", false},
        {"**", "**", true},          {"*x*", "\xC3\xA9x\xC3\xA9", true}, {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
        {"exact", "exact", true},    {"exact", "Exact", false},  {"", "", true},
    };
    for (const auto& c : table) {
        EXPECT_EQ(segmentMatches(c.pattern, c.segment), c.expected) << c.pattern << " vs " << c.segment;
    }
}

TEST(HardExclusions, HostileSegmentPatternsStayPolynomial) {
    // A backtracking matcher tries every split of the run of "a"s for each star.
    const std::string path(20000, 'a');
    EXPECT_FALSE(segmentMatches("*a*a*a*a*a*a*a*a*b", path));
    EXPECT_TRUE(segmentMatches("*a*a*a*a*a*a*a*a*a", path));
    EXPECT_FALSE(segmentMatches(std::string(500, '*') + "b", path));
}

TEST(HardExclusions, SensitiveFileNames) {
    EXPECT_EQ(HardExclusions::sensitiveFileGlobs(),
              (std::vector<std::string>{"*.keychain", "*.keychain-db", "*.kdbx", "*.opvault", "*.agilekeychain", "*.p12",
                                        "*.pfx", "*.ppk", "*.jks"}));
    for (const char* name : {"Login.KEYCHAIN-DB", "old.keychain", "Vault.KDBX", "x.opvault", "a.agilekeychain", "cert.P12",
                             "c.pfx", "k.ppk", "store.jks", ".keychain"}) {
        EXPECT_TRUE(HardExclusions::isSensitiveFileName(name)) << name;
    }
    for (const char* name : {"keychain", "backup.kdbx.txt", "p12", "notes.txt", "id_rsa", "kdbx"}) {
        EXPECT_FALSE(HardExclusions::isSensitiveFileName(name)) << name;
    }
}

std::string pem(const std::string& label) {
    return "-----BEGIN " + label + "-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASC\n-----END " + label + "-----\n";
}

TEST(HardExclusions, SniffDetectsPrivateKeyBoundaries) {
    for (const char* label : {"OPENSSH PRIVATE KEY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY",
                              "EC PRIVATE KEY", "DSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK"}) {
        EXPECT_TRUE(HardExclusions::looksLikePrivateKey(pem(label))) << label;
        EXPECT_TRUE(HardExclusions::looksLikePrivateKey("some preamble\n" + pem(label))) << label;
    }
    for (const char* label : {"PUBLIC KEY", "RSA PUBLIC KEY", "CERTIFICATE", "PGP PUBLIC KEY BLOCK", "private key",
                              "RSA private KEY", "PRIVATE KEYS", "PRIVATE KEY BLOCKS"}) {
        EXPECT_FALSE(HardExclusions::looksLikePrivateKey(pem(label))) << label;
    }
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey("-----BEGIN PRIVATE KEY----"));
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey(std::string()));
}

TEST(HardExclusions, SniffFindsPuttyKeysOnlyAtALineStart) {
    const std::string header = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n";
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(header));
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey(" " + header));
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey("first line\n" + header));
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey("first line\r" + header));
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey("first line\r\n" + header));
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey("xPuTTY-User-Key-File-2: ssh-rsa"));
}

TEST(HardExclusions, SniffLooksAtTheFirst4096BytesOnly) {
    const std::string header = "-----BEGIN OPENSSH PRIVATE KEY-----";
    std::string late(4090, 'x');
    late += header;
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey(late));
    std::string endsAtLimit(4096 - header.size(), 'x');
    endsAtLimit += header;
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(endsAtLimit));
    endsAtLimit += "\nmore";
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(endsAtLimit));
    // Content that is not UTF-8 is sniffed all the same.
    Bytes binary = {0xFF, 0xFE, 0x00, 0xE9, '\n'};
    for (char c : header) binary.push_back(static_cast<std::uint8_t>(c));
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(binary));
}

// Keys made by the standard tools, not by hand.
TEST(HardExclusions, SniffDetectsKeysMadeByStandardTools) {
    ORVO_REQUIRE_PEER(test::commandExists("ssh-keygen") && test::commandExists("openssl"), "key tools missing");
    test::TempDir dir;
    const std::string ssh = (dir / "id_ed25519").string();
    ASSERT_EQ(test::runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "t", "-f", ssh}).exitCode, 0);
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(test::readFile(ssh)));
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey(test::readFile(ssh + ".pub")));

    const std::string ec = (dir / "ec.pem").string();
    ASSERT_EQ(test::runProcess({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec})
                  .exitCode,
              0);
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(test::readFile(ec)));

    const std::string enc = (dir / "enc.pem").string();
    ASSERT_EQ(test::runProcess({"openssl", "pkcs8", "-topk8", "-in", ec, "-out", enc, "-passout", "pass:secret"}).exitCode, 0);
    EXPECT_NE(test::readFile(enc).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(test::readFile(enc)));

    const std::string rsa = (dir / "rsa.pem").string();
    ASSERT_EQ(test::runProcess({"openssl", "genrsa", "-traditional", "-out", rsa, "1024"}).exitCode, 0);
    EXPECT_NE(test::readFile(rsa).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(HardExclusions::looksLikePrivateKey(test::readFile(rsa)));

    const std::string pub = (dir / "pub.pem").string();
    ASSERT_EQ(test::runProcess({"openssl", "pkey", "-in", ec, "-pubout", "-out", pub}).exitCode, 0);
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey(test::readFile(pub)));

    const std::string cert = (dir / "cert.pem").string();
    ASSERT_EQ(test::runProcess({"openssl", "req", "-new", "-x509", "-key", ec, "-subj", "/CN=t", "-days", "1", "-out", cert})
                  .exitCode,
              0);
    EXPECT_FALSE(HardExclusions::looksLikePrivateKey(test::readFile(cert)));
}

}  // namespace
