// Typedstream reader on hostile bytes: every blob must end in a text or in
// nothing, never in a crash, a read past the end or runaway work. The
// structured reader must never give a text that the blob does not hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvoCollectorAgent/Sources/Typedstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvo::Bytes bytes(data, data + size);
    // Also try each input behind a valid header, so that short runs reach the readers.
    orvo::Bytes framed = orvo::Typedstream::header();
    framed.insert(framed.end(), data, data + size);
    const orvo::Bytes* const blobs[] = {&bytes, &framed};
    for (const orvo::Bytes* blob : blobs) {
        const auto decoded = orvo::Typedstream::decode(*blob);
        if (decoded) {
            const std::string_view all(reinterpret_cast<const char*>(blob->data()), blob->size());
            if (all.find(decoded->text) == std::string_view::npos) __builtin_trap();
            if (decoded->decoder != "nsunarchiver" && decoded->decoder != "typedstream_run") __builtin_trap();
        }
        (void)orvo::Typedstream::classNames(*blob);
        (void)orvo::Typedstream::unarchive(*blob);
        (void)orvo::Typedstream::runText(*blob);
    }
    return 0;
}
