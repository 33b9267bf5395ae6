/*
 * Checks the palette's colours: dynamicColor picks a colour's light or dark value by appearance,
 * and appearanceOfBackground turns a window background into an appearance. The last test holds
 * every foreground-and-background pair the panel draws to a WCAG contrast minimum in both
 * appearances. It resolves each pair through dynamicColor for one appearance, then compares the
 * two values with the local luminance and contrast helpers.
 */
#include "ORVO_Collector/Palette.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvo::test {
namespace {

TEST(PaletteTest, LightValuesOnlyInTheLightAppearance) {
    using Palette::Appearance;
    // The same colour, background, gives a different value in each appearance, so a light value
    // leaking into the dark appearance fails here.
    EXPECT_EQ(Palette::dynamicColor(Appearance::light, Palette::background), 0xFAF7F2u);
    EXPECT_EQ(Palette::dynamicColor(Appearance::dark, Palette::background), 0x18140Fu);
    EXPECT_EQ(Palette::dynamicColor(Appearance::dark, Palette::warning), 0xE5654Eu);
    EXPECT_EQ(Palette::dynamicColor(Appearance::light, Palette::positive), 0x4A7358u);
}

// Mid grey 0x808080 is expected to count as dark, so whatever dividing line appearanceOfBackground
// draws lies above it and no higher than 0xEFEFEF.
TEST(PaletteTest, AppearanceFollowsTheWindowBackground) {
    struct Case {
        std::uint32_t background;
        Palette::Appearance appearance;
    };
    const Case cases[] = {
        {0xFFFFFF, Palette::Appearance::light}, {0xEFEFEF, Palette::Appearance::light},
        {0x2B2B2B, Palette::Appearance::dark},  {0x000000, Palette::Appearance::dark},
        {0x808080, Palette::Appearance::dark},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case's background, printed as a decimal
        // number.
        SCOPED_TRACE(c.background);
        EXPECT_EQ(Palette::appearanceOfBackground(c.background), c.appearance);
    }
}

// WCAG 2 relative luminance and contrast ratio of two 0xRRGGBB colours.
double luminance(std::uint32_t rgb) {
    // Linearises one 0–255 channel: a scaled value at or below 0.03928 lies on the straight
    // segment and is divided by 12.92, and the rest go through the 2.4 power curve.
    const auto channel = [](std::uint32_t value) {
        const double v = value / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xFF) + 0.7152 * channel((rgb >> 8) & 0xFF) + 0.0722 * channel(rgb & 0xFF);
}

double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour always goes on top, so the ratio is at least 1 whatever the order of a
    // and b; white on black gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(PaletteTest, EveryTextAndControlHasEnoughContrastInBothAppearances) {
    struct Pair {
        const char* name;
        Palette::Color foreground;
        Palette::Color background;
        double minimum;  // 4.5 for text, 3 for control borders, focus rings and icons
    };
    const Pair pairs[] = {
        {"primary text on background", Palette::primaryText, Palette::background, 4.5},
        {"primary text on card (counts)", Palette::primaryText, Palette::card, 4.5},
        {"message on background", Palette::messageText, Palette::background, 4.5},
        {"secondary text on background", Palette::secondaryText, Palette::background, 4.5},
        {"secondary text on card (headings, tabs)", Palette::secondaryText, Palette::card, 4.5},
        {"links on background", Palette::accent, Palette::background, 4.5},
        {"warning count on card", Palette::warning, Palette::card, 4.5},
        {"warning note on background", Palette::warning, Palette::background, 4.5},
        {"collected count on card", Palette::positive, Palette::card, 4.5},
        {"text on accent (Accept, Connect, selected tab)", Palette::onAccent, Palette::accent, 4.5},
        {"control borders on background", Palette::controlBorder, Palette::background, 3.0},
        {"tab borders on card", Palette::controlBorder, Palette::card, 3.0},
        {"focus ring on background", Palette::focusRing, Palette::background, 3.0},
        {"focus ring on card", Palette::focusRing, Palette::card, 3.0},
        {"status icons on background", Palette::mutedIcon, Palette::background, 3.0},
        {"focus ring of a prominent button", Palette::primaryText, Palette::background, 3.0},
    };
    for (const auto appearance : {Palette::Appearance::light, Palette::Appearance::dark}) {
        for (const Pair& pair : pairs) {
            const double ratio = contrast(Palette::dynamicColor(appearance, pair.foreground),
                                          Palette::dynamicColor(appearance, pair.background));
            EXPECT_GE(ratio, pair.minimum) << pair.name << (appearance == Palette::Appearance::light ? " (light)" : " (dark)");
        }
    }
}

}  // namespace
}  // namespace orvo::test
