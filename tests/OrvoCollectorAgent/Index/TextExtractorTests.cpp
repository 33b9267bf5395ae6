/*
 * Exercises TextExtractor end to end: choosing a format from a file name or MIME type, reading
 * plain text under size caps with a Latin-1 fallback, refusing binary content, stripping HTML, and
 * pulling text from PDFs, word-processor files, Office ZIP containers and images through an
 * OCRAdapter. A shared fixture folder is filled once by a Python script before the suite runs, and
 * each test also gets its own TempDir for files it writes. PDF and document results are compared
 * word by word against pdftotext and pandoc output, so layout whitespace does not matter. Size
 * caps are checked against the extractor's own constants rather than fixed numbers.
 */
#include "OrvoCollectorAgent/Index/TextExtractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "OrvoCollectorAgent/Index/OCRAdapter.h"
#include "OrvoCollectorKit/Wire/UTF8.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using TextExtractor::Format;

// Splits on any whitespace, so comparisons ignore how each tool lays out line breaks and spacing.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class TextExtractorTest : public ::testing::Test {
protected:
    // Runs the fixture generator once for the whole suite; a non-zero exit fails setup and prints
    // the script's stderr, and at() resolves names inside the shared folder.
    static void SetUpTestSuite() {
        fixtures = std::make_unique<test::TempDir>();
        auto r = test::runProcess({"/usr/bin/python3", (test::sourceDir() / "tests/fixtures/extraction/make_fixtures.py").string(),
                                   fixtures->path().string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() { fixtures.reset(); }
    static std::string at(const std::string& name) { return (fixtures->path() / name).string(); }
    static inline std::unique_ptr<test::TempDir> fixtures;

    test::TempDir dir;
};

TEST_F(TextExtractorTest, FormatByNameThenMIMEType) {
    struct Case {
        std::string name;
        std::optional<std::string> mime;
        Format format;
    };
    // The name's extension wins over the MIME type (readme.txt with application/pdf is plain),
    // both are matched without regard to case, only the last extension counts (a.b.PDF), and a
    // name that is nothing but an extension (.txt) gets none.
    const std::vector<Case> cases = {
        {"notes.MD", std::nullopt, Format::plain},
        {"data", std::string("text/csv"), Format::plain},
        {"page", std::string("Text/HTML"), Format::html},
        {"blob.bin", std::string("application/octet-stream"), Format::none},
        {"readme.txt", std::string("application/pdf"), Format::plain},
        {"x.Htm", std::nullopt, Format::html},
        {"a.b.PDF", std::nullopt, Format::pdf},
        {"letter.docx", std::nullopt, Format::attributed},
        {"sheet.xlsx", std::nullopt, Format::xlsx},
        {"deck.pptx", std::nullopt, Format::pptx},
        {"photo.HEIC", std::nullopt, Format::image},
        {"mail", std::string("message/rfc822"), Format::plain},
        {"scan", std::string("image/png"), Format::image},
        {"j", std::string("application/json"), Format::plain},
        {"noext", std::nullopt, Format::none},
        {".txt", std::nullopt, Format::none},
    };
    for (const Case& c : cases) EXPECT_EQ(TextExtractor::format(c.name, c.mime), c.format) << c.name;
    // Digit runs compare by numeric value, so slide2 sorts before slide10 and leading zeros make
    // no difference.
    EXPECT_LT(TextExtractor::compareNumeric("slide2.xml", "slide10.xml"), 0);
    EXPECT_GT(TextExtractor::compareNumeric("slide10.xml", "slide9.xml"), 0);
    EXPECT_EQ(TextExtractor::compareNumeric("a01", "a1"), 0);
}

TEST_F(TextExtractorTest, PlainTextIsTrimmedCutAndDecoded) {
    test::writeFile(dir / "a.txt", "  \n\thello world \n\n");
    // Leading and trailing spaces, tabs and newlines are all removed.
    EXPECT_EQ(TextExtractor::extract((dir / "a.txt").string(), std::nullopt, std::nullopt, nullptr), "hello world");
    test::writeFile(dir / "latin.txt", "caf\xE9");
    // A lone E9 byte is not valid UTF-8, so the file is read as Latin-1 and the byte becomes the
    // two-byte é.
    EXPECT_EQ(TextExtractor::readPlain((dir / "latin.txt").string()), "caf\xC3\xA9");
    test::writeFile(dir / "empty.txt", "");
    // Empty files, missing paths, folders and symlinks all give nothing.
    EXPECT_FALSE(TextExtractor::readPlain((dir / "empty.txt").string()));
    EXPECT_FALSE(TextExtractor::readPlain((dir / "missing.txt").string()));
    EXPECT_FALSE(TextExtractor::readPlain(dir.path().string()));  // a folder
    fs::create_symlink(dir / "a.txt", dir / "link.txt");
    EXPECT_FALSE(TextExtractor::readPlain((dir / "link.txt").string()));

    // 5 MiB of text whose 4 MiB mark falls inside a two-byte character.
    std::string five = "x";
    // The leading x puts every é lead byte at an odd offset, so the byte just before an even cut
    // point is a lead byte; dropping that half character leaves maxTextBytes - 1 bytes of whole
    // characters.
    five.reserve(5 << 20);
    while (five.size() < (5u << 20)) five += "\xC3\xA9";
    test::writeFile(dir / "five.txt", five);
    const auto text = TextExtractor::extract((dir / "five.txt").string(), std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), TextExtractor::maxTextBytes - 1);
    EXPECT_TRUE(UTF8::isValid(*text));
    EXPECT_EQ(*text, five.substr(0, TextExtractor::maxTextBytes - 1));

    // 40 MiB of UTF-8 whose 32 MiB cut falls inside a character stays UTF-8.
    std::string forty(40 << 20, 'a');
    // The lead byte sits at maxPlainBytes - 1 and its continuation at maxPlainBytes, so reading
    // maxPlainBytes bytes splits the character and readPlain backs off to maxPlainBytes - 1.
    forty[TextExtractor::maxPlainBytes - 1] = '\xC3';
    forty[TextExtractor::maxPlainBytes] = '\xA9';
    test::writeFile(dir / "forty.txt", forty);
    const auto cut = TextExtractor::readPlain((dir / "forty.txt").string());
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), TextExtractor::maxPlainBytes - 1);
    // The cut text is still longer than maxTextBytes and plain ASCII near that point, so limitText
    // keeps exactly maxTextBytes bytes.
    EXPECT_EQ(TextExtractor::limitText(*cut).size(), TextExtractor::maxTextBytes);

    // A file longer than its recorded size (the kernel's own files report 0)
    // is still read to its end.
    const auto status = TextExtractor::readPlain("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    EXPECT_TRUE(status->find("\nPid:") != std::string::npos);
}

// Bytes of no text encoding: a fixed pseudo-random run (never valid UTF-8 at this length).
std::string noise(std::size_t size, std::uint32_t seed) {
    // Takes the high byte of each step of a 32-bit linear congruential sequence; a fixed seed
    // gives the same bytes on every run.
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Maps each byte to the code point of the same value, which is the decoding expected for bytes
// that are not valid UTF-8.
std::string fromLatin1(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) UTF8::append(out, static_cast<unsigned char>(c));
    return out;
}

// Files chosen as text by their name whose bytes are not text give nothing
// (the item is then indexed by its name); text in UTF-8, Latin-1 or with a
// UTF-16 byte-order mark is read as before, a stray NUL or a few damaged
// bytes included.
TEST_F(TextExtractorTest, ContentThatIsNotTextGivesNothing) {
    using namespace std::string_literals;
    std::string log;
    while (log.size() < 4096) log += "\x1B[1mna\xEFve\x1B[0m r\xE9sum\xE9 \x93quoted\x94\t\f\r\n"s;
    log += "end";
    const struct {
        std::string name;
        std::string bytes;
        bool text;  // read as before, else nothing
    } cases[] = {
        {"utf8.txt", "caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9", true},
        {"latin1.txt", "caf\xE9 cr\xE8me", true},
        {"cp1252.txt", "\x93quoted\x94 \x96 dash", true},
        {"utf16le.txt", "\xFF\xFEh\0i\0!\0"s, true},
        {"utf16be.txt", "\xFE\xFF\0h\0i\0!"s, true},
        {"stray-nul.txt", "Quarterly budget for the caf\xE9 \0 review, deadline in March"s, true},
        {"utf8-nul.txt", "one\0two caf\xC3\xA9"s, true},
        {"damaged.txt", "Deposition exhibit list \x01\x02 for the caf\xE9 court filing of the matter, final draft", true},
        {"terminal.log", log, true},
        {"random.txt", noise(4096, 1), false},
        {"random-small.csv", noise(512, 2), false},
        {"random.html", noise(4096, 4), false},
        {"half-noise.txt", "plain words before " + noise(200, 3), false},
        {"zeros.txt", std::string(64, '\0') + "\xFF", false},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / c.name, c.bytes);
        const std::string path = (dir / c.name).string();
        // Even the UTF-16 cases are expected byte by byte as Latin-1, NULs included, since their
        // byte-order marks make them invalid UTF-8.
        const std::string decoded = UTF8::isValid(c.bytes) ? c.bytes : fromLatin1(c.bytes);
        // looksBinary alone decides: extract gives nothing exactly when it reports binary, while
        // readPlain below decodes either way.
        EXPECT_EQ(TextExtractor::looksBinary(c.bytes), !c.text) << c.name;
        EXPECT_EQ(TextExtractor::extract(path, std::nullopt, std::nullopt, nullptr),
                  c.text ? std::optional<std::string>(decoded) : std::nullopt)
            << c.name;
        // The readers of mail, notes and rich text still decode whatever they are given.
        EXPECT_EQ(TextExtractor::readPlain(path), decoded) << c.name;
    }
}

TEST_F(TextExtractorTest, HTMLFilesAreStripped) {
    // The script body holds a <p> that must not leak, tag names differ in case, &amp; must be
    // decoded, and the two block elements should come out on separate lines.
    test::writeFile(dir / "page.html", "<html><script>var x = '<p>';</script><P CLASS=a>One &amp; two</p><div>three</div>");
    EXPECT_EQ(TextExtractor::extract((dir / "page.html").string(), std::nullopt, std::nullopt, nullptr),
              "One & two\nthree");
}

TEST_F(TextExtractorTest, PDFTextMatchesPdftotext) {
    // Both PDFs are also read by pdftotext, which must be installed, and only the sequence of
    // words has to match.
    for (const std::string name : {"report.pdf", "many-pages.pdf"}) {
        const auto text = TextExtractor::extract(at(name), std::nullopt, std::nullopt, nullptr);
        ASSERT_TRUE(text) << name;
        auto r = test::runProcess({"pdftotext", "-enc", "UTF-8", at(name), "-"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(words(*text), words(r.out)) << name;
    }
    EXPECT_NE(TextExtractor::pdfText(at("report.pdf"))->find("Budget approved by the board."), std::string::npos);
    test::writeFile(dir / "broken.pdf", "%PDF-1.4\nnot really");
    // A file with a PDF header but no readable body gives nothing instead of throwing.
    EXPECT_FALSE(TextExtractor::extract((dir / "broken.pdf").string(), std::nullopt, std::nullopt, nullptr));
}

TEST_F(TextExtractorTest, DocumentsFromPandoc) {
    // The Markdown holds emphasis, an accented letter and a double space, so the word check shows
    // markup is gone and the find below shows words of one heading stay space-separated.
    test::writeFile(dir / "in.md", "# Heading One\n\nFirst paragraph with *emphasis* and caf\xC3\xA9.\n\nSecond  paragraph.\n");
    for (const std::string ext : {"docx", "odt", "rtf"}) {
        const std::string out = (dir / ("doc." + ext)).string();
        auto r = test::runProcess({"pandoc", "-s", (dir / "in.md").string(), "-o", out});
        ASSERT_EQ(r.exitCode, 0) << ext << ": " << r.err;
        const auto text = TextExtractor::extract(out, std::nullopt, std::nullopt, nullptr);
        ASSERT_TRUE(text) << ext;
        EXPECT_EQ(words(*text), (std::vector<std::string>{"Heading", "One", "First", "paragraph", "with",
                                                           "emphasis", "and", "caf\xC3\xA9.", "Second",
                                                           "paragraph."}))
            << ext << ": " << *text;
        EXPECT_NE(text->find("Heading One"), std::string::npos) << ext;
    }
    // The rich-text reader cannot read a docx: the ZIP route gives its body,
    // also when the path's own extension differs from the file name's.
    fs::copy_file(dir / "doc.docx", dir / "staged.bin");
    // The format comes from the second argument, the display name, so the .bin path is still read
    // as a docx.
    const auto staged = TextExtractor::extract((dir / "staged.bin").string(), std::string("letter.docx"), std::nullopt, nullptr);
    ASSERT_TRUE(staged);
    EXPECT_NE(staged->find("First paragraph"), std::string::npos);
}

TEST_F(TextExtractorTest, OfficeContainers) {
    const auto deck = TextExtractor::extract(at("deck.pptx"), std::nullopt, std::nullopt, nullptr);
    std::string expected;
    // Eleven slides are expected in numeric order, so Slide10 and Slide11 follow Slide9 rather
    // than Slide1.
    for (int n = 1; n <= 11; ++n) expected += (n > 1 ? "\n" : "") + std::string("Slide") + std::to_string(n);
    EXPECT_EQ(deck, expected);

    EXPECT_EQ(TextExtractor::extract(at("split-runs.docx"), std::nullopt, std::nullopt, nullptr), "Hel lo world");
    // Calling officeText directly with an explicit format shows both shared-string and inline cell
    // text are collected, in that order.
    EXPECT_EQ(TextExtractor::officeText(at("inline.xlsx"), Format::xlsx),
              "shared alpha shared beta\ninline one\ninline two");
    const auto workbook = TextExtractor::extract(at("workbook.xlsx"), std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(workbook);
    EXPECT_EQ(words(*workbook), (std::vector<std::string>{"Customer", "Amount", "Acme", "Corporation", "Second", "sheet", "text"}));
    test::writeFile(dir / "fake.docx", "not a zip");
    // A docx name on bytes that are not a ZIP gives nothing.
    EXPECT_FALSE(TextExtractor::extract((dir / "fake.docx").string(), std::nullopt, std::nullopt, nullptr));
}

TEST_F(TextExtractorTest, BombsAreRefusedWithinTheCaps) {
    // A part above 64 MiB is skipped; the other slide still counts.
    EXPECT_EQ(TextExtractor::extract(at("bomb.pptx"), std::nullopt, std::nullopt, nullptr), "Survivor");
    // Parts under the part limit stop once the archive's budget is spent.
    const auto many = TextExtractor::officeText(at("many-parts.xlsx"), Format::xlsx);
    ASSERT_TRUE(many);
    // Missing marker text is the real check that parts past the archive's budget were never read;
    // the size bound only caps the total.
    EXPECT_EQ(many->find("after the budget"), std::string::npos);
    EXPECT_LE(many->size(), TextExtractor::maxTextBytes + 2 * 61 * 1024 * 1024);
    // Entities are never expanded, internal or external.
    const auto laughs = TextExtractor::extract(at("entity-bomb.docx"), std::nullopt, std::nullopt, nullptr);
    // Either the document yields nothing or its text holds neither the expanded entity nor the
    // external file's content.
    EXPECT_TRUE(!laughs || laughs->find("lollol") == std::string::npos);
    const auto external = TextExtractor::extract(at("external-entity.docx"), std::nullopt, std::nullopt, nullptr);
    EXPECT_TRUE(!external || external->find("root") == std::string::npos);
}

// Returns a fixed answer, or throws when given none, so one test can drive each recogniser
// outcome.
class ScriptedOCR : public OCRAdapter {
public:
    explicit ScriptedOCR(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    std::string recognizeText(const std::string&) const override {
        if (!answer_) throw std::runtime_error("unreadable");
        return *answer_;
    }

private:
    std::optional<std::string> answer_;
};

TEST_F(TextExtractorTest, ImagesGoToTheRecogniser) {
    // The bytes are not a real image; the name alone sends the file to the recogniser, and the
    // scripted one ignores what it is given.
    test::writeFile(dir / "scan.png", "png");
    const std::string p = (dir / "scan.png").string();
    // Without a recogniser an image gives nothing; recognised text is trimmed, whitespace alone
    // gives nothing, and a throwing recogniser gives nothing instead of an exception.
    EXPECT_FALSE(TextExtractor::extract(p, std::nullopt, std::nullopt, nullptr));
    ScriptedOCR reads(std::string("  line one\nline two \n"));
    EXPECT_EQ(TextExtractor::extract(p, std::nullopt, std::nullopt, &reads), "line one\nline two");
    ScriptedOCR blank(std::string(" \n "));
    EXPECT_FALSE(TextExtractor::extract(p, std::nullopt, std::nullopt, &blank));
    ScriptedOCR fails(std::nullopt);
    EXPECT_FALSE(TextExtractor::extract(p, std::nullopt, std::nullopt, &fails));
}

}  // namespace
}  // namespace orvo
