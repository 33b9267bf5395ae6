#pragma once
// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF), in one
// place for every reader of text. Inline: the JSON parser checks every
// non-ASCII run with these.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvo::UTF8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;
inline constexpr std::string_view replacementText = "\xEF\xBF\xBD";

namespace detail {

// For a lead byte: the sequence length and the range its second byte must be
// in (narrower than 80-BF after E0, ED, F0 and F4); false for a byte no
// sequence starts with.
inline bool leadByte(unsigned char c, std::size_t& length, unsigned char& lo, unsigned char& hi) noexcept {
    lo = 0x80;
    hi = 0xBF;
    if (c < 0x80) {
        length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

}  // namespace detail

// Whether every byte is below 0x80 (eight at a time: most names and keys are ASCII).
inline bool isASCII(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

// Length of the well-formed sequence at p (n >= 1 bytes there), or 0 when the
// bytes there are ill-formed.
inline std::size_t sequenceLength(const unsigned char* p, std::size_t n) noexcept {
    std::size_t length;
    unsigned char lo, hi;
    if (!detail::leadByte(p[0], length, lo, hi)) return 0;
    if (length == 1) return 1;
    if (n < length || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return length;
}

// Where sequenceLength is 0: the length of the maximal ill-formed subpart at p
// (at least 1), the bytes Unicode's recommended practice reads as one U+FFFD.
inline std::size_t invalidLength(const unsigned char* p, std::size_t n) noexcept {
    std::size_t length;
    unsigned char lo, hi;
    if (!detail::leadByte(p[0], length, lo, hi)) return 1;
    std::size_t k = 1;
    for (; k < length && k < n; ++k) {
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (p[k] < l || p[k] > h) break;
    }
    return k;
}

inline bool isValid(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

inline bool isValid(std::string_view text) noexcept {
    return isValid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The scalar value at text[i], advancing i past it; an ill-formed subpart is
// read as U+FFFD.
inline char32_t next(std::string_view text, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const std::size_t n = text.size() - i;
    const std::size_t length = sequenceLength(p, n);
    if (length == 0) {
        i += invalidLength(p, n);
        return replacementCharacter;
    }
    i += length;
    if (length == 1) return p[0];
    char32_t c = p[0] & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3Fu);
    return c;
}

// Appends the UTF-8 encoding of a code point (below U+110000).
inline void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

// The text with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace orvo::UTF8
