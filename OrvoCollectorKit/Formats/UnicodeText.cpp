#include "OrvoCollectorKit/Formats/UnicodeText.h"

#include <unicode/normalizer2.h>

namespace orvo::UnicodeText {

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = toUnicode(text);
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return toUTF8(source);
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return toUTF8(source);
    return toUTF8(composed);
}

}  // namespace orvo::UnicodeText
