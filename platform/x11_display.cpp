#include "x11_display.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

int open_once(x11_display *d, x11_open_error *why)
{
    int screen_num = 0;
    errno = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen_num);
    int err = c != nullptr ? xcb_connection_has_error(c) : XCB_CONN_CLOSED_MEM_INSUFFICIENT;
    if (err != 0) {
        why->xcb = err;
        why->sys = errno;
        if (c != nullptr) {
            xcb_disconnect(c);
        }
        return 0;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int k = 0; k < screen_num && it.rem > 0; k++) {
        xcb_screen_next(&it);
    }
    if (it.rem <= 0 || it.data == nullptr) {
        why->xcb = XCB_CONN_CLOSED_INVALID_SCREEN;
        why->sys = 0;
        xcb_disconnect(c);
        return 0;
    }
    d->conn = c;
    d->screen = it.data;
    return 1;
}

// A server that reset or was too busy dropped the connection during its
// set-up (the peer reset it or closed it while xcb waited for the reply).
// Nothing listening on the display's socket, no display named and the other
// errors are final.
bool worth_another_try(const x11_open_error &why)
{
    return why.xcb == XCB_CONN_ERROR && why.sys != ENOENT && why.sys != ECONNREFUSED && why.sys != EACCES &&
           why.sys != EMFILE && why.sys != ENFILE;
}

void sleep_ms(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::mutex g_shared_lock;
x11_display g_shared = {nullptr, nullptr};
std::string g_shared_name;  // the DISPLAY it was opened for

std::string display_name()
{
    const char *name = getenv("DISPLAY");
    return name != nullptr ? name : "";
}

}  // namespace

int x11_display_open(x11_display *d, x11_open_error *why)
{
    x11_open_error local = {0, 0, 0};
    x11_open_error &w = why != nullptr ? *why : local;
    w = {0, 0, 0};
    if (d == nullptr) {
        return 0;
    }
    d->conn = nullptr;
    d->screen = nullptr;
    int64_t deadline = now_ms() + X11_OPEN_RETRY_MS;
    int pause_ms = 20;
    for (;;) {
        w.attempts++;
        if (open_once(d, &w)) {
            return 1;
        }
        if (!worth_another_try(w) || now_ms() + pause_ms > deadline) {
            return 0;
        }
        sleep_ms(pause_ms);
        pause_ms = pause_ms < 200 ? pause_ms * 2 : 200;
    }
}

void x11_display_close(x11_display *d)
{
    if (d == nullptr) {
        return;
    }
    if (d->conn != nullptr) {
        xcb_disconnect(d->conn);
    }
    d->conn = nullptr;
    d->screen = nullptr;
}

int x11_display_ok(const x11_display *d)
{
    return d != nullptr && d->conn != nullptr && !xcb_connection_has_error(d->conn);
}

const char *x11_display_error_text(int xcb)
{
    switch (xcb) {
    case 0:
        return "none";
    case XCB_CONN_ERROR:
        return "connection failed or closed by the server";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "no display named, or the name is invalid";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
        return "descriptor passing failed";
    default:
        return "unknown";
    }
}

int x11_shared_query(const std::function<int(x11_display *)> &query, x11_open_error *why)
{
    std::lock_guard<std::mutex> lock(g_shared_lock);
    x11_open_error local = {0, 0, 0};
    x11_open_error &w = why != nullptr ? *why : local;
    w = {0, 0, 0};
    std::string name = display_name();
    for (int round = 0; round < 2; round++) {
        if (!x11_display_ok(&g_shared) || name != g_shared_name) {
            x11_display_close(&g_shared);
            if (!x11_display_open(&g_shared, &w)) {
                return 0;
            }
            g_shared_name = name;
        }
        int result = query(&g_shared);
        if (x11_display_ok(&g_shared)) {
            return result;
        }
        // The server went away or dropped us under the query.
        w = {xcb_connection_has_error(g_shared.conn), errno, w.attempts};
    }
    return 0;
}
