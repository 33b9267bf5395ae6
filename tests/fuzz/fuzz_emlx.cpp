// An .emlx file of hostile bytes: the count line and the property-list
// trailer are read from a real file, as the mail source reads them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvoCollectorAgent/Sources/EMLX.h"
#include "FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orvo::fuzz::InputFile file("fuzz_emlx");
    file.set(data, size);
    const auto layout = orvo::EMLX::layout(file.path());
    if (layout) {
        if (layout->prefixLength <= 0 || layout->messageLength < 0) __builtin_trap();
        (void)orvo::EMLX::readTrailer(file.path(), layout->prefixLength + layout->messageLength);
    }
    (void)orvo::EMLX::readTrailer(file.path(), 0);
    return 0;
}
