// Draws the pointer's current image into a grabbed picture, placed relative
// to the picture's origin on the root window (a monitor not at 0,0 gets the
// cursor where it is on that monitor).
#pragma once

#include <cstdint>

#include "x11_display.h"

// Once per connection before drawing: 1 when the XFixes extension answers.
int x11_cursor_init(x11_display *d);

// 1 when a cursor was drawn (it may lie partly or wholly outside the picture),
// 0 when the server gave no cursor image.
int x11_cursor_draw(x11_display *d, uint8_t *bgra, int stride, int width, int height, int origin_x, int origin_y);

// Blends a premultiplied ARGB image of cw x ch pixels with its top-left corner
// at (left, top) of the BGRA picture; parts outside the picture are clipped.
void x11_cursor_blend(const uint32_t *argb, int cw, int ch, int left, int top, uint8_t *bgra, int stride, int width,
                      int height);
