// Enrollment links and server URLs come from outside: parsing them must never
// crash, and any token taken from a link has the one allowed shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/EnrollmentLink.h"
#include "OrvoCollectorKit/Client/ServerURL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const orvo::SecretText token = orvo::EnrollmentLink::parse(orvo::SecretText(text));
        const std::string_view t = token.reveal();
        if (t.size() < 5 || t.compare(0, 4, "xzr_") != 0) std::abort();
        for (char c : t)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                std::abort();
    } catch (const orvo::CollectorClientError&) {
    }
    (void)orvo::isAllowedServerURL(text);
    (void)orvo::CollectorClient::parseRetryAfter(text);
    return 0;
}
