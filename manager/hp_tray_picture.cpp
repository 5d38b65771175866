/*
 * Paints the tray's default tile one pixel at a time, testing each pixel against a rounded
 * rectangle and a triangle. The pixel takes the last matching colour of BG, PANEL and ACCENT, and
 * hp_tray_pixel_color reads one pixel back as hex. Separately, hp_picture_scale fits any RGBA
 * picture into a square by averaging over areas. The three colours hold the same values as the
 * theme's bg, surface and accent, but as separate constants.
 */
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
    // dx and dy are how far the point lies past the corner circle's centre; both are zero along
    // the straight edges. Example: corner pixel (8, 8) with r = 14 gives 14² + 14² = 392 > 196,
    // which lies outside.
    int dx = std::max({x0 + r - x, 0, x - (x1 - r)});
    int dy = std::max({y0 + r - y, 0, y - (y1 - r)});
    return dx * dx + dy * dy <= r * r;
}

long edge(int ax, int ay, int bx, int by, int px, int py)
{
    // The sign of this cross product tells on which side of the line from a to b the point p lies.
    return static_cast<long>(bx - ax) * (py - ay) - static_cast<long>(by - ay) * (px - ax);
}

// Inside the triangle or on its edges.
bool in_triangle(int x, int y)
{
    const int ax = 26, ay = 20, bx = 26, by = 44, cx = 46, cy = 32;
    long e1 = edge(ax, ay, bx, by, x, y);
    long e2 = edge(bx, by, cx, cy, x, y);
    long e3 = edge(cx, cy, ax, ay, x, y);
    // Accepting either all-non-negative or all-non-positive makes the test independent of winding;
    // zero, on an edge, counts as inside.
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
            // The inner rectangle is inset by width, and its radius shrinks by the same amount, so
            // the ring between them is a 2-pixel ACCENT outline. The triangle is painted after the
            // panel and covers it.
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
    // The x bound keeps a pixel from wrapping into the next row; the size check covers y and short
    // buffers. Out of range gives "".
    if (x < 0 || y < 0 || x >= HP_TRAY_PICTURE_SIZE || i + 2 >= rgb.size())
        return {};
    char buf[8];
    std::snprintf(buf, sizeof(buf), "#%02x%02x%02x", rgb[i], rgb[i + 1], rgb[i + 2]);
    return buf;
}

std::vector<uint8_t> hp_picture_scale(const std::vector<uint8_t>& rgba, int w, int h, int side)
{
    // Zero bytes are transparent. Bad input returns this blank square, or an empty vector when
    // side <= 0.
    std::vector<uint8_t> out(side > 0 ? static_cast<size_t>(side) * side * 4 : 0, 0);
    if (w <= 0 || h <= 0 || side <= 0 || rgba.size() < static_cast<size_t>(w) * h * 4)
        return out;
    // Example: 100x50 into 32 gives f = 0.32, dw = 32, dh = 16, oy = 8, and each target pixel
    // covers 3.125 source pixels.
    const double f = static_cast<double>(side) / std::max(w, h);
    const int dw = std::clamp(static_cast<int>(w * f + 0.5), 1, side);
    const int dh = std::clamp(static_cast<int>(h * f + 0.5), 1, side);
    const int ox = (side - dw) / 2, oy = (side - dh) / 2;
    const double sx = static_cast<double>(w) / dw, sy = static_cast<double>(h) / dh;
    for (int dy = 0; dy < dh; ++dy) {
        const double y0 = dy * sy, y1 = (dy + 1) * sy;
        for (int dx = 0; dx < dw; ++dx) {
            const double x0 = dx * sx, x1 = (dx + 1) * sx;
            double acc[4] = {0, 0, 0, 0}, area = 0;
            for (int yy = static_cast<int>(y0); yy < h && yy < y1; ++yy) {
                // wy and wx are the fractional overlap of source pixel (xx, yy) with the target
                // pixel's footprint; when scaling up, the footprint is smaller than one pixel.
                const double wy = std::min(y1, yy + 1.0) - std::max(y0, static_cast<double>(yy));
                for (int xx = static_cast<int>(x0); xx < w && xx < x1; ++xx) {
                    const double wx = std::min(x1, xx + 1.0) - std::max(x0, static_cast<double>(xx));
                    const uint8_t* p = &rgba[(static_cast<size_t>(yy) * w + xx) * 4];
                    // Weighted by opacity, so transparent pixels lend no colour.
                    const double a = wx * wy * p[3] / 255.0;
                    for (int c = 0; c < 3; ++c)
                        acc[c] += p[c] * a;
                    acc[3] += a;
                    area += wx * wy;
                }
            }
            uint8_t* q = &out[(static_cast<size_t>(oy + dy) * side + ox + dx) * 4];
            // A footprint that is wholly transparent stays zero.
            if (area <= 0 || acc[3] <= 0)
                continue;
            for (int c = 0; c < 3; ++c)
                q[c] = static_cast<uint8_t>(std::clamp(acc[c] / acc[3] + 0.5, 0.0, 255.0));
            q[3] = static_cast<uint8_t>(std::clamp(acc[3] / area * 255.0 + 0.5, 0.0, 255.0));
        }
    }
    return out;
}
