/*
 * Turns a file into trimmed, size-capped plain text. `format` picks an extractor from the file
 * name's extension, else from its MIME type, and `extractWith` dispatches to a plain or HTML read,
 * a caller-given PDF reader, RTF or ODT import, the XML parts of xlsx, pptx and docx archives, or
 * OCR. Plain reads go through `readPlainBytes`, which caps the bytes and keeps UTF-8 whole, then
 * decode as UTF-8 or byte-per-character Latin-1. Archive parts come through `readMember`, which
 * charges every inflated byte to a budget shared by all parts of one archive. Every path ends in
 * `trimmedText` and `limitText`, so a result that is all blank becomes nothing.
 */
#include "OrvoCollectorAgent/Index/TextExtractor.h"

#include "OrvoCollectorKit/Formats/HandedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "OrvoCollectorAgent/Index/HTMLText.h"
#include "OrvoCollectorAgent/Index/OCRAdapter.h"
#include "OrvoCollectorAgent/Index/ODTText.h"
#include "OrvoCollectorAgent/Index/RTFText.h"
#include "OrvoCollectorAgent/Index/XMLText.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::TextExtractor {

namespace {

// Only A to Z are folded; every other byte passes unchanged, including the bytes of UTF-8
// sequences, which is enough for extension and MIME comparisons.
std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Everything after the last slash, or the whole path when there is none; a path ending in a slash
// gives an empty name.
std::string lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text after the last dot of the last component; none for a name without
// a dot or one that only begins with one.
std::string extensionOf(std::string_view path) {
    const std::string name = lastComponent(path);
    const std::size_t dot = name.rfind('.');
    // Examples: "a/Report.PDF" gives "pdf", "x.tar.gz" gives "gz", while ".profile" (dot at 0) and
    // "name." (nothing after the dot) give none.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return lowerASCII(std::string_view(name).substr(dot + 1));
}

std::optional<Format> formatOfExtension(const std::string& ext) {
    struct Row {
        Format format;
        std::vector<std::string_view> extensions;
    };
    // Each extension appears in only one row, so the first match is the only match; as a
    // function-local static, the table is built once, on first use.
    static const std::vector<Row> table = {
        {Format::plain, {"txt", "text", "md", "csv", "tsv", "json", "xml", "eml", "vcf", "ics", "log", "rfc822"}},
        {Format::html, {"html", "htm"}},
        {Format::pdf, {"pdf"}},
        {Format::attributed, {"rtf", "rtfd", "doc", "odt", "wordml", "docx"}},
        {Format::xlsx, {"xlsx"}},
        {Format::pptx, {"pptx"}},
        {Format::image, {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "gif", "bmp", "webp"}},
    };
    // An empty extension matches nothing, so `format` falls through to the MIME type.
    if (ext.empty()) return std::nullopt;
    for (const Row& row : table)
        for (std::string_view e : row.extensions)
            if (e == ext) return row.format;
    return std::nullopt;
}

bool isTrimmable(char32_t c) {
    // Takes code points, not bytes: `trimmedText` decodes each character before asking, so
    // multi-byte white space is trimmed as well.
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space and line breaks from both ends.
std::string trimmedText(const std::string& text) {
    std::size_t a = 0;
    while (a < text.size()) {
        std::size_t next = a;
        // `UTF8::next` decodes one character at `a` and moves `next` past it; the front stops at
        // the first character that is not white space.
        if (!isTrimmable(UTF8::next(text, next))) break;
        a = next;
    }
    std::size_t b = text.size();
    while (b > a) {
        std::size_t start = b - 1;
        while (start > a && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        const char32_t c = UTF8::next(text, probe);
        // When decoding from that lead byte does not end exactly at `b`, the tail is not one
        // well-formed character, and it is kept rather than trimmed.
        if (probe != b || !isTrimmable(c)) break;
        b = start;
    }
    return text.substr(a, b - a);
}

std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each byte is appended as the code point of its own value (ISO Latin-1), so bytes from 0x80
    // up take two bytes in the output and the reserve is only a lower bound.
    for (unsigned char c : bytes) UTF8::append(out, c);
    return out;
}

// Closes the descriptor on every return from `readPlainBytes`, error returns included; a negative
// fd is left alone.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a regular file for reading (never a link, a FIFO or a device); `st` gets its status.
int openRegular(const std::string& path, struct stat& st) {
    // `O_NONBLOCK` is passed to the open itself; the fstat check below then refuses anything that
    // is not a regular file and closes what was opened.
    const int fd = HandedFile::openForReading(path, O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Thrown from the extraction callback in `readMember` to stop inflating once a member passes its
// cap; `readMember` catches it, so it goes no further.
struct BudgetSpent {};

// Turns an empty extraction into no text, so callers treat an empty result and a failure alike.
std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// Digit runs compare by value: leading zeros are skipped (one digit is kept), a shorter run is
// smaller, and runs of equal length compare digit by digit. Example: "slide2" against "slide10"
// reaches the runs "2" and "10", of lengths 1 and 2, and gives -1; "s07" and "s7" compare equal.
// Other bytes compare as unsigned values, and when one string is a prefix of the other, the
// shorter one sorts first.
int compareNumeric(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::size_t la = ie - is, lb = je - js;
            if (la != lb) return la < lb ? -1 : 1;
            const int c = a.substr(is, la).compare(b.substr(js, lb));
            if (c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i == a.size() && j == b.size()) return 0;
    return i == a.size() ? -1 : 1;
}

// The extension wins over the MIME type, which is asked only when the name has no known extension.
// Example: "notes" with "TEXT/HTML" lowers to "text/html" and gives html, while "notes.pdf" with
// the same type gives pdf.
Format format(std::string_view fileName, const std::optional<std::string>& mime) {
    if (const auto f = formatOfExtension(extensionOf(fileName))) return *f;
    if (!mime) return Format::none;
    const std::string m = lowerASCII(*mime);
    // Checked before the "text/" prefix, which would otherwise take HTML as plain text.
    if (m == "text/html") return Format::html;
    if (m.starts_with("text/") || m == "application/json") return Format::plain;
    if (m == "message/rfc822") return Format::plain;
    if (m == "application/pdf") return Format::pdf;
    if (m.starts_with("image/")) return Format::image;
    return Format::none;
}

// Walks whole characters and keeps the longest prefix of at most maxTextBytes bytes, so a
// character that straddles the limit is dropped entirely. Example: a three-byte character at bytes
// 4194302 to 4194304 ends past the limit, leaving 4194302 bytes.
std::string limitText(std::string text) {
    if (text.size() <= maxTextBytes) return text;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        UTF8::next(text, next);
        if (next > maxTextBytes) break;
        i = next;
    }
    text.resize(i);
    return text;
}

namespace {

// The bytes readPlain decodes: at most 32 MiB, a cut backed off to a character boundary.
std::optional<std::string> readPlainBytes(const std::string& path) {
    struct stat st {};
    const int fd = openRegular(path, st);
    if (fd < 0) return std::nullopt;
    FileCloser closer{fd};
    // One byte more than the limit tells whether the file goes on. The buffer
    // starts at the file's size (a walk reads thousands of small files, each
    // of which must not cost a zero-filled buffer of the whole limit) and
    // grows when the file turns out longer.
    const std::size_t limit = maxPlainBytes + 1;
    // The size plus one lets a file of exactly its stated size reach end of file within the first
    // buffer; a negative size starts the buffer at the full limit.
    std::size_t initial = limit;
    if (st.st_size >= 0) initial = std::min(limit, static_cast<std::size_t>(st.st_size) + 1);
    std::string bytes;
    bytes.resize(initial);
    std::size_t got = 0;
    while (got < limit) {
        // The buffer doubles, to at least 4096 bytes and never past `limit`, when the file turns
        // out longer than fstat said.
        if (got == bytes.size()) bytes.resize(std::min(limit, std::max<std::size_t>(bytes.size() * 2, 4096)));
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A read interrupted by a signal is retried; any other error gives no text at all, not
            // a partial read.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // An empty file gives nothing.
    if (got == 0) return std::nullopt;
    // Only a file longer than maxPlainBytes is cut; a file of exactly that size is read whole.
    const bool cut = got > maxPlainBytes;
    bytes.resize(std::min(got, maxPlainBytes));
    if (cut) {
        // Back off a sequence the cut split, so a long UTF-8 file stays UTF-8.
        std::size_t start = bytes.size();
        // Looks at most three bytes back for a lead byte, and cuts there when
        // `UTF8::sequenceLength` gives zero for the bytes left. Example: when a three-byte
        // character starts at kept index 33554430, only two of its bytes are kept, so the cut
        // moves back to 33554430. An ASCII byte ends the search without cutting.
        for (int k = 0; k < 3 && start > 0; ++k) {
            --start;
            const unsigned char c = static_cast<unsigned char>(bytes[start]);
            if ((c & 0xC0) != 0x80) {
                if (c >= 0xC0 && UTF8::sequenceLength(reinterpret_cast<const unsigned char*>(bytes.data()) + start,
                                                      bytes.size() - start) == 0)
                    bytes.resize(start);
                break;
            }
        }
    }
    return bytes;
}

}  // namespace

bool looksBinary(std::string_view bytes) {
    // A UTF-16 byte-order mark, in either byte order, marks the content as text at once, even
    // though UTF-16 holds many NUL bytes.
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) return false;
    }
    std::size_t controls = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        controls += (c <= 0x06 || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F) || c == 0x7F) ? 1 : 0;
    }
    // More than one control byte in 32: 1000 bytes with 32 controls (32 × 32 = 1024 > 1000) are
    // binary unless they are valid UTF-8, while with 31 (992) they are text. Empty input is never
    // binary.
    return controls * 32 > bytes.size() && !UTF8::isValid(bytes);
}

std::optional<std::string> readPlain(const std::string& path) {
    std::optional<std::string> bytes = readPlainBytes(path);
    if (!bytes) return std::nullopt;
    // Valid UTF-8 is returned as read; anything else is taken as Latin-1 and converted byte by
    // byte.
    if (UTF8::isValid(*bytes)) return bytes;
    return latin1(*bytes);
}

std::optional<std::string> readText(const std::string& path) {
    std::optional<std::string> bytes = readPlainBytes(path);
    if (!bytes) return std::nullopt;
    // The binary test runs on the raw bytes, before any Latin-1 decoding.
    if (looksBinary(*bytes)) return std::nullopt;
    if (UTF8::isValid(*bytes)) return bytes;
    return latin1(*bytes);
}

std::optional<std::string> readMember(const ZipArchive& archive, const ZipArchive::Member& member,
                                      std::uint64_t limit, std::uint64_t& budget) {
    // The declared size is checked first, so a member that claims more than the limit or the
    // remaining budget costs no inflating.
    if (member.size > limit || member.size > budget) return std::nullopt;
    // The cap is enforced again on the bytes actually delivered, which does not depend on the
    // declared size.
    const std::uint64_t cap = std::min(limit, budget);
    std::string content;
    try {
        archive.extract(member, [&](std::span<const std::uint8_t> chunk) {
            if (content.size() + chunk.size() > cap) throw BudgetSpent{};
            content.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        });
    } catch (const BudgetSpent&) {
        // Bytes inflated before a refusal or a failure still count against the budget, clamped so
        // the budget cannot wrap below zero.
        budget -= std::min<std::uint64_t>(budget, content.size());
        return std::nullopt;
    } catch (const std::runtime_error&) {
        // A damaged or unreadable member (ZipError, FileSystemError, system_error).
        budget -= std::min<std::uint64_t>(budget, content.size());
        return std::nullopt;
    }
    // A member read whole shrinks the budget by its size, which the cap keeps within the budget.
    budget -= content.size();
    return content;
}

std::optional<std::string> attributedText(const std::string& path, std::string_view name) {
    // The caller's name decides the extension when one is given; otherwise the last component of
    // the path does.
    const std::string ext = extensionOf(name.empty() ? std::string_view(path) : name);
    if (ext == "rtf" || ext == "rtfd") {
        // An RTFD is a directory: its text is read from the TXT.rtf inside it, with the same cap
        // and decoding as plain text.
        std::optional<std::string> bytes = readPlain(ext == "rtfd" ? path + "/TXT.rtf" : path);
        // Content that does not start with the RTF signature "{\rtf" is not imported.
        if (!bytes || !bytes->starts_with("{\\rtf")) return std::nullopt;
        return nonEmpty(RTFText::text(*bytes));
    }
    if (ext == "odt") {
        try {
            const ZipArchive archive = ZipArchive::open(path);
            std::uint64_t budget = maxArchiveBytes;
            for (const ZipArchive::Member& m : archive.members) {
                // Only the first member named content.xml is read, and its result, text or
                // nothing, is final.
                if (m.path != "content.xml") continue;
                std::optional<std::string> xml = readMember(archive, m, maxOfficePartBytes, budget);
                if (!xml) return std::nullopt;
                // ODTText gets maxTextBytes as its bound too.
                return nonEmpty(ODTText::text(*xml, maxTextBytes));
            }
        } catch (const std::runtime_error&) {
            // Not a readable archive: no text.
        }
        return std::nullopt;
    }
    // Word binary, WordML and docx have no importer here; docx goes the ZIP route.
    return std::nullopt;
}

std::optional<std::string> officeText(const std::string& path, Format format) {
    std::optional<ZipArchive> archive;
    try {
        // Opened once; every selected part below is read from this one archive.
        archive = ZipArchive::open(path);
    } catch (const std::runtime_error&) {
        // Not a readable archive (ZipError, FileSystemError, system_error): no text.
        return std::nullopt;
    }
    std::vector<const ZipArchive::Member*> selected;
    std::string element;
    for (const ZipArchive::Member& m : archive->members) {
        const std::string& p = m.path;
        bool take = false;
        if (format == Format::xlsx) {
            // Matching uses only the path's prefix and suffix, so any member named like
            // xl/worksheets/sheetN.xml is taken, whatever its place in the archive.
            take = p == "xl/sharedStrings.xml" || (p.starts_with("xl/worksheets/sheet") && p.ends_with(".xml"));
        } else if (format == Format::pptx) {
            take = p.starts_with("ppt/slides/slide") && p.ends_with(".xml");
        } else {
            take = p == "word/document.xml";
        }
        if (take) selected.push_back(&m);
    }
    if (format == Format::xlsx || format == Format::pptx) {
        element = format == Format::xlsx ? "t" : "a:t";
        // Numeric order puts slide2 before slide10, and the stable sort keeps archive order among
        // names that compare equal. For xlsx, xl/sharedStrings.xml sorts ahead of every worksheet,
        // since 's' comes before 'w'.
        std::stable_sort(selected.begin(), selected.end(), [](const auto* a, const auto* b) {
            return compareNumeric(a->path, b->path) < 0;
        });
    } else {
        element = "w:t";
    }
    // One budget covers all parts of this archive, so many parts together cannot inflate more than
    // maxArchiveBytes.
    std::uint64_t budget = maxArchiveBytes;
    std::string out;
    bool any = false;
    for (const ZipArchive::Member* m : selected) {
        // Checked only between parts, so `out` can pass maxTextBytes by one part; limitText in
        // extractWith then cuts it back.
        if (out.size() >= maxTextBytes) break;
        std::optional<std::string> xml = readMember(*archive, *m, maxOfficePartBytes, budget);
        // A part that is refused or damaged is skipped; later parts may still give text.
        if (!xml) continue;
        XMLText collector({element});
        collector.parse(*xml, maxTextBytes);
        // The XML is dropped before joining, so a part's bytes and its joined runs are not held
        // together for longer than the parse.
        xml.reset();
        std::string joined;
        // Runs of one part are joined with spaces, and parts with line feeds: the runs "Q1" and
        // "Sales" in slide1 and "Total" in slide2 give "Q1 Sales\nTotal".
        for (const std::string& run : collector.runs()) {
            if (!joined.empty()) joined.push_back(' ');
            joined += run;
        }
        if (joined.empty()) continue;
        if (any) out.push_back('\n');
        out += joined;
        any = true;
    }
    // Nothing when no part gave a run, even though the archive opened.
    if (!any) return std::nullopt;
    return out;
}

std::optional<std::string> extractWith(const std::string& path, const std::optional<std::string>& fileName,
                                       const std::optional<std::string>& mime, const OCRAdapter* ocr, PDFReader pdf) {
    // An explicit file name takes precedence over the last component of the path in choosing the
    // format.
    const std::string name = fileName ? *fileName : lastComponent(path);
    std::optional<std::string> text;
    switch (format(name, mime)) {
        case Format::plain: text = readText(path); break;
        case Format::html:
            // HTML gets the same binary check and cap as plain text before its markup is stripped.
            if (auto raw = readText(path)) text = HTMLText::strip(*raw);
            break;
        case Format::pdf:
            // Without a PDF reader, a PDF gives no text.
            if (pdf) text = pdf(path);
            break;
        case Format::attributed:
            text = attributedText(path, name);
            // Names such as .docx, .doc and .wordml get nothing from attributedText and fall
            // through to the docx body part; a file that is not a readable ZIP then gives nothing.
            if (!text) text = officeText(path, Format::docxXML);
            break;
        case Format::xlsx: text = officeText(path, Format::xlsx); break;
        case Format::pptx: text = officeText(path, Format::pptx); break;
        case Format::docxXML: text = officeText(path, Format::docxXML); break;
        case Format::image:
            // Images are read only when an OCR adapter is given; a failed recognition counts as no
            // text rather than as an error.
            if (ocr) {
                try {
                    text = ocr->recognizeText(path);
                } catch (const std::runtime_error&) {
                    // An image that cannot be read or recognised has no text.
                    text.reset();
                }
            }
            break;
        case Format::none: break;
    }
    if (!text) return std::nullopt;
    // Trimming comes before the limit, so leading white space does not use up the text cap and a
    // text of white space alone becomes nothing.
    std::string trimmed = trimmedText(*text);
    if (trimmed.empty()) return std::nullopt;
    return limitText(std::move(trimmed));
}

}  // namespace orvo::TextExtractor
