#include "hp_tray_picture.h"

#include <algorithm>
#include <cstdio>

namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb BG = {0x0f, 0x11, 0x17};
constexpr Rgb PANEL = {0x1a, 0x1d, 0x2e};
constexpr Rgb ACCENT = {0x7c, 0x6a, 0xef};

// Inside a rectangle from (x0, y0) to (x1, y1), both corners included, whose
// corners are rounded with radius r.
bool in_rounded(int x, int y, int x0, int y0, int x1, int y1, int r)
{
    if (x < x0 || x > x1 || y < y0 || y > y1)
        return false;
    int dx = std::max({x0 + r - x, 0, x - (x1 - r)});
    int dy = std::max({y0 + r - y, 0, y - (y1 - r)});
    return dx * dx + dy * dy <= r * r;
}

long edge(int ax, int ay, int bx, int by, int px, int py)
{
    return static_cast<long>(bx - ax) * (py - ay) - static_cast<long>(by - ay) * (px - ax);
}

// Inside the triangle or on its edges.
bool in_triangle(int x, int y)
{
    const int ax = 26, ay = 20, bx = 26, by = 44, cx = 46, cy = 32;
    long e1 = edge(ax, ay, bx, by, x, y);
    long e2 = edge(bx, by, cx, cy, x, y);
    long e3 = edge(cx, cy, ax, ay, x, y);
    return (e1 >= 0 && e2 >= 0 && e3 >= 0) || (e1 <= 0 && e2 <= 0 && e3 <= 0);
}

} // namespace

std::vector<uint8_t> hp_tray_default_picture()
{
    const int n = HP_TRAY_PICTURE_SIZE;
    std::vector<uint8_t> rgb(static_cast<size_t>(n) * n * 3);
    const int width = 2;  // the outline lies inside the panel's edge
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            Rgb c = BG;
            if (in_rounded(x, y, 8, 8, 56, 56, 14))
                c = in_rounded(x, y, 8 + width, 8 + width, 56 - width, 56 - width, 14 - width)
                        ? PANEL
                        : ACCENT;
            if (in_triangle(x, y))
                c = ACCENT;
            size_t i = (static_cast<size_t>(y) * n + x) * 3;
            rgb[i] = c.r;
            rgb[i + 1] = c.g;
            rgb[i + 2] = c.b;
        }
    return rgb;
}

std::string hp_tray_pixel_color(const std::vector<uint8_t>& rgb, int x, int y)
{
    size_t i = (static_cast<size_t>(y) * HP_TRAY_PICTURE_SIZE + x) * 3;
    if (x < 0 || y < 0 || x >= HP_TRAY_PICTURE_SIZE || i + 2 >= rgb.size())
        return {};
    char buf[8];
    std::snprintf(buf, sizeof(buf), "#%02x%02x%02x", rgb[i], rgb[i + 1], rgb[i + 2]);
    return buf;
}
