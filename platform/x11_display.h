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
};

// Why a connection could not be made: xcb's connection error
// (XCB_CONN_ERROR ...), errno as the last attempt left it (0 when it did not
// set it) and how many attempts were made.
struct x11_open_error {
    int xcb;
    int sys;
    int attempts;
};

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
// A short description of an xcb connection error code.
const char *x11_display_error_text(int xcb);

// Runs query on the shared connection, one query at a time, and returns what
// it returned. The connection is opened on first use and again when it broke
// or DISPLAY names another display; a query during which the connection
// broke runs once more on a new one. 0 without running the query when no
// connection could be had (*why, may be null, tells why).
int x11_shared_query(const std::function<int(x11_display *)> &query, x11_open_error *why);
