// File names as locators write them, one to one: a byte that is not part of
// valid UTF-8 is "%XX"; a "%" is "%25" where it would be read as an escape
// (files) or always (a mail store's names); decoding gives the bytes back.
#include "OrvoCollectorKit/Walk/FileName.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {
namespace {

struct Row {
    std::string bytes;
    std::string file;  // Percent::beforeHexDigits
    std::string mail;  // Percent::always
};

TEST(FileName, LocatorTextIsOneToOneUnderEitherPercentRule) {
    const std::vector<Row> rows{
        {"report.pdf", "report.pdf", "report.pdf"},
        {"50% off.pdf", "50% off.pdf", "50%25 off.pdf"},
        {"caf\xc3\xa9 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xf0\x9f\x93\x81"},
        // Names that differ only in a byte that is not UTF-8.
        {"bad\xff.txt", "bad%FF.txt", "bad%FF.txt"},
        {"bad\xfe.txt", "bad%FE.txt", "bad%FE.txt"},
        {"bad\xef\xbf\xbd.txt", "bad\xef\xbf\xbd.txt", "bad\xef\xbf\xbd.txt"},
        // Valid UTF-8 spelled like an escape.
        {"bad%FF.txt", "bad%25FF.txt", "bad%25FF.txt"},
        {"100%41", "100%2541", "100%2541"},
        {"%ab", "%25ab", "%25ab"},
        {"%25", "%2525", "%2525"},
        // A "%" that no escape starts with.
        {"%", "%", "%25"},
        {"5%", "5%", "5%25"},
        {"%4", "%4", "%254"},
        {"%4g", "%4g", "%254g"},
        {"%%41", "%%2541", "%25%2541"},
        {"a%4\xff", "a%4%FF", "a%254%FF"},
        {"a%\xff", "a%%FF", "a%25%FF"},
        {"cut \xe2\x82", "cut %E2%82", "cut %E2%82"},
        {"surrogate \xed\xa0\x80", "surrogate %ED%A0%80", "surrogate %ED%A0%80"},
        {"overlong \xc0\xaf", "overlong %C0%AF", "overlong %C0%AF"},
        {"/home/a/dir\xff/x%41", "/home/a/dir%FF/x%2541", "/home/a/dir%FF/x%2541"},
    };
    std::set<std::string> files;
    std::set<std::string> mails;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes);
        const std::string file = FileName::locatorText(r.bytes);
        const std::string mail = FileName::locatorText(r.bytes, FileName::Percent::always);
        EXPECT_EQ(file, r.file);
        EXPECT_EQ(mail, r.mail);
        EXPECT_TRUE(UTF8::isValid(file));
        EXPECT_TRUE(UTF8::isValid(mail));
        EXPECT_EQ(FileName::decodeLocator(file), r.bytes);
        EXPECT_EQ(FileName::decodeLocator(mail), r.bytes);
        EXPECT_TRUE(files.insert(file).second) << "shared: " << file;
        EXPECT_TRUE(mails.insert(mail).second) << "shared: " << mail;
    }
}

// Any bytes at all, drawn from "%", hexadecimal digits, "/" and bytes that
// start or end UTF-8 sequences: decoding the locator gives them back.
TEST(FileName, EveryLocatorDecodesToItsBytes) {
    const std::string alphabet = std::string("%%%0aAfFg/\x80\xbf\xc3\xe2\xed\xf0\xf4\xff", 19);
    std::mt19937 random(7);
    for (int n = 0; n < 20000; ++n) {
        std::string bytes;
        const std::size_t length = random() % 9;
        for (std::size_t i = 0; i < length; ++i) bytes += alphabet[random() % alphabet.size()];
        SCOPED_TRACE(FileName::hex(bytes));
        for (const auto rule : {FileName::Percent::beforeHexDigits, FileName::Percent::always}) {
            const std::string locator = FileName::locatorText(bytes, rule);
            ASSERT_TRUE(UTF8::isValid(locator));
            ASSERT_EQ(FileName::decodeLocator(locator), bytes);
        }
    }
}

TEST(FileName, APersonReadsALocatorAsTheNameIsShown) {
    EXPECT_EQ(FileName::displayLocator("/home/a/bad%FF.txt"), "/home/a/bad\xef\xbf\xbd.txt");
    EXPECT_EQ(FileName::displayLocator("/home/a/100%2541 50% off"), "/home/a/100%41 50% off");
    EXPECT_EQ(FileName::hex("bad\xff"), "626164ff");
}

}  // namespace
}  // namespace orvo
