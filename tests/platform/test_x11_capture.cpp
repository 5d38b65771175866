// The X display layer against a private Xvfb: monitor list, grabs over
// MIT-SHM and plain GetImage, failures of vanished drawables, the cursor.
#include <gtest/gtest.h>

#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "x11_cursor.h"
#include "x11_display.h"
#include "x11_grab.h"
#include "x11_monitor.h"
#include "x11_screensaver.h"
#include "xvfb_fixture.h"

namespace {

uint32_t pixel(const uint8_t *bgra, int stride, int x, int y)
{
    const uint8_t *p = bgra + y * stride + x * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

class X11Capture : public ::testing::Test {
protected:
    void open(const std::vector<std::string> &extra = {})
    {
        ASSERT_TRUE(x_.start(640, 480, extra));
        ASSERT_TRUE(x11_display_open(&d_));
    }
    void TearDown() override { x11_display_close(&d_); }

    XvfbFixture x_;
    x11_display d_ = {nullptr, nullptr, 0, 0};
};

TEST_F(X11Capture, MonitorListCoversTheScreen)
{
    open();
    x11_monitor list[8];
    int source = 0;
    int n = x11_monitor_list(&d_, list, 8, &source);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(source, X11_MONITORS_RANDR);
    EXPECT_EQ(list[0].x, 0);
    EXPECT_EQ(list[0].y, 0);
    EXPECT_EQ(list[0].width, 640);
    EXPECT_EQ(list[0].height, 480);
}

TEST_F(X11Capture, MonitorListWithoutRandrIsTheRoot)
{
    open({"-extension", "RANDR"});
    x11_monitor list[8];
    int source = 0;
    ASSERT_EQ(x11_monitor_list(&d_, list, 8, &source), 1);
    EXPECT_EQ(source, X11_MONITORS_ROOT);
    EXPECT_EQ(list[0].width, 640);
    EXPECT_EQ(list[0].height, 480);
}

struct GrabCase {
    const char *name;
    bool shm;
};

class X11GrabPaths : public X11Capture, public ::testing::WithParamInterface<GrabCase> {};

TEST_P(X11GrabPaths, GrabsQuartersAtTheOffset)
{
    if (GetParam().shm) {
        open();
    } else {
        open({"-extension", "MIT-SHM"});
    }
    x_.paint_quarters(640, 480);
    // The middle, as a monitor placed at x 160 would be grabbed.
    x11_grab *g = x11_grab_open(&d_, 0, 160, 0, 320, 480);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(x11_grab_uses_shm(g), GetParam().shm ? 1 : 0);
    uint8_t *bgra = nullptr;
    int stride = 0;
    ASSERT_EQ(x11_grab_frame(g, &bgra, &stride), 1);
    EXPECT_EQ(stride, 320 * 4);
    EXPECT_EQ(pixel(bgra, stride, 10, 10), 0xff0000u);
    EXPECT_EQ(pixel(bgra, stride, 159, 10), 0xff0000u);
    EXPECT_EQ(pixel(bgra, stride, 160, 10), 0x00ff00u);
    EXPECT_EQ(pixel(bgra, stride, 10, 400), 0x0000ffu);
    EXPECT_EQ(pixel(bgra, stride, 300, 470), 0xffffffu);
    // A second grab sees what was drawn in between.
    x_.fill(160, 0, 320, 480, 0x123456);
    ASSERT_EQ(x11_grab_frame(g, &bgra, &stride), 1);
    EXPECT_EQ(pixel(bgra, stride, 5, 5), 0x123456u);
    x11_grab_close(g);
}

INSTANTIATE_TEST_SUITE_P(Paths, X11GrabPaths, ::testing::Values(GrabCase{"shm", true}, GrabCase{"plain", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(X11Capture, VanishedWindowFailsTheGrabOnly)
{
    open();
    Window w = XCreateSimpleWindow(x_.dpy(), DefaultRootWindow(x_.dpy()), 10, 10, 100, 80, 0, 0, 0xabcdef);
    XMapWindow(x_.dpy(), w);
    XSync(x_.dpy(), 0);
    x11_grab *g = x11_grab_open(&d_, uint32_t(w), 0, 0, 100, 80);
    ASSERT_NE(g, nullptr);
    uint8_t *bgra = nullptr;
    int stride = 0;
    ASSERT_EQ(x11_grab_frame(g, &bgra, &stride), 1);
    XDestroyWindow(x_.dpy(), w);
    XSync(x_.dpy(), 0);
    EXPECT_EQ(x11_grab_frame(g, &bgra, &stride), 0);
    // The connection survives the error and serves the next request.
    EXPECT_TRUE(x11_display_ok(&d_));
    x11_monitor list[8];
    EXPECT_EQ(x11_monitor_list(&d_, list, 8, nullptr), 1);
    x11_grab_close(g);
}

TEST_F(X11Capture, RectangleOutsideTheRootFails)
{
    open();
    x11_grab *g = x11_grab_open(&d_, 0, 600, 0, 100, 100);
    ASSERT_NE(g, nullptr);
    uint8_t *bgra = nullptr;
    int stride = 0;
    EXPECT_EQ(x11_grab_frame(g, &bgra, &stride), 0);
    EXPECT_TRUE(x11_display_ok(&d_));
    x11_grab_close(g);
}

struct BlendCase {
    const char *name;
    uint32_t argb;
    uint32_t under;
    uint32_t want;
};

class CursorBlend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(CursorBlend, PremultipliedOver)
{
    uint8_t pic[4 * 4 * 4];
    for (int k = 0; k < 16; k++) {
        pic[k * 4] = GetParam().under & 0xff;
        pic[k * 4 + 1] = (GetParam().under >> 8) & 0xff;
        pic[k * 4 + 2] = (GetParam().under >> 16) & 0xff;
        pic[k * 4 + 3] = 0;
    }
    uint32_t cur = GetParam().argb;
    x11_cursor_blend(&cur, 1, 1, 2, 1, pic, 16, 4, 4);
    EXPECT_EQ(pixel(pic, 16, 2, 1), GetParam().want);
    EXPECT_EQ(pixel(pic, 16, 1, 1), GetParam().under & 0xffffff);
}

INSTANTIATE_TEST_SUITE_P(Cases, CursorBlend,
                         ::testing::Values(BlendCase{"opaque", 0xff102030u, 0x808080u, 0x102030u},
                                           BlendCase{"transparent", 0x00000000u, 0x808080u, 0x808080u},
                                           BlendCase{"half_black", 0x80000000u, 0xffffffu, 0x7f7f7fu},
                                           BlendCase{"half_white", 0x80808080u, 0x000000u, 0x808080u}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CursorBlendClip, PartsOutsideThePictureAreDropped)
{
    std::vector<uint32_t> img(8 * 8, 0xffffffffu);
    std::vector<uint8_t> pic(4 * 4 * 4, 0);
    x11_cursor_blend(img.data(), 8, 8, -6, -6, pic.data(), 16, 4, 4);  // covers 0..1 x 0..1
    EXPECT_EQ(pixel(pic.data(), 16, 1, 1), 0xffffffu);
    EXPECT_EQ(pixel(pic.data(), 16, 2, 2), 0u);
    x11_cursor_blend(img.data(), 8, 8, 3, 3, pic.data(), 16, 4, 4);  // only 3,3
    EXPECT_EQ(pixel(pic.data(), 16, 3, 3), 0xffffffu);
    EXPECT_EQ(pixel(pic.data(), 16, 3, 2), 0u);
    x11_cursor_blend(img.data(), 8, 8, 100, 100, pic.data(), 16, 4, 4);  // nothing, no overrun
}

// The pointer's image lands where the pointer is, counted from the origin of
// the grabbed rectangle, so a monitor at x 320 shows it 320 pixels further left.
TEST_F(X11Capture, CursorDrawnRelativeToTheOrigin)
{
    open();
    ASSERT_EQ(x11_cursor_init(&d_), 1);
    x_.move_pointer(400, 200);
    xcb_xfixes_get_cursor_image_reply_t *r =
        xcb_xfixes_get_cursor_image_reply(d_.conn, xcb_xfixes_get_cursor_image(d_.conn), nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->x, 400);
    ASSERT_EQ(r->y, 200);
    const uint32_t *img = xcb_xfixes_get_cursor_image_cursor_image(r);
    std::vector<uint8_t> pic(320 * 480 * 4, 0x55);
    ASSERT_EQ(x11_cursor_draw(&d_, pic.data(), 320 * 4, 320, 480, 320, 0), 1);
    int opaque = 0, matched = 0;
    for (int cy = 0; cy < r->height; cy++) {
        for (int cx = 0; cx < r->width; cx++) {
            uint32_t p = img[cy * r->width + cx];
            if ((p >> 24) != 0xff) {
                continue;
            }
            opaque++;
            int x = 400 - 320 - r->xhot + cx;
            int y = 200 - r->yhot + cy;
            if (pixel(pic.data(), 320 * 4, x, y) == (p & 0xffffff)) {
                matched++;
            }
        }
    }
    free(r);
    EXPECT_GT(opaque, 0);
    EXPECT_EQ(matched, opaque);
    // Far from the pointer the picture is untouched.
    EXPECT_EQ(pixel(pic.data(), 320 * 4, 300, 450), 0x555555u);
}

TEST_F(X11Capture, ScreensaverSuspends)
{
    open();
    EXPECT_EQ(x11_screensaver_suspend(&d_, 1), 1);
    EXPECT_EQ(x11_screensaver_suspend(&d_, 0), 1);
}

TEST(X11DisplayNone, NoDisplayFailsCleanly)
{
    setenv("DISPLAY", ":9999", 1);
    x11_display d;
    EXPECT_EQ(x11_display_open(&d), 0);
    x11_monitor list[8];
    EXPECT_EQ(x11_monitor_list(&d, list, 8, nullptr), 0);
    EXPECT_EQ(x11_grab_open(&d, 0, 0, 0, 10, 10), nullptr);
    x11_display_close(&d);
}

// The shared connection answers queries, stays open between them and follows
// the display: a server that went away and one on another number are both
// connected to again.
TEST(X11Shared, LongLivedAndReopened)
{
    auto monitors = [](int *width) {
        return [width](x11_display *d) {
            x11_monitor list[8];
            int n = x11_monitor_list(d, list, 8, nullptr);
            *width = n > 0 ? list[0].width : 0;
            return n;
        };
    };
    xcb_connection_t *first = nullptr;
    auto conn_of = [&first](x11_display *d) {
        first = d->conn;
        return 1;
    };
    int width = 0;
    x11_open_error why;
    {
        // A high display number, which servers that pick their own number
        // (the other tests') do not take while it is free between a and b.
        XvfbFixture a;
        std::string number;
        for (int n = 850; n < 1000 && number.empty(); n++) {
            if (a.start(640, 480, {":" + std::to_string(n)})) {
                number = a.display();
            } else {
                a.stop();
            }
        }
        ASSERT_FALSE(number.empty());
        ASSERT_EQ(x11_shared_query(monitors(&width), &why), 1);
        EXPECT_EQ(width, 640);
        EXPECT_EQ(why.attempts, 1);
        ASSERT_EQ(x11_shared_query(conn_of, &why), 1);
        xcb_connection_t *kept = first;
        ASSERT_EQ(x11_shared_query(conn_of, &why), 1);
        EXPECT_EQ(first, kept);
        // The same display number again, on a new server: the old connection
        // breaks under the query, which runs again on a new one.
        a.stop();
        XvfbFixture b;
        ASSERT_TRUE(b.start(320, 240, {number}));
        ASSERT_EQ(b.display(), number);
        ASSERT_EQ(x11_shared_query(monitors(&width), &why), 1);
        EXPECT_EQ(width, 320);
    }
    XvfbFixture c;
    ASSERT_TRUE(c.start(800, 600));
    ASSERT_EQ(x11_shared_query(monitors(&width), &why), 1);
    EXPECT_EQ(width, 800);
}

// No display named, or nobody listening on it: the query does not run, the
// attempt fails at once and says why.
TEST(X11Shared, NoDisplayFailsAtOnceAndSaysWhy)
{
    struct Case {
        const char *display;  // null: unset
        int xcb;
    };
    const Case cases[] = {{nullptr, XCB_CONN_CLOSED_PARSE_ERR}, {":9999", XCB_CONN_ERROR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "unset");
        if (c.display != nullptr) {
            setenv("DISPLAY", c.display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        bool ran = false;
        x11_open_error why;
        EXPECT_EQ(x11_shared_query(
                      [&ran](x11_display *) {
                          ran = true;
                          return 1;
                      },
                      &why),
                  0);
        EXPECT_FALSE(ran);
        EXPECT_EQ(why.xcb, c.xcb);
        EXPECT_EQ(why.attempts, 1);
        EXPECT_STRNE(x11_display_error_text(why.xcb), "unknown");
    }
}

}  // namespace
