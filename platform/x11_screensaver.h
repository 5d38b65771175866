// Keeps the screen saver from starting while a capture runs. The suspension
// belongs to the connection: closing it ends the suspension too.
#pragma once

#include "x11_display.h"

// suspend 1 starts, 0 ends the suspension; 1 when the server accepted it.
int x11_screensaver_suspend(x11_display *d, int suspend);
