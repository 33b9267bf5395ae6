#pragma once
#include <cstdint>

namespace orvo {

// The panel's colours, each a light and a dark 0xRRGGBB value. Plain
// values: the views turn them into toolkit colours for the appearance of the
// widget that draws them.
namespace Palette {

enum class Appearance { light, dark };

struct Color {
    std::uint32_t light;
    std::uint32_t dark;
    bool operator==(const Color&) const = default;
};

inline constexpr Color background{0xFAF7F2, 0x18140F};
inline constexpr Color card{0xFFFDF9, 0x201A14};
inline constexpr Color primaryText{0x1C1A17, 0xEDE5D8};
inline constexpr Color messageText{0x3A332A, 0xD9CFBF};
inline constexpr Color secondaryText{0x6B6256, 0xA79A85};
inline constexpr Color mutedIcon{0x8A8072, 0x7A6F5E};
inline constexpr Color accent{0xB25539, 0xD9926F};
inline constexpr Color warning{0xA8392B, 0xE5654E};
inline constexpr Color separator{0xE8E0D2, 0x332B20};
inline constexpr Color positive{0x4A7358, 0x93B49E};
// Text on the accent colour (prominent buttons, the selected tab).
inline constexpr Color onAccent{0xFFFFFF, 0x18140F};
// Borders of controls (tab segments, the link field) and the focus ring:
// at least 3:1 against the background, unlike the decorative separator.
inline constexpr Color controlBorder{0x8A8072, 0x7A6F5E};
inline constexpr Color focusRing{0xB25539, 0xD9926F};

// The value for an appearance: the light value only for the light
// appearance, the dark value for every other.
constexpr std::uint32_t dynamicColor(Appearance appearance, Color color) noexcept {
    return appearance == Appearance::light ? color.light : color.dark;
}

// The appearance of a window whose background has this 0xRRGGBB colour: light
// when its perceived lightness is above the middle, dark otherwise.
constexpr Appearance appearanceOfBackground(std::uint32_t rgb) noexcept {
    const std::uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return (r * 299 + g * 587 + b * 114) / 1000 > 128 ? Appearance::light : Appearance::dark;
}

}  // namespace Palette
}  // namespace orvo
