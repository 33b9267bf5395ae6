// RFC 822 headers from a hostile message: split, then every value read as
// the mail source does (dates, address lists, encoded words).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvoCollectorAgent/Sources/RFC822.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto list = orvo::RFC822::headers(bytes);
    for (const char* name : {"From", "To", "Cc", "Subject", "Date", "Message-ID"}) {
        const auto value = orvo::RFC822::first(name, list);
        (void)orvo::RFC822::date(value);
        (void)orvo::RFC822::addresses(value);
        if (value) (void)orvo::RFC822::decodeWords(*value);
    }
    (void)orvo::RFC822::trim(bytes);
    return 0;
}
