/*
 * Builds the list of monitor rectangles from RandR monitors first, then Xinerama screens, and last
 * the root window's size as a single monitor. Each lister returns 0 when its extension is absent,
 * too old or inactive, or when a reply fails, and x11_monitor_list then tries the next source.
 * set_monitor fills one entry and bounds its name to the field. The root fallback is skipped when
 * the connection is broken or marked stalled.
 */
#include "x11_monitor.h"

#include <xcb/randr.h>
#include <xcb/xinerama.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void set_monitor(x11_monitor *m, int x, int y, int w, int h, const char *name, int name_len)
{
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    // Leaves room for the terminator: a name_len of 100 copies 63 bytes. A negative length, as a
    // failed snprintf would give, yields an empty name.
    int n = name_len < X11_MONITOR_NAME_LEN - 1 ? name_len : X11_MONITOR_NAME_LEN - 1;
    if (n < 0) {
        n = 0;
    }
    memcpy(m->name, name, n);
    m->name[n] = '\0';
}

int list_randr(x11_display *d, x11_monitor *out, int max)
{
    const xcb_query_extension_reply_t *ext = x11_extension(d, &xcb_randr_id);
    if (ext == nullptr || !ext->present) {
        return 0;
    }
    xcb_randr_query_version_reply_t *ver =
        x11_reply_to<xcb_randr_query_version_reply_t>(d, xcb_randr_query_version(d->conn, 1, 5));
    if (ver == nullptr) {
        return 0;
    }
    // GetMonitors exists only from RandR 1.5 on, and the reply carries the server's version: 1.4
    // falls back to Xinerama, while 2.0 passes.
    bool has_monitors = ver->major_version > 1 || (ver->major_version == 1 && ver->minor_version >= 5);
    free(ver);
    if (!has_monitors) {
        return 0;
    }
    xcb_randr_get_monitors_reply_t *r =
        x11_reply_to<xcb_randr_get_monitors_reply_t>(d, xcb_randr_get_monitors(d->conn, d->screen->root, 1));
    if (r == nullptr) {
        return 0;
    }
    int count = 0;
    xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(r);
    for (; it.rem > 0 && count < max; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t *mi = it.data;
        // Zero-size monitors are skipped without taking a slot, because count moves only when an
        // entry is filled.
        if (mi->width == 0 || mi->height == 0) {
            continue;
        }
        char name[X11_MONITOR_NAME_LEN];
        // A failed name lookup leaves len at 0, so the monitor is still listed, with an empty
        // name.
        int len = 0;
        xcb_get_atom_name_reply_t *an =
            x11_reply_to<xcb_get_atom_name_reply_t>(d, xcb_get_atom_name(d->conn, mi->name));
        if (an != nullptr) {
            len = xcb_get_atom_name_name_length(an);
            // Clamped here as well, so that the memcpy stays inside the local buffer.
            if (len > X11_MONITOR_NAME_LEN - 1) {
                len = X11_MONITOR_NAME_LEN - 1;
            }
            memcpy(name, xcb_get_atom_name_name(an), len);
            free(an);
        }
        set_monitor(&out[count++], mi->x, mi->y, mi->width, mi->height, name, len);
    }
    free(r);
    return count;
}

int list_xinerama(x11_display *d, x11_monitor *out, int max)
{
    const xcb_query_extension_reply_t *ext = x11_extension(d, &xcb_xinerama_id);
    if (ext == nullptr || !ext->present) {
        return 0;
    }
    xcb_xinerama_is_active_reply_t *act =
        x11_reply_to<xcb_xinerama_is_active_reply_t>(d, xcb_xinerama_is_active(d->conn));
    // A failed reply counts as inactive; free of a null pointer does nothing.
    bool active = act != nullptr && act->state != 0;
    free(act);
    if (!active) {
        return 0;
    }
    xcb_xinerama_query_screens_reply_t *r =
        x11_reply_to<xcb_xinerama_query_screens_reply_t>(d, xcb_xinerama_query_screens(d->conn));
    if (r == nullptr) {
        return 0;
    }
    int count = 0;
    xcb_xinerama_screen_info_iterator_t it = xcb_xinerama_query_screens_screen_info_iterator(r);
    // Stops at max, so further screens are neither stored nor counted.
    for (; it.rem > 0 && count < max; xcb_xinerama_screen_info_next(&it)) {
        char name[X11_MONITOR_NAME_LEN];
        // Names follow the server's order: the first screen becomes xinerama-0.
        int len = snprintf(name, sizeof(name), "xinerama-%d", count);
        set_monitor(&out[count], it.data->x_org, it.data->y_org, it.data->width, it.data->height, name, len);
        count++;
    }
    free(r);
    return count;
}

}  // namespace

int x11_monitor_list(x11_display *d, x11_monitor *out, int max, int *source)
{
    // Cleared first, so that every early return reports no source.
    if (source != nullptr) {
        *source = X11_MONITORS_NONE;
    }
    if (!x11_display_ok(d) || out == nullptr || max <= 0) {
        return 0;
    }
    int n = list_randr(d, out, max);
    // When RandR yields nothing, for example only zero-size monitors, the search falls through to
    // Xinerama.
    if (n > 0) {
        if (source != nullptr) {
            *source = X11_MONITORS_RANDR;
        }
        return n;
    }
    n = list_xinerama(d, out, max);
    if (n > 0) {
        if (source != nullptr) {
            *source = X11_MONITORS_XINERAMA;
        }
        return n;
    }
    // A server that stopped answering has not told which monitors it has.
    if (!x11_display_ok(d) || d->stalled) {
        return 0;
    }
    set_monitor(&out[0], 0, 0, d->screen->width_in_pixels, d->screen->height_in_pixels, "root", 4);
    if (source != nullptr) {
        *source = X11_MONITORS_ROOT;
    }
    return 1;
}
