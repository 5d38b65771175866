// Copies a rectangle of a drawable (the root window at a monitor's offset, or
// a window) into 32-bit BGRA pixels, rows top to bottom, over MIT-SHM when
// the server offers it and with plain GetImage otherwise. Only 24- and 32-bit
// TrueColor displays with the usual little-endian layout are served.
#pragma once

#include <cstdint>

#include "x11_display.h"

struct x11_grab;

// The grab uses d's connection for every request; d must outlive it and be
// used by one thread at a time. drawable 0 means the root window. Null when
// the display's pixel layout is not BGRA or the shared segment and plain
// buffer cannot be made.
x11_grab *x11_grab_open(x11_display *d, uint32_t drawable, int x, int y, int width, int height);
void x11_grab_close(x11_grab *g);

// Fills the buffer; 1 on success, 0 when the server refused (the drawable
// went away or the rectangle no longer lies inside it). *bgra stays valid
// until the next grab or the close.
int x11_grab_frame(x11_grab *g, uint8_t **bgra, int *stride);

// 1 when grabs go through a shared-memory segment.
int x11_grab_uses_shm(const x11_grab *g);
int x11_grab_width(const x11_grab *g);
int x11_grab_height(const x11_grab *g);
