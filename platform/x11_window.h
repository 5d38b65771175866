// The top-level application windows of the X display, top-most first, as the
// window manager stacks them (_NET_CLIENT_LIST_STACKING; the root's children
// when no manager keeps that list), and where a window lies on the screen.
#pragma once

#include <cstdint>
#include <vector>

#include "x11_display.h"

#define X11_WINDOW_TITLE_LEN 256

struct x11_window {
    uint32_t id;
    char title[X11_WINDOW_TITLE_LEN];  // UTF-8, cut to 255 bytes
};

struct x11_rect {
    int x;  // on the root window
    int y;
    int width;
    int height;
};

// Windows a user could mean by their title: mapped, not minimised, on the
// current desktop, an ordinary or dialog window (no tool bars, menus, docks,
// tooltips ...), not override-redirect, of non-zero size and with a
// non-empty title. Top-most first; empty when the display cannot be asked.
std::vector<x11_window> x11_window_list(x11_display *d);

// The first window of the list whose title begins with prefix, compared over
// the prefix's length without regard to ASCII letter case. 1 when found.
int x11_window_find(x11_display *d, const char *prefix, x11_window *out);

// The window's rectangle on the root window; 0 when it is gone or empty.
int x11_window_rect(x11_display *d, uint32_t id, x11_rect *r);

// Its part that lies on the root window; 0 when gone or wholly off-screen.
int x11_window_visible_rect(x11_display *d, uint32_t id, x11_rect *r);
