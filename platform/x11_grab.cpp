/*
 * Copies a rectangle of an X drawable (the root window unless another is named) as BGRA on each
 * x11_grab_frame call. x11_grab_open accepts only screens whose pixels already are 32-bit BGRA. It
 * then tries a System V segment attached to the server, into which the server writes frames, and
 * otherwise falls back to a plain buffer that each reply is copied into. The grab keeps the
 * display pointer, so the display must outlive it until x11_grab_close.
 */
#include "x11_grab.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// A non-null shm_addr selects the shared path in every call; otherwise plain holds the last frame.
// stride is always width*4.
struct x11_grab {
    x11_display *d = nullptr;
    xcb_drawable_t drawable = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    // Shared-memory path.
    int shm_id = -1;
    uint8_t *shm_addr = nullptr;
    xcb_shm_seg_t seg = 0;
    // Plain path.
    std::vector<uint8_t> plain;
};

namespace {

// 32 bits per pixel, blue in the low byte, as the encoders take BGRA.
bool layout_is_bgra(x11_display *d)
{
    const xcb_setup_t *setup = xcb_get_setup(d->conn);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return false;
    }
    uint8_t depth = d->screen->root_depth;
    if (depth != 24 && depth != 32) {
        return false;
    }
    bool bpp_ok = false;
    xcb_format_iterator_t fi = xcb_setup_pixmap_formats_iterator(setup);
    for (; fi.rem > 0; xcb_format_next(&fi)) {
        // The last pixmap format listed for the root depth decides whether that depth stores 32
        // bits per pixel.
        if (fi.data->depth == depth) {
            bpp_ok = fi.data->bits_per_pixel == 32;
        }
    }
    if (!bpp_ok) {
        return false;
    }
    xcb_depth_iterator_t di = xcb_screen_allowed_depths_iterator(d->screen);
    for (; di.rem > 0; xcb_depth_next(&di)) {
        xcb_visualtype_iterator_t vi = xcb_depth_visuals_iterator(di.data);
        for (; vi.rem > 0; xcb_visualtype_next(&vi)) {
            if (vi.data->visual_id == d->screen->root_visual) {
                // Only the root visual counts; with LSB-first order these masks put blue, green
                // and red in bytes 0, 1 and 2.
                return vi.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && vi.data->red_mask == 0xff0000 &&
                       vi.data->green_mask == 0xff00 && vi.data->blue_mask == 0xff;
            }
        }
    }
    return false;
}

bool open_shm(x11_grab *g)
{
    const xcb_query_extension_reply_t *ext = x11_extension(g->d, &xcb_shm_id);
    if (ext == nullptr || !ext->present) {
        return false;
    }
    xcb_shm_query_version_reply_t *ver =
        x11_reply_to<xcb_shm_query_version_reply_t>(g->d, xcb_shm_query_version(g->d->conn));
    if (ver == nullptr) {
        return false;
    }
    free(ver);
    // One segment holds a whole frame: 1920x1080 gives 7680*1080 = 8294400 bytes.
    size_t size = size_t(g->stride) * size_t(g->height);
    g->shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (g->shm_id < 0) {
        return false;
    }
    void *addr = shmat(g->shm_id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        shmctl(g->shm_id, IPC_RMID, nullptr);
        g->shm_id = -1;
        return false;
    }
    g->shm_addr = static_cast<uint8_t *>(addr);
    g->seg = xcb_generate_id(g->d->conn);
    // The checked attach is waited for with a bounded wait, so a server that refuses the segment
    // leads to the plain path instead of failing later grabs.
    int attached = x11_request_ok(g->d, xcb_shm_attach_checked(g->d->conn, g->seg, g->shm_id, 0));
    // Marked for removal now, so the segment goes away with the last detach
    // even when the process dies.
    shmctl(g->shm_id, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(g->shm_addr);
        g->shm_addr = nullptr;
        g->shm_id = -1;
        g->seg = 0;
        return false;
    }
    return true;
}

}  // namespace

x11_grab *x11_grab_open(x11_display *d, uint32_t drawable, int x, int y, int width, int height)
{
    // The 16384 limit keeps width*4 within int and the sizes within the 16-bit request fields.
    if (!x11_display_ok(d) || width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        return nullptr;
    }
    if (!layout_is_bgra(d)) {
        return nullptr;
    }
    x11_grab *g = new (std::nothrow) x11_grab;
    if (g == nullptr) {
        return nullptr;
    }
    g->d = d;
    // Drawable 0 means the screen's root window.
    g->drawable = drawable != 0 ? drawable : d->screen->root;
    g->x = x;
    g->y = y;
    g->width = width;
    g->height = height;
    g->stride = width * 4;
    if (!open_shm(g)) {
        try {
            g->plain.resize(size_t(g->stride) * size_t(height));
        } catch (...) {
            delete g;
            return nullptr;
        }
    }
    return g;
}

void x11_grab_close(x11_grab *g)
{
    if (g == nullptr) {
        return;
    }
    if (g->shm_addr != nullptr) {
        // On a broken connection only the local mapping is dropped; the segment, already marked
        // for removal, goes once nothing is attached.
        if (x11_display_ok(g->d)) {
            xcb_shm_detach(g->d->conn, g->seg);
            xcb_flush(g->d->conn);
        }
        shmdt(g->shm_addr);
    }
    delete g;
}

int x11_grab_frame(x11_grab *g, uint8_t **bgra, int *stride)
{
    if (g == nullptr || bgra == nullptr || stride == nullptr || !x11_display_ok(g->d)) {
        return 0;
    }
    xcb_connection_t *c = g->d->conn;
    xcb_generic_error_t *err = nullptr;
    if (g->shm_addr != nullptr) {
        xcb_shm_get_image_reply_t *r = xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, g->drawable, int16_t(g->x), int16_t(g->y), uint16_t(g->width), uint16_t(g->height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, g->seg, 0),
            &err);
        if (r == nullptr) {
            free(err);
            return 0;
        }
        // The server wrote the pixels straight into the segment, and the reply only confirms it.
        // *bgra points into the segment, which the next frame overwrites.
        free(r);
        *bgra = g->shm_addr;
    } else {
        xcb_get_image_reply_t *r = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, g->drawable, int16_t(g->x), int16_t(g->y),
                          uint16_t(g->width), uint16_t(g->height), ~0u),
            &err);
        if (r == nullptr) {
            free(err);
            return 0;
        }
        size_t len = size_t(xcb_get_image_data_length(r));
        // A reply with fewer bytes than a whole frame is rejected rather than copied short.
        if (len < g->plain.size()) {
            free(r);
            return 0;
        }
        // Copied so that *bgra stays valid after the reply is freed, until the next frame.
        memcpy(g->plain.data(), xcb_get_image_data(r), g->plain.size());
        free(r);
        *bgra = g->plain.data();
    }
    *stride = g->stride;
    return 1;
}

int x11_grab_uses_shm(const x11_grab *g)
{
    return g != nullptr && g->shm_addr != nullptr;
}

int x11_grab_width(const x11_grab *g)
{
    return g != nullptr ? g->width : 0;
}

int x11_grab_height(const x11_grab *g)
{
    return g != nullptr ? g->height : 0;
}
