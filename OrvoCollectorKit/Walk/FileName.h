#pragma once
#include <string>
#include <string_view>

namespace orvo {

// File names, link targets and paths on Linux are bytes, not always UTF-8.
// Raw bytes are what every read of an item uses. A locator writes them one
// to one (locatorText); text shown to a person replaces each invalid
// sequence with U+FFFD (one per maximal ill-formed subpart).
namespace FileName {

bool isValidUTF8(std::string_view bytes);
std::string displayText(std::string_view bytes);

// Which "%" of a name a locator writes as "%25".
enum class Percent {
    // Only one that would be read as an escape (before two hexadecimal
    // digits): an ordinary name ("50% off.pdf") is its own locator.
    beforeHexDigits,
    // Every one.
    always,
};

// The bytes as a locator writes them: every byte that is not part of valid
// UTF-8 is "%XX" (upper-case hexadecimal), a "%" as `percent` says is
// "%25", each of `separators` (the characters that divide the parts of a
// locator built from several store values) is "%XX" too, all other text as
// it is. decodeLocator gives the bytes back, so two names never share a
// locator.
std::string locatorText(std::string_view bytes, Percent percent = Percent::beforeHexDigits,
                        std::string_view separators = {});

// The bytes a locator written by locatorText stands for (either rule): each
// "%" before two hexadecimal digits is that byte, all else as it is.
std::string decodeLocator(std::string_view locator);

// A locator as a person reads it: its bytes, shown as displayText shows them.
std::string displayLocator(std::string_view locator);

// The bytes as lower-case hexadecimal text, for a record that keeps a name
// that is not UTF-8.
std::string hex(std::string_view bytes);

}  // namespace FileName

}  // namespace orvo
