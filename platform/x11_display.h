// One connection to the X display named by DISPLAY. Every capture thread opens
// its own: xcb connections are not shared between grabbing threads, and X
// errors come back as failed replies of the request that caused them, so a
// monitor or window that vanished fails one call instead of ending the process.
#pragma once

#include <xcb/xcb.h>

struct x11_display {
    xcb_connection_t *conn;
    xcb_screen_t *screen;  // the default screen of the connection
};

// 1 when connected; on failure *d is left empty.
int x11_display_open(x11_display *d);
// Accepts an empty or null record.
void x11_display_close(x11_display *d);
// 1 while the connection is usable.
int x11_display_ok(const x11_display *d);
