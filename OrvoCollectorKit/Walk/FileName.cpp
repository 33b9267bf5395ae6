/*
 * Turns raw name bytes into locator text and back, and into display and hexadecimal forms.
 * locatorText writes invalid UTF-8 bytes, chosen "%" signs and separator bytes as "%XX".
 * decodeLocator turns each "%" before two hexadecimal digits back into its byte. Both use
 * startsEscape, so they agree on which "%" counts as an escape.
 */
#include "OrvoCollectorKit/Walk/FileName.h"

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::FileName {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the "%" at `at` would be read as the start of an escape.
bool startsEscape(std::string_view text, std::size_t at) {
    // Both digits must exist and be hexadecimal in either case: "%41" starts an escape, while "50%
    // off" and a trailing "%4" do not.
    return at + 2 < text.size() && hexValue(text[at + 1]) >= 0 && hexValue(text[at + 2]) >= 0;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) { return UTF8::isValid(bytes); }

std::string displayText(std::string_view bytes) { return UTF8::lossy(bytes); }

std::string locatorText(std::string_view bytes, Percent percent, std::string_view separators) {
    // Most names need nothing written differently.
    if (bytes.find('%') == std::string_view::npos &&
        (separators.empty() || bytes.find_first_of(separators) == std::string_view::npos) && UTF8::isValid(bytes))
        return std::string(bytes);
    // Escapes are upper-case ("%FF"), unlike hex() below.
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto escape = [&](unsigned char c) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = UTF8::sequenceLength(p + i, bytes.size() - i);
        if (length == 0) {
            // A zero length marks bytes at i that do not begin a valid sequence; each of the
            // invalidLength bytes from i is written as "%XX", so 0xFF becomes "%FF".
            for (const std::size_t end = i + UTF8::invalidLength(p + i, bytes.size() - i); i < end; ++i) escape(p[i]);
        } else if ((bytes[i] == '%' && (percent == Percent::always || startsEscape(bytes, i))) ||
                   (bytes[i] != '%' && separators.find(bytes[i]) != std::string_view::npos)) {
            // Reached for a "%" chosen by `percent` ("%41" becomes "%2541") or a separator byte; a
            // "%" listed in `separators` still follows only the `percent` rule.
            escape(static_cast<unsigned char>(bytes[i]));
            ++i;
        } else {
            // A valid sequence is copied whole, so multi-byte characters are never split.
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string decodeLocator(std::string_view locator) {
    // Without any "%" nothing can be an escape.
    if (locator.find('%') == std::string_view::npos) return std::string(locator);
    std::string out;
    out.reserve(locator.size());
    for (std::size_t i = 0; i < locator.size(); ++i) {
        // A "%" that starts no escape is kept as is, which is how locatorText leaves it under
        // Percent::beforeHexDigits.
        if (locator[i] == '%' && startsEscape(locator, i)) {
            // For example, "%2F" gives 2 * 16 + 15 = 47, the byte "/".
            out += static_cast<char>(hexValue(locator[i + 1]) * 16 + hexValue(locator[i + 2]));
            i += 2;
        } else {
            out += locator[i];
        }
    }
    return out;
}

std::string displayLocator(std::string_view locator) { return displayText(decodeLocator(locator)); }

// Lower-case, two characters per byte: bytes 0x0A 0xFF give "0aff".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace orvo::FileName
