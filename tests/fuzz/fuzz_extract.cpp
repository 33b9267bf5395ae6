// Whole files through the text extractor, each kind chosen by the first byte:
// PDF, office ZIP, OpenDocument, RTF, HTML and plain text. Any input gives
// text within the limit or nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvoCollectorAgent/Index/TextExtractor.h"
#include "FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orvo::fuzz::InputFile file("fuzz_extract");
    static const char* const names[] = {"a.pdf", "a.docx", "a.xlsx", "a.pptx", "a.odt", "a.rtf", "a.html", "a.txt"};
    if (size == 0) return 0;
    const char* name = names[data[0] % 8];
    file.set(data + 1, size - 1);
    const auto text = orvo::TextExtractor::extract(file.path(), std::string(name), std::nullopt, nullptr);
    if (text && text->size() > orvo::TextExtractor::maxTextBytes) __builtin_trap();
    return 0;
}
