#pragma once
// Small UTF-8 helpers shared by the text formats. Text arrives as std::string
// that should be UTF-8; ill-formed sequences are read as U+FFFD so every
// writer emits valid UTF-8 and never cuts a sequence in two.
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvo::UnicodeText {

template <class F>
void forEachScalar(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        f(c);
    }
}

inline void appendScalar(std::string& out, UChar32 c) {
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
}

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
