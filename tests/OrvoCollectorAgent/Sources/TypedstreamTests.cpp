#include "OrvoCollectorAgent/Sources/Typedstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

// Blobs written byte by byte, the way the archiver lays them out.
struct Blob {
    Bytes bytes;

    Blob& raw(std::initializer_list<int> values) {
        for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Blob& text(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A typedstream integer: one byte, or 0x81 and 16 bits, or 0x82 and 32 bits.
    Blob& integer(std::int64_t n) {
        if ((n >= 0 && n < 0x80) || (n >= -110 && n < 0)) return raw({static_cast<int>(n & 0xFF)});
        if (n >= -32768 && n < 32768) return raw({0x81, static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF)});
        return raw({0x82, static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF), static_cast<int>((n >> 16) & 0xFF),
                    static_cast<int>((n >> 24) & 0xFF)});
    }
    Blob& newString(std::string_view s) { return raw({0x84}).integer(static_cast<std::int64_t>(s.size())).text(s); }
    Blob& header() { return raw({0x04, 0x0B}).text("streamtyped").raw({0x81, 0xE8, 0x03}); }
};

// The usual archive: an attributed string whose string and attribute
// dictionary are read in full. Strings: 0 "@", 1 "NSAttributedString",
// 2 "NSObject", 3 "NSString", 4 "+", 5 "iI", 6 NSDictionary, 7 "i".
// Objects: 0 root, 1 its class, 2 NSObject, 3 the string, 4 NSString class,
// 5 dictionary, 6 its class.
Blob attributed(std::string_view text, std::string_view rootClass = "NSAttributedString") {
    Blob b;
    b.header().newString("@");
    b.raw({0x84}).raw({0x84}).newString(rootClass).integer(0).raw({0x84}).newString("NSObject").integer(0).raw({0x85});
    b.raw({0x92});                                                          // "@"
    b.raw({0x84}).raw({0x84}).newString("NSString").integer(1).raw({0x94});  // superclass: NSObject
    b.newString("+").integer(static_cast<std::int64_t>(text.size())).text(text).raw({0x86});
    b.newString("iI").integer(1).integer(static_cast<std::int64_t>(text.size()));
    b.raw({0x92}).raw({0x84}).raw({0x84}).newString("NSDictionary").integer(0).raw({0x94});
    b.newString("i").integer(0).raw({0x86});
    b.raw({0x86});
    return b;
}

TEST(Typedstream, HeaderIsRequired) {
    EXPECT_FALSE(Typedstream::hasHeader(Bytes{0x04, 0x0B}));
    EXPECT_FALSE(Typedstream::decode(Blob().raw({0x04, 0x0B}).text("streamtypex").text("NSString+\x03" "abc").bytes));
    EXPECT_FALSE(Typedstream::decode(Bytes{}));
    EXPECT_TRUE(Typedstream::hasHeader(Blob().header().bytes));
}

TEST(Typedstream, AttributedStringReadStructurally) {
    const auto decoded = Typedstream::decode(attributed("Hello \xC3\xA9").bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, "Hello \xC3\xA9");
    EXPECT_EQ(decoded->decoder, "nsunarchiver");
    EXPECT_EQ(Typedstream::decode(attributed("x", "NSMutableAttributedString").bytes)->decoder, "nsunarchiver");
    EXPECT_EQ(Typedstream::decode(attributed("").bytes), (Typedstream::Decoded{"", "nsunarchiver"}));
}

TEST(Typedstream, PlainStringRoot) {
    Blob b;
    b.header().newString("@").raw({0x84, 0x84}).newString("NSMutableString").integer(1).raw({0x84});
    b.newString("NSString").integer(1).raw({0x84}).newString("NSObject").integer(0).raw({0x85});
    b.newString("+").integer(3).text("abc").raw({0x86});
    EXPECT_EQ(Typedstream::unarchive(b.bytes), std::optional<std::string>("abc"));
}

TEST(Typedstream, LongRunLengths) {
    const std::string text(300, 'a');
    const auto decoded = Typedstream::decode(attributed(text).bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, text);
    // 0x81 0x2C 0x01 is 300 in the byte scan as well.
    Blob run;
    run.header().text("NSString").raw({0x01, 0x2B, 0x81, 0x2C, 0x01}).text(text);
    EXPECT_EQ(Typedstream::runText(run.bytes), text);
    Blob run32;
    run32.header().text("NSString").raw({0x2B, 0x82, 0x03, 0x00, 0x00, 0x00}).text("xyz");
    EXPECT_EQ(Typedstream::runText(run32.bytes), std::optional<std::string>("xyz"));
}

TEST(Typedstream, ClassNamesScan) {
    EXPECT_EQ(Typedstream::classNames(attributed("x").bytes),
              (std::set<std::string>{"NSAttributedString", "NSObject", "NSString", "NSDictionary"}));
    // One-letter and lower-case names are not names; neither is a run past the end.
    Blob b;
    b.header().raw({0x84, 0x01}).text("A").raw({0x84, 0x03}).text("abc").raw({0x84, 0x7F}).text("Zzz");
    EXPECT_FALSE(Typedstream::classNames(b.bytes));
}

TEST(Typedstream, AClassOutsideTheAllowedSetGoesToTheByteScan) {
    Blob b = attributed("Secret");
    // Rename the dictionary's class to a private one of the same length.
    const std::string from = "NSDictionary", to = "IMPrivAttrib";
    auto it = std::search(b.bytes.begin(), b.bytes.end(), from.begin(), from.end());
    ASSERT_NE(it, b.bytes.end());
    std::copy(to.begin(), to.end(), it);
    const auto decoded = Typedstream::decode(b.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->decoder, "typedstream_run");
    EXPECT_EQ(decoded->text, "Secret");
}

TEST(Typedstream, NoNamesGoesStraightToTheByteScan) {
    Blob b;
    b.header().raw({0x10}).text("NSString").raw({0x01, 0x94, 0x2B, 0x02}).text("ok");
    EXPECT_FALSE(Typedstream::classNames(b.bytes));
    EXPECT_EQ(Typedstream::decode(b.bytes), (Typedstream::Decoded{"ok", "typedstream_run"}));
}

TEST(Typedstream, ByteScanEdges) {
    struct Edge {
        const char* name;
        Blob blob;
        std::optional<std::string> text;
    };
    std::vector<Edge> rows;
    rows.push_back({"first NSString wins", Blob().header().text("NSString+\x01" "aNSString+\x01" "b"), "a"});
    rows.push_back({"plus 16 bytes later is not found",
                    Blob().header().text("NSString").text(std::string(16, '.')).text("+\x01" "a"), std::nullopt});
    rows.push_back({"plus 15 bytes later is found",
                    Blob().header().text("NSString").text(std::string(15, '.')).text("+\x01" "a"), "a"});
    rows.push_back({"declared length past the end", Blob().header().text("NSString+\x05" "abc"), std::nullopt});
    rows.push_back({"16-bit length cut off", Blob().header().text("NSString+").raw({0x81, 0x05}), std::nullopt});
    rows.push_back({"32-bit length cut off", Blob().header().text("NSString+").raw({0x82, 0x05, 0, 0}), std::nullopt});
    rows.push_back({"nothing after the plus", Blob().header().text("NSString+"), std::nullopt});
    rows.push_back({"invalid UTF-8", Blob().header().text("NSString+").raw({0x02, 0xC3, 0x28}), std::nullopt});
    rows.push_back({"no NSString", Blob().header().text("NSData+\x01" "a"), std::nullopt});
    for (const Edge& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Typedstream::runText(row.blob.bytes), row.text);
    }
}

TEST(Typedstream, MalformedArchivesFallBackWithoutReadingPastTheEnd) {
    const Bytes good = attributed("Hello").bytes;
    // Every truncation: the structured read refuses it, the scan may still find the run.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(Typedstream::unarchive(cut)) << n;
        const auto decoded = Typedstream::decode(cut);
        if (decoded) {
            EXPECT_EQ(decoded->decoder, "typedstream_run");
        }
    }
    // An over-long string length in the structured form.
    Blob longRun;
    longRun.header().newString("@").raw({0x84, 0x84}).newString("NSString").integer(1).raw({0x85});
    longRun.newString("+").raw({0x82, 0xFF, 0xFF, 0xFF, 0x7F}).text("abc").raw({0x86});
    EXPECT_FALSE(Typedstream::unarchive(longRun.bytes));
    // A reference to an object that was never introduced.
    Blob badRef;
    badRef.header().newString("@").raw({0xA0});
    EXPECT_FALSE(Typedstream::unarchive(badRef.bytes));
    // A root that is not an object.
    Blob notObject;
    notObject.header().newString("i").integer(5);
    EXPECT_FALSE(Typedstream::unarchive(notObject.bytes));
    // A root of another allowed class gives no text.
    Blob number;
    number.header().newString("@").raw({0x84, 0x84}).newString("NSNumber").integer(0).raw({0x85});
    number.newString("i").integer(7).raw({0x86});
    EXPECT_FALSE(Typedstream::unarchive(number.bytes));
    EXPECT_FALSE(Typedstream::decode(number.bytes));
}

TEST(Typedstream, DeepNestingAndHugeArraysAreRefused) {
    Blob deep;
    deep.header().newString("@");
    for (int i = 0; i < 5000; ++i) {
        deep.raw({0x84});
        if (i == 0) deep.raw({0x84}).newString("NSArray").integer(0).raw({0x85});
        else deep.raw({0x93});  // the NSArray class
        deep.raw({0x92});       // "@": the first member is another array
    }
    EXPECT_FALSE(Typedstream::unarchive(deep.bytes));

    Blob array;
    array.header().newString("@").raw({0x84, 0x84}).newString("NSData").integer(0).raw({0x85});
    array.newString("[999999999v]").raw({0x86});
    EXPECT_FALSE(Typedstream::unarchive(array.bytes));

    // A long encoding named again and again costs its length every time.
    Blob repeated;
    repeated.header().newString("@").raw({0x84, 0x84}).newString("NSString").integer(1).raw({0x85});
    repeated.newString("+").integer(2).text("ok");
    repeated.newString("{" + std::string(998, 'a') + "}");  // string 3, an empty struct
    for (int i = 0; i < 100000; ++i) repeated.raw({0x95});
    repeated.raw({0x86});
    EXPECT_FALSE(Typedstream::unarchive(repeated.bytes));

    Blob chars;
    chars.header().newString("@").raw({0x84, 0x84}).newString("NSData").integer(0).raw({0x85});
    chars.newString("[4c]").text("ab").raw({0x86});
    EXPECT_FALSE(Typedstream::unarchive(chars.bytes));
}

TEST(Typedstream, TypesOfEveryForm) {
    // A string whose archive carries values of each form before its run: all
    // are read and skipped, and the first value decides the text.
    Blob b;
    b.header().newString("@").raw({0x84, 0x84}).newString("NSAttributedString").integer(0).raw({0x85});
    b.newString("@").raw({0x84, 0x84}).newString("NSString").integer(1).raw({0x85});
    b.newString("+").integer(2).text("hi").raw({0x86});
    b.newString("cCsSiIlLqQ").integer(-1).integer(200).integer(-300).integer(300).integer(70000).integer(-70000);
    b.integer(1).integer(2).raw({0x87, 1, 0, 0, 0, 0, 0, 0, 0}).integer(3);
    b.newString("fd").raw({0x83, 0, 0, 0x80, 0x3F}).raw({0x83, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    b.newString("fd").integer(2).integer(3);
    b.newString("[3c]").text("xyz");
    b.newString("{_NSRange=QQ}").integer(0).integer(2);
    b.newString(":*#").newString("selector").raw({0x85}).raw({0x85});
    b.raw({0x86});
    EXPECT_EQ(Typedstream::unarchive(b.bytes), std::optional<std::string>("hi"));
}

}  // namespace
}  // namespace orvo
