/*
 * Asks the server to suspend or resume its screen saver. The code first checks that the extension
 * is present and that its version is at least 1.1, and returns 0 if either check fails.
 */
#include "x11_screensaver.h"

#include <xcb/screensaver.h>

#include <cstdlib>

int x11_screensaver_suspend(x11_display *d, int suspend)
{
    if (!x11_display_ok(d)) {
        return 0;
    }
    const xcb_query_extension_reply_t *ext = x11_extension(d, &xcb_screensaver_id);
    if (ext == nullptr || !ext->present) {
        return 0;
    }
    xcb_screensaver_query_version_reply_t *v =
        x11_reply_to<xcb_screensaver_query_version_reply_t>(d, xcb_screensaver_query_version(d->conn, 1, 1));
    if (v == nullptr) {
        return 0;
    }
    // Suspend arrived with version 1.1 of the extension.
    bool has_suspend = v->server_major_version > 1 || (v->server_major_version == 1 && v->server_minor_version >= 1);
    free(v);
    if (!has_suspend) {
        return 0;
    }
    // The checked request lets x11_request_ok see an error reply; any nonzero suspend is sent as
    // 1.
    return x11_request_ok(d, xcb_screensaver_suspend_checked(d->conn, suspend ? 1 : 0));
}
