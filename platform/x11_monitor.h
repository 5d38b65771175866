// The monitors of the display, in a fixed order: RandR 1.5 monitors when the
// server has them, else the Xinerama screens, else the whole root window.
#pragma once

#include "x11_display.h"

#define X11_MONITOR_NAME_LEN 64

struct x11_monitor {
    int x;  // origin on the root window
    int y;
    int width;
    int height;
    char name[X11_MONITOR_NAME_LEN];  // RandR name, "xinerama-N" or "root"
};

enum {
    X11_MONITORS_NONE = 0,
    X11_MONITORS_RANDR = 1,
    X11_MONITORS_XINERAMA = 2,
    X11_MONITORS_ROOT = 3,
};

// Fills at most max entries and returns how many monitors there are (at most
// max); 0 when the display cannot be asked. *source (may be null) tells which
// of the three lists answered.
int x11_monitor_list(x11_display *d, x11_monitor *out, int max, int *source);
