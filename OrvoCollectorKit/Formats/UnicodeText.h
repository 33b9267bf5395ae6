#pragma once
// Small UTF-8 helpers shared by the text formats. Text arrives as std::string
// that should be UTF-8; ill-formed sequences are read as U+FFFD so every
// writer emits valid UTF-8 and never cuts a sequence in two.
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/unistr.h>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::UnicodeText {

template <class F>
void forEachScalar(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) f(static_cast<UChar32>(UTF8::next(text, i)));
}

inline void appendScalar(std::string& out, UChar32 c) { UTF8::append(out, static_cast<char32_t>(c)); }

inline icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

inline std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Canonically composed form (NFC); used where canonically equivalent texts count once.
std::string nfc(std::string_view text);

}  // namespace orvo::UnicodeText
