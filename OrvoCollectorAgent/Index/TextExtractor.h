#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Formats/ZipArchive.h"

namespace orvo {

class OCRAdapter;

// Turns one file into plain text for the index: the format is chosen from the
// file's name, else its MIME type, and the matching extractor runs. Every
// extractor gives text or nothing; nothing here throws or writes a file.
// Memory stays bounded whatever the document: one plain read of at most
// 32 MiB, one office part of at most 64 MiB inflated, at most 256 MiB
// inflated across all members of one archive, and at most 4 MiB of text.
namespace TextExtractor {

enum class Format { plain, html, pdf, attributed, xlsx, pptx, docxXML, image, none };

inline constexpr std::size_t maxTextBytes = 4194304;
inline constexpr std::size_t maxPlainBytes = 33554432;
inline constexpr std::uint64_t maxOfficePartBytes = 67108864;
inline constexpr std::uint64_t maxArchiveBytes = 268435456;
// A PDF is read whole before it is parsed.
inline constexpr std::size_t maxPDFBytes = 536870912;

Format format(std::string_view fileName, const std::optional<std::string>& mime);

// Poppler is loaded only by the extraction worker: these three are in the
// orvo_extraction library (DocumentText.cpp), which the collector never links.
// Every format, PDF included.
std::optional<std::string> extract(const std::string& path, const std::optional<std::string>& fileName,
                                   const std::optional<std::string>& mime, const OCRAdapter* ocr);
std::optional<std::string> pdfText(const std::string& path);
// Makes Poppler load its settings and the font configuration; the extraction
// worker calls it before it gives up opening files.
void warmUp();

// As `extract`, with PDFs read by `pdf` (none: a PDF gives no text).
using PDFReader = std::optional<std::string> (*)(const std::string& path);
std::optional<std::string> extractWith(const std::string& path, const std::optional<std::string>& fileName,
                                       const std::optional<std::string>& mime, const OCRAdapter* ocr, PDFReader pdf);
// At most 32 MiB, cut back to a character boundary; UTF-8 when it is, else ISO Latin-1.
std::optional<std::string> readPlain(const std::string& path);
// As readPlain, but content that is not text gives nothing (see `looksBinary`):
// the read of files chosen as plain text or HTML by their name or MIME type.
std::optional<std::string> readText(const std::string& path);
// Whether bytes read as text are not text, by the byte classes of file(1):
// they are not UTF-8, do not begin with a UTF-16 byte-order mark, and more
// than one byte in 32 is a control character that text in no 8-bit encoding
// holds (NUL to ACK, SO to SUB, FS to US, DEL; not tab, line breaks, form
// feed, escape, nor the C1 range that Windows-1252 text uses). Random or
// compressed data has about one in ten; Latin-1 text none, so a text with a
// stray NUL or a few damaged bytes is still text. Valid UTF-8 is always text.
bool looksBinary(std::string_view bytes);
// Rich text by the extension of `name` (else of the path): RTF, RTFD and OpenDocument text.
std::optional<std::string> attributedText(const std::string& path, std::string_view name = {});
// The text of an office document's XML parts (xlsx, pptx, else the docx body).
std::optional<std::string> officeText(const std::string& path, Format format);
// Cut to maxTextBytes without splitting a character.
std::string limitText(std::string text);
// Order of names in which a run of digits compares by its value (slide2 before slide10).
int compareNumeric(std::string_view a, std::string_view b);

// The whole content of one member, refused (nothing) above `limit` bytes or
// when the archive's inflate budget is spent; the budget shrinks by what was read.
std::optional<std::string> readMember(const ZipArchive& archive, const ZipArchive::Member& member, std::uint64_t limit,
                                      std::uint64_t& budget);

}  // namespace TextExtractor
}  // namespace orvo
