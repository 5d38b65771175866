// Damage-driven capture: the server tells us which parts of the screen were
// drawn; a picture is grabbed over MIT-SHM only when the watched rectangle
// changed, at most at the requested rate, and at least once a second even
// when nothing changed so that a viewer who joins late still gets a key frame.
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

#define FRAMEWICK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const int kKeepAliveMs = 1000;
const double kDefaultFps = 25.0;

struct capture {
    x11_display d = {nullptr, nullptr};
    x11_grab *grab = nullptr;
    xcb_damage_damage_t damage = 0;
    uint32_t drawable = 0;
    int x = 0, y = 0, width = 0, height = 0;  // watched rectangle in the drawable
    bool draw_cursor = false;
    int interval_ms = 40;
    int wake[2] = {-1, -1};
    std::atomic<bool> run{false};
    std::thread thread;
    std::mutex cb_lock;
    framewick_frame_cb cb = nullptr;
    void *user = nullptr;
};

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void destroy(capture *c)
{
    if (c->grab != nullptr) {
        x11_grab_close(c->grab);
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
    if (window != 0) {
        xcb_generic_error_t *err = nullptr;
        xcb_get_geometry_reply_t *g =
            xcb_get_geometry_reply(c->d.conn, xcb_get_geometry(c->d.conn, window), &err);
        if (g == nullptr) {
            free(err);
            destroy(c);
            return nullptr;
        }
        width = g->width;
        height = g->height;
        free(g);
    }
    c->x = x;
    c->y = y;
    c->width = width;
    c->height = height;
    c->draw_cursor = cursor && x11_cursor_init(&c->d);
    if (!(fps > 0.0) || fps > 1000.0) {
        fps = kDefaultFps;
    }
    c->interval_ms = static_cast<int>(1000.0 / fps);
    if (c->interval_ms < 1) {
        c->interval_ms = 1;
    }
    c->grab = x11_grab_open(&c->d, c->drawable, x, y, width, height);
    if (c->grab == nullptr) {
        destroy(c);
        return nullptr;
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
    return c;
}

bool intersects(const capture *c, const xcb_rectangle_t &r)
{
    return r.x < c->x + c->width && c->x < r.x + r.width && r.y < c->y + c->height && c->y < r.y + r.height;
}

// Reads every queued event; true when damage touched the watched rectangle.
bool drain_events(capture *c, bool *broken)
{
    bool dirty = false;
    uint8_t damage_event = xcb_get_extension_data(c->d.conn, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    while (xcb_generic_event_t *ev = xcb_poll_for_event(c->d.conn)) {
        if ((ev->response_type & 0x7f) == damage_event) {
            auto *dn = reinterpret_cast<xcb_damage_notify_event_t *>(ev);
            if (intersects(c, dn->area)) {
                dirty = true;
            }
            // Emptying the damage re-arms the bounding-box report.
            xcb_damage_subtract(c->d.conn, c->damage, XCB_NONE, XCB_NONE);
        }
        free(ev);
    }
    xcb_flush(c->d.conn);
    if (xcb_connection_has_error(c->d.conn)) {
        *broken = true;
    }
    return dirty;
}

void deliver(capture *c)
{
    uint8_t *bgra = nullptr;
    int stride = 0;
    if (!x11_grab_frame(c->grab, &bgra, &stride)) {
        return;
    }
    if (c->draw_cursor) {
        x11_cursor_draw(&c->d, bgra, stride, c->width, c->height, c->x, c->y);
    }
    std::lock_guard<std::mutex> lock(c->cb_lock);
    if (c->cb != nullptr) {
        c->cb(reinterpret_cast<framewick_handle>(c), c->width, c->height, stride, bgra, c->user);
    }
}

[[maybe_unused]] void run_capture(capture *c)
{
    x11_screensaver_suspend(&c->d, 1);
    bool dirty = true;  // the first picture goes out at once
    int64_t last = -1;
    bool broken = false;
    while (c->run.load() && !broken) {
        if (drain_events(c, &broken)) {
            dirty = true;
        }
        int64_t now = now_ms();
        int64_t since = last < 0 ? INT64_MAX : now - last;
        if ((dirty && since >= c->interval_ms) || since >= kKeepAliveMs) {
            // Damage reported from here on belongs to the next picture.
            // The rate counts from the start of one picture to the next.
            dirty = false;
            last = now;
            deliver(c);
            continue;
        }
        int64_t wait = dirty ? c->interval_ms - since : kKeepAliveMs - since;
        if (wait < 1) {
            wait = 1;
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(c->d.conn), POLLIN, 0}, {c->wake[0], POLLIN, 0}};
        poll(fds, 2, static_cast<int>(wait));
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
