// Damage-driven capture that delivers at a steady rate. The X server tells
// us which parts of the screen were drawn and when the cursor image changes;
// the pointer's place is read at every picture. Pictures go out at the rate
// the caller asked for whatever happens on the screen, because the encoders
// count pictures, not time: their key frame "about every second" and a late
// joiner's first picture depend on pictures coming at that rate. A new grab
// over MIT-SHM is made only when the watched rectangle was drawn on, the
// pointer moved or its image changed, and at least once a second anyway (a
// change the damage reports missed shows within a second); otherwise the
// last picture is handed again, at the same address, without a grab.
#include "framewick.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "x11_cursor.h"
#include "x11_display.h"
#include "x11_grab.h"
#include "x11_screensaver.h"
#include "x11_window.h"

#define FRAMEWICK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const int kKeepAliveMs = 1000;
const double kDefaultFps = 25.0;

struct capture {
    x11_display d = {nullptr, nullptr, 0, 0};
    // Two buffers taken in turn: a new picture never lands where the last
    // one handed out lies, so a repeated address means an unchanged picture.
    x11_grab *grab[2] = {nullptr, nullptr};
    int shown = -1;  // buffer of the last picture handed out; -1: none yet
    uint8_t *shown_bgra = nullptr;
    int shown_stride = 0;
    xcb_damage_damage_t damage = 0;
    uint8_t damage_event = 0;
    uint8_t cursor_event = 0;
    int pointer_x = INT32_MIN, pointer_y = INT32_MIN;  // root position at the last grab
    uint32_t drawable = 0;
    int x = 0, y = 0, width = 0, height = 0;  // watched rectangle in the drawable
    // Window form: the window, whose visible part of the root window is
    // grabbed; it is looked up again before every picture, so a window that
    // moved or changed size is followed and a closed one gives no picture.
    uint32_t window = 0;
    bool draw_cursor = false;
    int64_t interval_us = 40000;
    int wake[2] = {-1, -1};
    std::atomic<bool> run{false};
    std::thread thread;
    std::mutex cb_lock;
    framewick_frame_cb cb = nullptr;
    void *user = nullptr;
};

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void destroy(capture *c)
{
    for (x11_grab *g : c->grab) {
        x11_grab_close(g);
    }
    if (c->damage != 0 && x11_display_ok(&c->d)) {
        xcb_damage_destroy(c->d.conn, c->damage);
    }
    x11_display_close(&c->d);
    for (int fd : c->wake) {
        if (fd >= 0) {
            close(fd);
        }
    }
    delete c;
}

bool query_extensions(x11_display *d)
{
    const xcb_query_extension_reply_t *dmg = xcb_get_extension_data(d->conn, &xcb_damage_id);
    const xcb_query_extension_reply_t *fix = xcb_get_extension_data(d->conn, &xcb_xfixes_id);
    if (dmg == nullptr || !dmg->present || fix == nullptr || !fix->present) {
        return false;
    }
    // Damage needs XFixes announced first (its regions).
    xcb_xfixes_query_version_reply_t *fv =
        xcb_xfixes_query_version_reply(d->conn, xcb_xfixes_query_version(d->conn, 4, 0), nullptr);
    xcb_damage_query_version_reply_t *dv =
        xcb_damage_query_version_reply(d->conn, xcb_damage_query_version(d->conn, 1, 1), nullptr);
    bool ok = fv != nullptr && dv != nullptr;
    free(fv);
    free(dv);
    return ok;
}

[[maybe_unused]] capture *open_capture(uint32_t window, int x, int y, int width, int height, double fps, bool cursor)
{
    capture *c = new (std::nothrow) capture;
    if (c == nullptr) {
        return nullptr;
    }
    if (!x11_display_open(&c->d) || !query_extensions(&c->d) || pipe(c->wake) != 0) {
        destroy(c);
        return nullptr;
    }
    c->drawable = window != 0 ? window : c->d.screen->root;
    c->window = window;
    if (window != 0) {
        x11_rect r;
        if (!x11_window_visible_rect(&c->d, window, &r)) {
            destroy(c);
            return nullptr;
        }
        x = r.x;
        y = r.y;
        width = r.width;
        height = r.height;
        // Size and place changes arrive as ConfigureNotify.
        uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c->d.conn, window, XCB_CW_EVENT_MASK, &mask);
    }
    c->x = x;
    c->y = y;
    c->width = width;
    c->height = height;
    c->draw_cursor = cursor && x11_cursor_init(&c->d);
    if (!(fps > 0.0) || fps > 1000.0) {
        fps = kDefaultFps;
    }
    c->interval_us = static_cast<int64_t>(1000000.0 / fps);
    for (x11_grab *&g : c->grab) {
        g = x11_grab_open(&c->d, window != 0 ? 0 : c->drawable, x, y, width, height);
        if (g == nullptr) {
            destroy(c);
            return nullptr;
        }
    }
    c->damage = xcb_generate_id(c->d.conn);
    xcb_generic_error_t *err = xcb_request_check(
        c->d.conn,
        xcb_damage_create_checked(c->d.conn, c->damage, c->drawable, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX));
    if (err != nullptr) {
        free(err);
        c->damage = 0;
        destroy(c);
        return nullptr;
    }
    c->damage_event = xcb_get_extension_data(c->d.conn, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    if (c->draw_cursor) {
        // A new cursor image (a pointer entering another window) changes the
        // picture without drawing on the screen.
        xcb_xfixes_select_cursor_input(c->d.conn, c->d.screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        c->cursor_event = xcb_get_extension_data(c->d.conn, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    }
    return c;
}

bool intersects(const capture *c, const xcb_rectangle_t &r)
{
    return r.x < c->x + c->width && c->x < r.x + r.width && r.y < c->y + c->height && c->y < r.y + r.height;
}

// Reads every queued event; true when damage touched the watched rectangle
// or the cursor image changed.
bool drain_events(capture *c, bool *broken)
{
    bool dirty = false;
    while (xcb_generic_event_t *ev = xcb_poll_for_event(c->d.conn)) {
        uint8_t type = ev->response_type & 0x7f;
        if (c->window != 0 && (type == XCB_CONFIGURE_NOTIFY || type == XCB_DESTROY_NOTIFY)) {
            dirty = true;
        } else if (type == c->damage_event) {
            auto *dn = reinterpret_cast<xcb_damage_notify_event_t *>(ev);
            // A window's damage is in its own coordinates and all of it counts.
            if (c->window != 0 || intersects(c, dn->area)) {
                dirty = true;
            }
            // Emptying the damage re-arms the bounding-box report.
            xcb_damage_subtract(c->d.conn, c->damage, XCB_NONE, XCB_NONE);
        } else if (c->draw_cursor && type == c->cursor_event) {
            dirty = true;
        }
        free(ev);
    }
    xcb_flush(c->d.conn);
    if (xcb_connection_has_error(c->d.conn)) {
        *broken = true;
    }
    return dirty;
}

// Pointer motion draws nothing the damage would report, yet the cursor is
// part of the picture: true when the pointer moved since the last grab.
bool pointer_moved(capture *c)
{
    if (!c->draw_cursor) {
        return false;
    }
    xcb_query_pointer_reply_t *r =
        xcb_query_pointer_reply(c->d.conn, xcb_query_pointer(c->d.conn, c->d.screen->root), nullptr);
    if (r == nullptr) {
        return false;
    }
    bool moved = r->root_x != c->pointer_x || r->root_y != c->pointer_y;
    c->pointer_x = r->root_x;
    c->pointer_y = r->root_y;
    free(r);
    return moved;
}

// Window form: both grabs follow the window's visible rectangle; false when
// the window is gone or wholly off-screen.
bool follow_window(capture *c)
{
    x11_rect r;
    if (!x11_window_visible_rect(&c->d, c->window, &r)) {
        return false;
    }
    if (r.x == c->x && r.y == c->y && r.width == c->width && r.height == c->height) {
        return c->grab[0] != nullptr && c->grab[1] != nullptr;
    }
    c->x = r.x;
    c->y = r.y;
    c->width = r.width;
    c->height = r.height;
    // The pictures of the old grabs go with them.
    c->shown = -1;
    for (x11_grab *&g : c->grab) {
        x11_grab_close(g);
        g = x11_grab_open(&c->d, 0, r.x, r.y, r.width, r.height);
    }
    return c->grab[0] != nullptr && c->grab[1] != nullptr;
}

// Grabs into the buffer not shown last; true when it is the picture to show.
bool grab(capture *c)
{
    // A window that went away (or off the screen) gives no pictures at all,
    // not its last one again.
    if (c->window != 0 && !follow_window(c)) {
        c->shown = -1;
        return false;
    }
    int next = c->shown == 0 ? 1 : 0;
    uint8_t *bgra = nullptr;
    int stride = 0;
    if (!x11_grab_frame(c->grab[next], &bgra, &stride)) {
        return false;
    }
    if (c->draw_cursor) {
        x11_cursor_draw(&c->d, bgra, stride, c->width, c->height, c->x, c->y);
    }
    c->shown = next;
    c->shown_bgra = bgra;
    c->shown_stride = stride;
    return true;
}

void deliver(capture *c)
{
    std::lock_guard<std::mutex> lock(c->cb_lock);
    if (c->cb != nullptr) {
        c->cb(reinterpret_cast<framewick_handle>(c), c->width, c->height, c->shown_stride, c->shown_bgra, c->user);
    }
}

[[maybe_unused]] void run_capture(capture *c)
{
    x11_screensaver_suspend(&c->d, 1);
    int64_t last_grab = 0;
    int64_t due = now_us();  // the first picture goes out at once
    bool broken = false;
    while (c->run.load() && !broken) {
        bool dirty = drain_events(c, &broken);
        // Read every time so that the position is current at each grab.
        if (pointer_moved(c)) {
            dirty = true;
        }
        int64_t now = now_us();
        if (c->shown < 0 || dirty || now - last_grab >= kKeepAliveMs * 1000) {
            // A failed grab (the window went away) hands out nothing new;
            // the last good picture keeps the rate.
            if (grab(c)) {
                last_grab = now;
            }
        }
        if (c->shown >= 0) {
            deliver(c);
        }
        // Steady rate from picture start to picture start; a late picture
        // moves the schedule instead of bunching the next ones.
        due += c->interval_us;
        now = now_us();
        if (due < now) {
            due = now;
        }
        pollfd fd = {c->wake[0], POLLIN, 0};
        int64_t wait_ms = (due - now + 999) / 1000;
        if (wait_ms > 0) {
            poll(&fd, 1, static_cast<int>(wait_ms));
        }
    }
}

}  // namespace

FRAMEWICK_EXPORT framewick_handle framewick_init_monitor(const framewick_monitor *monitor)
{
#ifdef FRAMEWICK_INIT_FAILS
    (void)monitor;
    return 0;
#else
    if (monitor == nullptr || monitor->width <= 0 || monitor->height <= 0) {
        return 0;
    }
    capture *c = open_capture(0, monitor->x, monitor->y, monitor->width, monitor->height, monitor->max_fps, true);
    return reinterpret_cast<framewick_handle>(c);
#endif
}

FRAMEWICK_EXPORT framewick_handle framewick_init_window(const framewick_window *window)
{
#ifdef FRAMEWICK_INIT_FAILS
    (void)window;
    return 0;
#else
    if (window == nullptr || window->window == 0) {
        return 0;
    }
    capture *c = open_capture(window->window, 0, 0, 0, 0, window->max_fps, false);
    return reinterpret_cast<framewick_handle>(c);
#endif
}

FRAMEWICK_EXPORT void framewick_set_callback(framewick_handle handle, framewick_frame_cb cb, void *user)
{
    capture *c = reinterpret_cast<capture *>(handle);
    if (c == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(c->cb_lock);
    c->cb = cb;
    c->user = user;
}

#ifndef FRAMEWICK_WITHOUT_START
FRAMEWICK_EXPORT uint8_t framewick_start(framewick_handle handle)
{
    capture *c = reinterpret_cast<capture *>(handle);
    if (c == nullptr) {
        return 0;
    }
    if (c->run.load()) {
        return 1;
    }
    c->run.store(true);
    try {
        c->thread = std::thread(run_capture, c);
    } catch (...) {
        c->run.store(false);
        return 0;
    }
    return 1;
}
#endif

FRAMEWICK_EXPORT void framewick_uninit(framewick_handle handle)
{
    capture *c = reinterpret_cast<capture *>(handle);
    if (c == nullptr) {
        return;
    }
    c->run.store(false);
    if (c->wake[1] >= 0) {
        char b = 1;
        (void)!write(c->wake[1], &b, 1);
    }
    if (c->thread.joinable()) {
        c->thread.join();
    }
    destroy(c);
}
