// One connection to the X display named by DISPLAY. Every capture thread opens
// its own: xcb connections are not shared between grabbing threads, and X
// errors come back as failed replies of the request that caused them, so a
// monitor or window that vanished fails one call instead of ending the process.
//
// Short queries (the monitor and window lists) go through the process's one
// shared connection instead. An X server resets when its last client leaves
// and drops every connection made while it does; a connection per query made
// the server reset between two queries of one request, and the second one
// failed. The shared connection stays open, so the server never resets under
// us.
#pragma once

#include <xcb/xcb.h>

#include <functional>

struct x11_display {
    xcb_connection_t *conn;
    xcb_screen_t *screen;  // the default screen of the connection
    // A reply did not come in time (a stopped or hung server): replies are
    // not waited for until the one that was late, stalled_seq, has come.
    int stalled;
    unsigned int stalled_seq;
};

// Why a connection could not be made: xcb's connection error
// (XCB_CONN_ERROR ...), errno as the last attempt left it (0 when it did not
// set it) and how many attempts were made.
struct x11_open_error {
    int xcb;
    int sys;
    int attempts;
    // The display is there but did not answer in time: X11_STALL_NEW when a
    // query waited for it now, X11_STALL_ONGOING when it had not answered
    // since an earlier query and was not waited for again.
    int stalled;
};

enum {
    X11_STALL_NONE = 0,
    X11_STALL_NEW = 1,
    X11_STALL_ONGOING = 2,
};

// Longest wait for one reply: a server that is stopped or hung must not hold
// the thread that asks (for the shared connection, the request thread) for
// longer.
#define X11_REPLY_WAIT_MS 2000

// How long a connection the server drops while it is being made (a server
// resetting) is tried again before giving up. A display that is not there,
// or none named, fails at once.
#define X11_OPEN_RETRY_MS 1500

// 1 when connected; on failure *d is left empty. *why (may be null) tells why
// the last attempt failed, also after a success that needed more than one.
int x11_display_open(x11_display *d, x11_open_error *why = nullptr);
// Accepts an empty or null record.
void x11_display_close(x11_display *d);
// 1 while the connection is usable.
int x11_display_ok(const x11_display *d);
// The reply (or null) to the request numbered seq (a cookie's sequence),
// waited for at most X11_REPLY_WAIT_MS; the caller frees it. A reply that
// does not come in time marks the connection stalled, and while it stays so
// replies are not waited for (null at once) unless the late one has come
// meanwhile. An X error gives null too.
void *x11_reply(x11_display *d, unsigned int seq);
// x11_reply to a request's cookie, typed as its reply R.
template <class R, class Cookie>
R *x11_reply_to(x11_display *d, Cookie cookie)
{
    return static_cast<R *>(x11_reply(d, cookie.sequence));
}
// 1 when the server carried out the checked request of cookie without an
// error, waiting for it as x11_reply does; 0 on an error or no answer.
int x11_request_ok(x11_display *d, xcb_void_cookie_t cookie);
// The extension's data (as xcb_get_extension_data), asked for with a bounded
// wait; null when absent or when the server did not answer.
const xcb_query_extension_reply_t *x11_extension(x11_display *d, xcb_extension_t *ext);
// A short description of an xcb connection error code.
const char *x11_display_error_text(int xcb);

// Runs query on the shared connection, one query at a time, and returns what
// it returned. The connection is opened on first use and again when it broke
// or DISPLAY names another display; a query during which the connection
// broke runs once more on a new one. 0 without running the query when no
// connection could be had (*why, may be null, tells why). A query during
// which the server did not answer in time gives 0 with why->stalled set;
// until the server has answered the late request, later queries are not run
// (0 at once, X11_STALL_ONGOING), and once it has, the connection, which
// lost replies on the way, is made anew.
int x11_shared_query(const std::function<int(x11_display *)> &query, x11_open_error *why);
// 1 while the shared connection waits for the server to answer a late
// request (see x11_shared_query).
int x11_shared_stalled();
