// The parts of text extraction that need Poppler: built into orvo_extraction,
// which only the extraction worker (and the tests of extraction) link.
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "OrvoCollectorAgent/Index/TextExtractor.h"
#include "OrvoCollectorKit/Formats/HandedFile.h"

namespace orvo::TextExtractor {

namespace {

void silencePoppler() {
    static const bool once = [] {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
        return true;
    }();
    (void)once;
}

std::string pageText(poppler::page& page) {
    const poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    return std::string(utf8.begin(), utf8.end());
}

}  // namespace

std::optional<std::string> pdfText(const std::string& path) {
    silencePoppler();
    // Read through a descriptor of our own: the extraction worker may open nothing else.
    const std::optional<std::string> bytes = HandedFile::readWhole(path, maxPDFBytes);
    if (!bytes) return std::nullopt;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
    if (!doc || doc->is_locked()) return std::nullopt;
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages && out.size() <= maxTextBytes; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        if (!out.empty()) out.push_back('\n');
        out += pageText(*page);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void warmUp() {
    // One page in a standard font: Poppler reads its settings and the
    // system's font configuration now, while files can still be opened.
    static constexpr std::string_view page =
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n"
        "3 0 obj\n<< /Length 36 >>\nstream\nBT /F1 12 Tf 72 700 Td (warm) Tj ET\nendstream\nendobj\n"
        "4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R "
        "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>\nendobj\n"
        "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    silencePoppler();
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(page.data(), static_cast<int>(page.size())));
    if (!doc) return;
    std::unique_ptr<poppler::page> first(doc->create_page(0));
    if (first) (void)pageText(*first);
}

std::optional<std::string> extract(const std::string& path, const std::optional<std::string>& fileName,
                                   const std::optional<std::string>& mime, const OCRAdapter* ocr) {
    return extractWith(path, fileName, mime, ocr, &pdfText);
}

}  // namespace orvo::TextExtractor
