#include "ORVO_Collector/Palette.h"

#include <gtest/gtest.h>

namespace orvo::test {
namespace {

TEST(PaletteTest, LightValuesOnlyInTheLightAppearance) {
    using Palette::Appearance;
    EXPECT_EQ(Palette::dynamicColor(Appearance::light, Palette::background), 0xFAF7F2u);
    EXPECT_EQ(Palette::dynamicColor(Appearance::dark, Palette::background), 0x18140Fu);
    EXPECT_EQ(Palette::dynamicColor(Appearance::dark, Palette::warning), 0xE5654Eu);
    EXPECT_EQ(Palette::dynamicColor(Appearance::light, Palette::positive), 0x7C9A86u);
}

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
        SCOPED_TRACE(c.background);
        EXPECT_EQ(Palette::appearanceOfBackground(c.background), c.appearance);
    }
}

}  // namespace
}  // namespace orvo::test
