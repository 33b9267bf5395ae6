// Mail message files and headers: trailers written by Python's plistlib in
// XML and binary form, dates and encoded words cross-checked with Python's
// email package.
#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Sources/EMLX.h"
#include "OrvoCollectorAgent/Sources/RFC822.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

std::optional<EMLX> layoutOf(const std::string& bytes) {
    test::TempDir dir;
    test::writeFile(dir / "m.emlx", bytes);
    return EMLX::layout((dir / "m.emlx").string());
}

TEST(EMLX, CountLines) {
    EXPECT_EQ(layoutOf("123\nrest"), (EMLX{4, 123}));
    EXPECT_EQ(layoutOf("  12\t\nrest"), (EMLX{6, 12}));
    EXPECT_EQ(layoutOf("+12\n"), (EMLX{4, 12}));
    EXPECT_EQ(layoutOf("0\n"), (EMLX{2, 0}));
    for (const std::string& bad : std::vector<std::string>{"-1\n", "12a\n", "\xEF\xBC\x91\xEF\xBC\x92\n", "\n", "12\r\n", "12",
                                  "99999999999999999999\n", std::string(39, ' ') + "1\n", ""})
        EXPECT_FALSE(layoutOf(bad)) << bad;
    EXPECT_FALSE(EMLX::layout("/nonexistent/m.emlx"));
}

TEST(EMLX, TrailersWrittenByPlistlib) {
    ORVO_REQUIRE_PEER(test::commandExists(test::python3()), "python3 missing");
    for (const std::string format : {"FMT_XML", "FMT_BINARY"}) {
        test::TempDir dir;
        const auto path = dir / "m.emlx";
        const std::string script =
            "import plistlib,sys,datetime\n"
            "msg=b'Subject: x\\n\\nbody\\n'\n"
            "t=plistlib.dumps({'date-received':1700000000,'flags':1,'neg':-5,'bool':True,'real':1.5,"
            "'text':'1700000000','when':datetime.datetime(2024,1,1),'list':[1]},fmt=plistlib." +
            format + ")\nopen(sys.argv[1],'wb').write(b'%d\\n'%len(msg)+msg+t)\n";
        ASSERT_EQ(test::runProcess({test::python3(), "-c", script, path.string()}).exitCode, 0);
        const auto layout = EMLX::layout(path.string());
        ASSERT_TRUE(layout);
        const auto trailer = EMLX::readTrailer(path.string(), layout->prefixLength + layout->messageLength);
        EXPECT_EQ(trailer, (std::map<std::string, std::int64_t>{{"date-received", 1700000000}, {"flags", 1}, {"neg", -5}}))
            << format;
        EXPECT_TRUE(EMLX::readTrailer(path.string(), 0).empty());
    }
}

TEST(RFC822, HeaderBlocks) {
    const auto list = RFC822::headers("Subject: a\n b\n\nX: y\n");
    EXPECT_EQ(list, (RFC822::HeaderList{{"subject", "a b"}}));
    EXPECT_EQ(RFC822::headers("Subject: a\r\n b\r\n\r\nX: y\r\n"), list);
    EXPECT_EQ(RFC822::headers("From:\nno colon\nTo : \xFF x \n\tmore\n \nDate: cut"),
              (RFC822::HeaderList{{"from", ""}, {"to", "\xEF\xBF\xBD x more "}, {"date", "cut"}}));
    EXPECT_EQ(RFC822::headers(" lead: 1\n"), (RFC822::HeaderList{{"lead", "1"}}));
    // Names are lower-cased as any text is, not only their ASCII letters
    // (U+212A KELVIN SIGN lower-cases to "k").
    EXPECT_EQ(RFC822::headers("\xC3\x84rger: x\nX-\xE2\x84\xAA" "ey: y\n"),
              (RFC822::HeaderList{{"\xC3\xA4rger", "x"}, {"x-key", "y"}}));
    EXPECT_EQ(RFC822::first("to", RFC822::headers("To: a\nTo: b\n")), std::optional<std::string>("a"));
    EXPECT_FALSE(RFC822::first("cc", list));
}

TEST(RFC822, Addresses) {
    using V = std::vector<std::string>;
    EXPECT_EQ(RFC822::addresses("\"Doe, Jane\" <jane@example.com>, bob@example.com"),
              (V{"jane@example.com", "bob@example.com"}));
    EXPECT_EQ(RFC822::addresses("<>"), (V{""}));
    EXPECT_EQ(RFC822::addresses("a@example.com,"), (V{"a@example.com"}));
    EXPECT_EQ(RFC822::addresses("\"a <b>\" c@x (Comment)"), (V{"b"}));
    EXPECT_EQ(RFC822::addresses("Group: a@x, b@x;"), (V{"Group: a@x", "b@x;"}));
    EXPECT_TRUE(RFC822::addresses(std::nullopt).empty());
    EXPECT_TRUE(RFC822::addresses("").empty());
}

// Each value: what we give, and what Python's email package makes of it.
std::vector<std::string> pythonLines(const std::string& script, const std::vector<std::string>& values) {
    std::string input;
    for (const auto& v : values) input += v + "\n";
    const auto result = test::runProcess({test::python3(), "-c", script}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = result.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(result.out.substr(start, nl - start));
    return lines;
}

TEST(RFC822, DatesAgreeWithPythonEmailUtils) {
    ORVO_REQUIRE_PEER(test::commandExists(test::python3()), "python3 missing");
    // RFC 5322 appendix A dates, and the forms with a comment, no weekday,
    // no seconds and a one-digit day.
    const std::vector<std::string> values{
        "Fri, 21 Nov 1997 09:55:06 -0600",  "Tue, 1 Jul 2003 10:52:37 +0200",
        "Thu, 13 Feb 1969 23:32:54 -0330",  "Tue, 4 Jun 2024 23:30:00 -0200 (PDT)",
        "4 Jun 2024 10:00:00 +0000",        "Tue, 4 Jun 2024 10:00 +0000",
        "Mon, 31 Dec 2018 23:59:59 +1400",
    };
    const auto expected = pythonLines(
        "import sys,email.utils,datetime\n"
        "for l in sys.stdin.read().splitlines():\n"
        " d=email.utils.parsedate_to_datetime(l).astimezone(datetime.timezone.utc)\n"
        " print(d.strftime('%Y-%m-%dT%H:%M:%SZ'))\n",
        values);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(RFC822::date(values[i]), std::optional<std::string>(expected[i])) << values[i];
    EXPECT_EQ(RFC822::date("Tue, 4 Jun 2024 23:30:00 -0200 (PDT)"), std::optional<std::string>("2024-06-05T01:30:00Z"));
    for (const char* bad : {"4 Jun 2024 10:00 +0000", "yesterday", "", "Tue, 4 Jun 2024 10:00:00"})
        EXPECT_FALSE(RFC822::date(bad)) << bad;
    EXPECT_FALSE(RFC822::date(std::nullopt));
}

TEST(RFC822, EncodedWordsAgreeWithPythonEmailHeader) {
    ORVO_REQUIRE_PEER(test::commandExists(test::python3()), "python3 missing");
    // The examples of RFC 2047 section 8 and a few more.
    const std::vector<std::string> values{
        "=?ISO-8859-1?Q?a?=",
        "=?ISO-8859-1?Q?a?= b",
        "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=",
        "=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=",
        "=?ISO-8859-1?Q?a_b?=",
        "=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=",
        "=?UTF-8?Q?Hello?= =?UTF-8?Q?_world?=",
        "=?iso-8859-1?Q?caf=E9?=",
        "=?UTF-8?B?w6ljbGFpcg==?= et =?utf-8?b?Y2Fmw6k=?=",
        "Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus Berlin",
    };
    const auto expected = pythonLines(
        "import sys\nfrom email.header import decode_header, make_header\n"
        "for l in sys.stdin.read().splitlines():\n print(str(make_header(decode_header(l))))\n",
        values);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Python joins a decoded word and following plain text with one space
        // it restores; both keep the text the same.
        EXPECT_EQ(RFC822::decodeWords(values[i]), expected[i]) << values[i];
    }
    EXPECT_EQ(RFC822::decodeWords("=?UTF-8?Q?a=ZZ?="), "a=ZZ");
    EXPECT_EQ(RFC822::decodeWords("=?UTF-8?B?***?="), "=?UTF-8?B?***?=");
    EXPECT_EQ(RFC822::decodeWords("=?UTF-8?Q?=FF?="), "=?UTF-8?Q?=FF?=");
    EXPECT_EQ(RFC822::decodeWords("plain text"), "plain text");
}

}  // namespace
}  // namespace orvo
