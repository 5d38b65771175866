// The drawn default tray picture, checked at pixels that tell its shapes apart.
#include "hp_tray_picture.h"

#include <gtest/gtest.h>

TEST(TrayPicture, ShapesAndColours)
{
    // A 64x64 picture stored as RGB, 3 bytes a pixel, with no alpha channel.
    std::vector<uint8_t> rgb = hp_tray_default_picture();
    ASSERT_EQ(rgb.size(), 64u * 64u * 3u);
    // Neighbouring points straddle boundaries: x 7 background, 8 and 9 outline, 10 panel puts a
    // two-pixel outline at 8..9, and 56 outline against 57 background puts the right edge at 56.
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
    // A coordinate outside the 64x64 picture yields an empty string instead of a colour.
    EXPECT_EQ(hp_tray_pixel_color(rgb, 64, 0), "");
}

namespace {

// Appends alpha 255 to each RGB triple; the loop needs i + 2 in range, so a trailing incomplete
// triple is dropped.
std::vector<uint8_t> with_alpha(const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

struct Px {
    int r, g, b, a;
};

// Pixel at column x, row y of a square RGBA picture of side pixels; callers keep x and y within
// 0..side-1.
Px at(const std::vector<uint8_t>& rgba, int side, int x, int y)
{
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * side + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Tinted by the outline's colour, unlike the dark tile and panel; a thin
// outline scaled down covers only part of a pixel.
bool outline_like(Px p)
{
    // The outline #7c6aef has blue 239 against red 124 and passes, while the panel #1a1d2e (blue
    // 46) and the background #0f1117 (blue 23) both fail blue > 60.
    return p.b > 60 && p.b > p.r + 25;
}

} // namespace

TEST(TrayPicture, ScaledToTheTraySizeKeepsTheWholeFrame)
{
    std::vector<uint8_t> rgba = with_alpha(hp_tray_default_picture());
    // Sizes range from small tray icons up to upscaling beyond the 64-pixel source.
    for (int side : {16, 22, 24, 30, 32, 48, 64, 96}) {
        std::vector<uint8_t> out = hp_picture_scale(rgba, 64, 64, side);
        ASSERT_EQ(out.size(), static_cast<size_t>(side) * side * 4) << side;
        Px corner = at(out, side, 0, 0);
        EXPECT_EQ(corner.r, 0x0f) << side;
        EXPECT_EQ(corner.a, 255) << side;
        // Going in from the middle of each edge, the outline comes first.
        int mid = side / 2;
        struct Side {
            int x, y, dx, dy;
            const char* name;
        } sides[] = {{0, mid, 1, 0, "left"},
                     {side - 1, mid, -1, 0, "right"},
                     {mid, 0, 0, 1, "top"},
                     {mid, side - 1, 0, -1, "bottom"}};
        for (const Side& s : sides) {
            int steps = 0;
            int x = s.x, y = s.y;
            // Steps counts the pixels passed before the first outline-tinted one, walking inward
            // from the edge for at most mid pixels.
            while (steps < mid && !outline_like(at(out, side, x, y))) {
                x += s.dx;
                y += s.dy;
                steps++;
            }
            // Some background must come before the outline, and the outline must lie in about the
            // outer quarter; at side 64 the left outline begins at x 8, which is 8 steps, under
            // the limit of 17.
            EXPECT_GT(steps, 0) << side << " " << s.name;
            EXPECT_LT(steps, side / 4 + 1) << side << " " << s.name;
        }
    }
}

TEST(TrayPicture, ScaleKeepsAspectAndRefusesBadInput)
{
    // A wide red bar fitted into a square: centred between transparent rows.
    std::vector<uint8_t> bar;
    for (int i = 0; i < 40 * 10; i++)
        bar.insert(bar.end(), {200, 10, 10, 255});
    // The 40x10 bar fitted into a 20-pixel square scales by one half to 20x5, so it covers a few
    // middle rows, while rows 0 and 19 stay transparent.
    std::vector<uint8_t> out = hp_picture_scale(bar, 40, 10, 20);
    EXPECT_EQ(at(out, 20, 10, 0).a, 0);
    EXPECT_EQ(at(out, 20, 10, 19).a, 0);
    Px centre = at(out, 20, 10, 10);
    EXPECT_EQ(centre.r, 200);
    EXPECT_EQ(centre.a, 255);
    // Transparent source pixels lend no colour to their neighbours.
    std::vector<uint8_t> half = {255, 255, 255, 0, 0, 0, 200, 255};
    Px p = at(hp_picture_scale(half, 2, 1, 1), 1, 0, 0);
    EXPECT_EQ(p.b, 200);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.a, 128);
    // A target side of 0 gives an empty result.
    EXPECT_TRUE(hp_picture_scale(bar, 40, 10, 0).empty());
    std::vector<uint8_t> zeros(4u * 8 * 8, 0);
    // A zero-width source, or a buffer far shorter than 40x10 RGBA, gives an all-zero 8x8 picture
    // rather than nothing.
    EXPECT_EQ(hp_picture_scale(bar, 0, 10, 8), zeros);
    EXPECT_EQ(hp_picture_scale({1, 2, 3}, 40, 10, 8), zeros);
}
