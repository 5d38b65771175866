/*
 * Lists capturable top-level windows and finds where a window lies on the screen. x11_window_list
 * interns a fixed set of atoms in one batch and reads the manager's stacking list, or the root's
 * children when that list is missing. It walks the list from the top and keeps the windows that
 * capturable accepts, reading each title on the way. get_property and get_cardinals turn a missing
 * property, a wrong type or format, or a failed reply into an empty value. x11_window_rect asks
 * for geometry and translated origin together, and x11_window_visible_rect clips the result to the
 * root's size.
 */
#include "x11_window.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Indexes both kAtomNames and Atoms::a, and A_COUNT sizes them both, so the names must stay in
// this order.
enum AtomId {
    A_CLIENT_LIST_STACKING,
    A_NET_WM_NAME,
    A_UTF8_STRING,
    A_WM_TYPE,
    A_WM_TYPE_NORMAL,
    A_WM_TYPE_DIALOG,
    A_WM_STATE_NET,
    A_WM_STATE_HIDDEN,
    A_WM_STATE,
    A_WM_DESKTOP,
    A_CURRENT_DESKTOP,
    A_COUNT
};

const char *const kAtomNames[A_COUNT] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME",  "UTF8_STRING",          "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
    "WM_STATE",                  "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP",
};

// WM_STATE's first value 3 is the ICCCM IconicState; 0xffffffff in _NET_WM_DESKTOP means the
// window is on all desktops.
const uint32_t kIconicState = 3;
const uint32_t kAllDesktops = 0xffffffffu;
// Longest property value read, in 32-bit units.
const uint32_t kPropUnits = 65536;

struct Atoms {
    // Zero-initialised, so an atom whose interning failed stays XCB_ATOM_NONE, which get_property
    // treats as absent.
    xcb_atom_t a[A_COUNT] = {};
};

bool intern_atoms(x11_display *d, Atoms *atoms)
{
    // All requests are sent before any reply is awaited, so the round trips overlap.
    xcb_intern_atom_cookie_t cookies[A_COUNT];
    for (int i = 0; i < A_COUNT; i++) {
        cookies[i] = xcb_intern_atom(d->conn, 0, static_cast<uint16_t>(strlen(kAtomNames[i])), kAtomNames[i]);
    }
    bool ok = true;
    for (int i = 0; i < A_COUNT; i++) {
        xcb_intern_atom_reply_t *r = x11_reply_to<xcb_intern_atom_reply_t>(d, cookies[i]);
        if (r == nullptr) {
            ok = false;
            // Goes on collecting the remaining replies; a single failure makes the whole result
            // false.
            continue;
        }
        atoms->a[i] = r->atom;
        free(r);
    }
    return ok;
}

// A property's value as bytes; empty when absent or of another type/format.
std::string get_property(x11_display *d, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format)
{
    std::string out;
    if (prop == XCB_ATOM_NONE) {
        return out;
    }
    xcb_get_property_reply_t *r =
        x11_reply_to<xcb_get_property_reply_t>(d, xcb_get_property(d->conn, 0, w, prop, type, 0, kPropUnits));
    if (r == nullptr) {
        return out;
    }
    // On a type mismatch the server sends back the actual type and no value, and this check
    // rejects it.
    if (r->type == type && r->format == format) {
        int len = xcb_get_property_value_length(r);
        if (len > 0) {
            out.assign(static_cast<const char *>(xcb_get_property_value(r)), static_cast<size_t>(len));
        }
    }
    free(r);
    return out;
}

std::vector<uint32_t> get_cardinals(x11_display *d, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type)
{
    std::string bytes = get_property(d, w, prop, type, 32);
    // Whole 32-bit values only: 12 bytes give 3 values and trailing bytes are dropped. memcpy
    // needs no alignment of the string's data.
    std::vector<uint32_t> out(bytes.size() / 4);
    if (!out.empty()) {
        memcpy(out.data(), bytes.data(), out.size() * 4);
    }
    return out;
}

bool contains(const std::vector<uint32_t> &list, uint32_t v)
{
    for (uint32_t x : list) {
        if (x == v) {
            return true;
        }
    }
    return false;
}

void read_title(x11_display *d, xcb_window_t w, const Atoms &at, char *out)
{
    // Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME as STRING.
    std::string t = get_property(d, w, at.a[A_NET_WM_NAME], at.a[A_UTF8_STRING], 8);
    if (t.empty()) {
        t = get_property(d, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8);
    }
    // Stops at an embedded NUL, then cuts to 255 bytes: a 300-byte title keeps its first 255 bytes
    // plus the terminator.
    size_t n = strnlen(t.c_str(), t.size());
    if (n > X11_WINDOW_TITLE_LEN - 1) {
        n = X11_WINDOW_TITLE_LEN - 1;
    }
    memcpy(out, t.data(), n);
    out[n] = '\0';
}

bool capturable(x11_display *d, xcb_window_t w, const Atoms &at, int64_t current_desktop, char *title)
{
    xcb_get_window_attributes_reply_t *attr =
        x11_reply_to<xcb_get_window_attributes_reply_t>(d, xcb_get_window_attributes(d->conn, w));
    if (attr == nullptr) {
        return false;
    }
    // Viewable means mapped with all ancestors mapped.
    bool shown = attr->map_state == XCB_MAP_STATE_VIEWABLE && !attr->override_redirect &&
                 attr->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    free(attr);
    if (!shown) {
        return false;
    }
    std::vector<uint32_t> types = get_cardinals(d, w, at.a[A_WM_TYPE], XCB_ATOM_ATOM);
    // A window with no type property counts as ordinary; with a type list, it needs NORMAL or
    // DIALOG among the types.
    if (!types.empty() && !contains(types, at.a[A_WM_TYPE_NORMAL]) && !contains(types, at.a[A_WM_TYPE_DIALOG])) {
        return false;
    }
    if (contains(get_cardinals(d, w, at.a[A_WM_STATE_NET], XCB_ATOM_ATOM), at.a[A_WM_STATE_HIDDEN])) {
        return false;
    }
    std::vector<uint32_t> wm_state = get_cardinals(d, w, at.a[A_WM_STATE], at.a[A_WM_STATE]);
    if (!wm_state.empty() && wm_state[0] == kIconicState) {
        return false;
    }
    std::vector<uint32_t> desk = get_cardinals(d, w, at.a[A_WM_DESKTOP], XCB_ATOM_CARDINAL);
    // A current_desktop of -1 turns this filter off. With desktop 2 current, a window on 0 is
    // skipped and one on 0xffffffff is kept.
    if (current_desktop >= 0 && !desk.empty() && desk[0] != kAllDesktops && desk[0] != current_desktop) {
        return false;
    }
    xcb_get_geometry_reply_t *g = x11_reply_to<xcb_get_geometry_reply_t>(d, xcb_get_geometry(d->conn, w));
    if (g == nullptr) {
        return false;
    }
    bool sized = g->width > 0 && g->height > 0;
    free(g);
    if (!sized) {
        return false;
    }
    read_title(d, w, at, title);
    // The title is read last, only for windows that passed every other test; an empty title
    // rejects the window.
    return title[0] != '\0';
}

}  // namespace

std::vector<x11_window> x11_window_list(x11_display *d)
{
    std::vector<x11_window> out;
    if (!x11_display_ok(d)) {
        return out;
    }
    xcb_window_t root = d->screen->root;
    Atoms at;
    if (!intern_atoms(d, &at)) {
        return out;
    }
    // Both lists run from the bottom of the stack to the top.
    std::vector<uint32_t> stack = get_cardinals(d, root, at.a[A_CLIENT_LIST_STACKING], XCB_ATOM_WINDOW);
    if (stack.empty()) {
        // If this query fails too, the stack stays empty and the result is empty.
        xcb_query_tree_reply_t *tree = x11_reply_to<xcb_query_tree_reply_t>(d, xcb_query_tree(d->conn, root));
        if (tree != nullptr) {
            xcb_window_t *kids = xcb_query_tree_children(tree);
            stack.assign(kids, kids + xcb_query_tree_children_length(tree));
            free(tree);
        }
    }
    std::vector<uint32_t> cur = get_cardinals(d, root, at.a[A_CURRENT_DESKTOP], XCB_ATOM_CARDINAL);
    int64_t current_desktop = cur.empty() ? -1 : int64_t(cur[0]);
    // Walking backwards puts the top-most window first.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        x11_window w;
        w.id = *it;
        if (capturable(d, *it, at, current_desktop, w.title)) {
            out.push_back(w);
        }
    }
    return out;
}

int x11_window_find(x11_display *d, const char *prefix, x11_window *out)
{
    if (prefix == nullptr || out == nullptr) {
        return 0;
    }
    // An empty prefix matches the first listed window.
    size_t n = strlen(prefix);
    for (const x11_window &w : x11_window_list(d)) {
        if (strncasecmp(w.title, prefix, n) == 0) {
            *out = w;
            return 1;
        }
    }
    return 0;
}

int x11_window_rect(x11_display *d, uint32_t id, x11_rect *r)
{
    if (!x11_display_ok(d) || id == 0 || r == nullptr) {
        return 0;
    }
    xcb_connection_t *c = d->conn;
    xcb_get_geometry_cookie_t gc = xcb_get_geometry(c, id);
    // Translating the window's (0,0) gives its origin on the root, because the geometry reply's x
    // and y are relative to the parent, such as a manager frame.
    xcb_translate_coordinates_cookie_t tc = xcb_translate_coordinates(c, id, d->screen->root, 0, 0);
    xcb_get_geometry_reply_t *g = x11_reply_to<xcb_get_geometry_reply_t>(d, gc);
    xcb_translate_coordinates_reply_t *t = x11_reply_to<xcb_translate_coordinates_reply_t>(d, tc);
    // A zero-size window counts as gone.
    int ok = g != nullptr && t != nullptr && g->width > 0 && g->height > 0;
    if (ok) {
        r->x = t->dst_x;
        r->y = t->dst_y;
        r->width = g->width;
        r->height = g->height;
    }
    free(g);
    free(t);
    return ok;
}

int x11_window_visible_rect(x11_display *d, uint32_t id, x11_rect *r)
{
    x11_rect w;
    if (r == nullptr || !x11_window_rect(d, id, &w)) {
        return 0;
    }
    // In int64: a huge window near the edge must not wrap the sums.
    int64_t left = w.x > 0 ? w.x : 0;
    int64_t top = w.y > 0 ? w.y : 0;
    int64_t right = int64_t(w.x) + w.width;
    int64_t bottom = int64_t(w.y) + w.height;
    // Clipping example on a 1920-wide screen: x -100 with width 300 gives left 0 and right 200, so
    // the width is 200.
    if (right > d->screen->width_in_pixels) {
        right = d->screen->width_in_pixels;
    }
    if (bottom > d->screen->height_in_pixels) {
        bottom = d->screen->height_in_pixels;
    }
    // A wholly off-screen window, such as x 2000 on that screen, gives left 2000 and right 1920,
    // and returns 0.
    if (right <= left || bottom <= top) {
        return 0;
    }
    r->x = static_cast<int>(left);
    r->y = static_cast<int>(top);
    r->width = static_cast<int>(right - left);
    r->height = static_cast<int>(bottom - top);
    return 1;
}
