/*
 * Converts bytes to and from padded standard Base64 and its URL form. The URL functions wrap the
 * standard ones: encoding strips "=" and swaps "+" and "/" for "-" and "_", while decoding swaps
 * them back, pads to a multiple of four and calls Base64::decode. Decoding looks each character up
 * in kDecode, a compile-time table built from kAlphabet.
 */
#include "OrvoCollectorKit/Wire/Base64URL.h"

#include <array>

namespace orvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts as -1, then each of the 64 alphabet characters gets its index, so a lookup
// needs no range test and "=" stays -1.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

namespace Base64 {

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // For "Ma" (0x4D 0x61), rest is 2 and v is 0x4D6100, whose 6-bit groups 19, 22 and 4 give
    // "TWE", and one "=" completes the quad.
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::size_t dataChars = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    // Six bits go in per character and a byte comes out once eight are held, so "TWE" yields 0x4D
    // and then 0x61; fewer than eight leftover bits are dropped.
    for (std::size_t i = 0; i < dataChars; ++i) {
        std::int8_t d = kDecode[static_cast<unsigned char>(text[i])];
        if (d < 0) return std::nullopt;  // also "=" before the end
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

}  // namespace Base64

namespace Base64URL {

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string s = Base64::encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

std::optional<Bytes> decode(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '=' || c == '+' || c == '/') return std::nullopt;
        s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    // One leftover character carries only six bits, never a whole byte, so that length cannot be
    // valid; "TWE" gets one "=" added.
    if (s.size() % 4 == 1) return std::nullopt;
    while (s.size() % 4 != 0) s.push_back('=');
    return Base64::decode(s);
}

}  // namespace Base64URL
}  // namespace orvo
