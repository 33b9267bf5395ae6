#pragma once
#include <string>
#include <string_view>

namespace orvo {

// File names, link targets and paths on Linux are bytes, not always UTF-8.
// Raw bytes are what every read of an item uses; where text is needed (a
// locator, a record, a log count) they are shown with each invalid sequence
// replaced by U+FFFD (one per maximal ill-formed subpart).
namespace FileName {

bool isValidUTF8(std::string_view bytes);
std::string displayText(std::string_view bytes);

}  // namespace FileName

}  // namespace orvo
