/*
 * Draws the X pointer into a grabbed BGRA picture through the XFixes extension. x11_cursor_init
 * checks once that the server hands out cursor images. x11_cursor_draw then fetches the current
 * image and position, moves them into picture coordinates and passes the pixels to
 * x11_cursor_blend, which clips and composites them.
 */
#include "x11_cursor.h"

#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdlib>

int x11_cursor_init(x11_display *d)
{
    if (!x11_display_ok(d)) {
        return 0;
    }
    const xcb_query_extension_reply_t *ext = x11_extension(d, &xcb_xfixes_id);
    if (ext == nullptr || !ext->present) {
        return 0;
    }
    // The server hands out cursor images only to clients that announced
    // version 2 or later.
    xcb_xfixes_query_version_reply_t *v =
        x11_reply_to<xcb_xfixes_query_version_reply_t>(d, xcb_xfixes_query_version(d->conn, 4, 0));
    if (v == nullptr) {
        return 0;
    }
    int ok = v->major_version >= 2;
    free(v);
    return ok;
}

void x11_cursor_blend(const uint32_t *argb, int cw, int ch, int left, int top, uint8_t *bgra, int stride, int width,
                      int height)
{
    if (argb == nullptr || bgra == nullptr) {
        return;
    }
    for (int row = 0; row < ch; row++) {
        int y = top + row;
        if (y < 0 || y >= height) {
            continue;
        }
        uint8_t *line = bgra + ptrdiff_t(y) * stride;
        for (int col = 0; col < cw; col++) {
            int x = left + col;
            if (x < 0 || x >= width) {
                continue;
            }
            uint32_t p = argb[size_t(row) * size_t(cw) + size_t(col)];
            // Source channels are premultiplied, so each result is src + dst*(255-a)/255, rounded:
            // a=128, source 100, picture 200 gives (25400+127)/255 = 100, so 200.
            uint32_t a = p >> 24;
            if (a == 0) {
                continue;
            }
            uint8_t *px = line + ptrdiff_t(x) * 4;
            // Lowest byte first gives blue, green, red for the picture's B, G, R bytes; its fourth
            // byte is left as it was.
            const uint32_t src[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};
            for (int k = 0; k < 3; k++) {
                uint32_t v = src[k] + (px[k] * (255 - a) + 127) / 255;
                px[k] = uint8_t(v > 255 ? 255 : v);
            }
        }
    }
}

int x11_cursor_draw(x11_display *d, uint8_t *bgra, int stride, int width, int height, int origin_x, int origin_y)
{
    if (!x11_display_ok(d) || bgra == nullptr) {
        return 0;
    }
    xcb_xfixes_get_cursor_image_reply_t *r =
        xcb_xfixes_get_cursor_image_reply(d->conn, xcb_xfixes_get_cursor_image(d->conn), nullptr);
    if (r == nullptr) {
        return 0;
    }
    int n = xcb_xfixes_get_cursor_image_cursor_image_length(r);
    // Fewer pixels than width*height counts as no cursor.
    if (r->width == 0 || r->height == 0 || n < int(r->width) * int(r->height)) {
        free(r);
        return 0;
    }
    // The hotspot pixel sits at the pointer: pointer (2000,100), hotspot (1,1), origin (1920,0)
    // put the corner at (79,99).
    int left = r->x - r->xhot - origin_x;
    int top = r->y - r->yhot - origin_y;
    x11_cursor_blend(xcb_xfixes_get_cursor_image_cursor_image(r), r->width, r->height, left, top, bgra, stride, width,
                     height);
    free(r);
    return 1;
}
