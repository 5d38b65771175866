#include "x11_display.h"

#include <poll.h>
#include <xcb/xcbext.h>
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
    d->stalled = 0;
    d->stalled_seq = 0;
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

// 1 with *reply (null for an X error) when the reply to seq has come by
// deadline; 0 when it has not or the connection broke.
int wait_reply(xcb_connection_t *c, unsigned int seq, int64_t deadline, void **reply)
{
    // The request may still sit in xcb's output buffer.
    if (xcb_flush(c) <= 0) {
        return 0;
    }
    for (;;) {
        xcb_generic_error_t *error = nullptr;
        *reply = nullptr;
        if (xcb_poll_for_reply(c, seq, reply, &error)) {
            free(error);
            return 1;
        }
        int64_t left = deadline - now_ms();
        if (xcb_connection_has_error(c) || left <= 0) {
            return 0;
        }
        pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, int(left));
    }
}

// 1 when the connection is not stalled, or the late reply has come within
// wait_ms, which ends the stall.
int settle(x11_display *d, int wait_ms)
{
    if (!d->stalled) {
        return 1;
    }
    void *late = nullptr;
    if (!wait_reply(d->conn, d->stalled_seq, now_ms() + wait_ms, &late)) {
        return 0;
    }
    free(late);
    d->stalled = 0;
    return 1;
}

std::mutex g_shared_lock;
x11_display g_shared = {nullptr, nullptr, 0, 0};
std::string g_shared_name;  // the DISPLAY it was opened for

std::string display_name()
{
    const char *name = getenv("DISPLAY");
    return name != nullptr ? name : "";
}

}  // namespace

int x11_display_open(x11_display *d, x11_open_error *why)
{
    x11_open_error local = {0, 0, 0, 0};
    x11_open_error &w = why != nullptr ? *why : local;
    w = {0, 0, 0, 0};
    if (d == nullptr) {
        return 0;
    }
    *d = {nullptr, nullptr, 0, 0};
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
    *d = {nullptr, nullptr, 0, 0};
}

int x11_display_ok(const x11_display *d)
{
    return d != nullptr && d->conn != nullptr && !xcb_connection_has_error(d->conn);
}

void *x11_reply(x11_display *d, unsigned int seq)
{
    if (!x11_display_ok(d)) {
        return nullptr;
    }
    if (!settle(d, 0)) {
        xcb_discard_reply(d->conn, seq);
        return nullptr;
    }
    void *reply = nullptr;
    if (wait_reply(d->conn, seq, now_ms() + X11_REPLY_WAIT_MS, &reply)) {
        return reply;
    }
    if (x11_display_ok(d)) {
        d->stalled = 1;
        d->stalled_seq = seq;
    }
    return nullptr;
}

int x11_request_ok(x11_display *d, xcb_void_cookie_t cookie)
{
    if (!x11_display_ok(d)) {
        return 0;
    }
    // Once a later request's reply is here, the check no longer waits for
    // the server.
    void *sync = x11_reply(d, xcb_get_input_focus(d->conn).sequence);
    if (sync == nullptr) {
        xcb_discard_reply(d->conn, cookie.sequence);
        return 0;
    }
    free(sync);
    xcb_generic_error_t *err = xcb_request_check(d->conn, cookie);
    int ok = err == nullptr;
    free(err);
    return ok;
}

const xcb_query_extension_reply_t *x11_extension(x11_display *d, xcb_extension_t *ext)
{
    if (!x11_display_ok(d)) {
        return nullptr;
    }
    xcb_prefetch_extension_data(d->conn, ext);
    // Replies come in order: once this one is here, the extension's is too
    // and xcb_get_extension_data no longer waits for the server.
    void *sync = x11_reply(d, xcb_get_input_focus(d->conn).sequence);
    if (sync == nullptr) {
        return nullptr;
    }
    free(sync);
    return xcb_get_extension_data(d->conn, ext);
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
    x11_open_error local = {0, 0, 0, 0};
    x11_open_error &w = why != nullptr ? *why : local;
    w = {0, 0, 0, 0};
    std::string name = display_name();
    if (x11_display_ok(&g_shared) && g_shared.stalled) {
        // Not waited for again: a client asking fast would hold the request
        // thread for a whole wait each time.
        if (!settle(&g_shared, 0)) {
            w.stalled = X11_STALL_ONGOING;
            return 0;
        }
        x11_display_close(&g_shared);
    }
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
            if (g_shared.stalled) {
                w.stalled = X11_STALL_NEW;
                return 0;
            }
            return result;
        }
        // The server went away or dropped us under the query.
        w = {xcb_connection_has_error(g_shared.conn), errno, w.attempts, 0};
    }
    return 0;
}

int x11_shared_stalled()
{
    std::lock_guard<std::mutex> lock(g_shared_lock);
    return x11_display_ok(&g_shared) && g_shared.stalled;
}
