#include "x11_display.h"

int x11_display_open(x11_display *d)
{
    if (d == nullptr) {
        return 0;
    }
    d->conn = nullptr;
    d->screen = nullptr;
    int screen_num = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen_num);
    if (c == nullptr || xcb_connection_has_error(c)) {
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
        xcb_disconnect(c);
        return 0;
    }
    d->conn = c;
    d->screen = it.data;
    return 1;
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
