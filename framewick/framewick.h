// The capture library's five operations, looked up by name at run time by the
// server. A monitor or window is described by a small record (the Linux form
// of the monitor and window handles) that also carries the highest picture
// rate the caller wants.
#pragma once

#include <cstdint>

extern "C" {

typedef intptr_t framewick_handle;  // 0: none

// Called on the library's own thread for every picture: top-down 32-bit BGRA,
// stride bytes from one row to the next, valid only during the call.
// Pictures come at the caller's rate whether or not the screen changed. A
// picture that did not change since the previous call is handed again at the
// same address; a picture grabbed anew never comes at the address of the
// previous call. So a receiver may keep what it made of the previous picture
// (its colour conversion) when the address repeats.
typedef void (*framewick_frame_cb)(framewick_handle handle, int width, int height, int stride, uint8_t *bgra,
                                   void *user);

struct framewick_monitor {
    int x;  // the monitor's rectangle on the root window of DISPLAY
    int y;
    int width;
    int height;
    double max_fps;  // pictures a second; 0 or less: 25
};

struct framewick_window {
    uint32_t window;  // X window id on DISPLAY
    double max_fps;
};

framewick_handle framewick_init_monitor(const framewick_monitor *monitor);
framewick_handle framewick_init_window(const framewick_window *window);
void framewick_set_callback(framewick_handle handle, framewick_frame_cb cb, void *user);
uint8_t framewick_start(framewick_handle handle);
// Returns only after the last callback has returned; no callback follows.
void framewick_uninit(framewick_handle handle);

typedef framewick_handle (*framewick_init_monitor_fn)(const framewick_monitor *);
typedef framewick_handle (*framewick_init_window_fn)(const framewick_window *);
typedef void (*framewick_set_callback_fn)(framewick_handle, framewick_frame_cb, void *);
typedef uint8_t (*framewick_start_fn)(framewick_handle);
typedef void (*framewick_uninit_fn)(framewick_handle);
}
