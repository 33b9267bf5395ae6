/*
 * Composes text canonically after passing it through UTF8::lossy.
 */
#include "OrvoCollectorKit/Formats/UnicodeText.h"

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo::UnicodeText {

std::string nfc(std::string_view text) { return orvo::nfc(UTF8::lossy(text)); }

}  // namespace orvo::UnicodeText
