// The drawn default tray picture, checked at pixels that tell its shapes apart.
#include "hp_tray_picture.h"

#include <gtest/gtest.h>

TEST(TrayPicture, ShapesAndColours)
{
    std::vector<uint8_t> rgb = hp_tray_default_picture();
    ASSERT_EQ(rgb.size(), 64u * 64u * 3u);
    struct Case {
        int x, y;
        const char* color;
        const char* where;
    } cases[] = {
        {0, 0, "#0f1117", "background corner"},
        {63, 63, "#0f1117", "background far corner"},
        {7, 32, "#0f1117", "left of the panel"},
        {8, 8, "#0f1117", "cut off by the rounded corner"},
        {8, 32, "#7c6aef", "outline, left edge"},
        {9, 32, "#7c6aef", "outline is two pixels wide"},
        {10, 32, "#1a1d2e", "panel inside the outline"},
        {56, 32, "#7c6aef", "outline, right edge included"},
        {32, 56, "#7c6aef", "outline, bottom edge included"},
        {57, 32, "#0f1117", "right of the panel"},
        {14, 14, "#1a1d2e", "inside near a rounded corner"},
        {26, 20, "#7c6aef", "triangle vertex"},
        {26, 44, "#7c6aef", "triangle vertex"},
        {46, 32, "#7c6aef", "triangle tip"},
        {30, 32, "#7c6aef", "triangle body"},
        {25, 32, "#1a1d2e", "left of the triangle"},
        {47, 32, "#1a1d2e", "right of the tip"},
        {40, 22, "#1a1d2e", "above the slanted edge"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hp_tray_pixel_color(rgb, c.x, c.y), c.color) << c.where;
    EXPECT_EQ(hp_tray_pixel_color(rgb, 64, 0), "");
}
