#pragma once
// A mail locator's name read back to its bytes: each "%XX" is the byte XX.
#include <string>
#include <string_view>

namespace orvo::test {

inline std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace orvo::test
