// Monitor capture under a private Xvfb: both picture paths (the capture
// library and the plain grab) encoded to H.264 and decoded back, the cursor,
// shared instances and coder entries, the library fallbacks, the pacing.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "capture.h"
#include "capture_lib.h"
#include "capture_test_support.h"
#include "media_codec.h"
#include "media_test_support.h"
#include "screen_capture.h"
#include "thread_probe.h"
#include "xvfb_fixture.h"

using capture_test::decode_last_h264;
using capture_test::near;
using capture_test::Picture;
using capture_test::Sink;
using capture_test::sink_cb;

namespace {

const int kW = 320;
const int kH = 240;

std::string lib_folder(const std::string &sub)
{
    return std::string(VR_BINARY_DIR) + "/framewick" + sub;
}

struct PathCase {
    const char *name;
    const char *folder;  // under the build's framewick folder; null: an empty folder
    bool library;        // pictures come from the library
};

const PathCase kPaths[] = {
    {"library", "", true},
    {"library_missing", nullptr, false},
    {"start_export_missing", "/nostart", false},
    {"init_returns_zero", "/initfails", false},
};

class ScreenCapture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x_.start(kW, kH)); }
    void TearDown() override { capture_lib_set_folder(nullptr); }

    void use_library(const char *folder)
    {
        capture_lib_set_folder(folder != nullptr ? lib_folder(folder).c_str() : empty_.path().c_str());
    }

    // Waits until every sink has n units; keeps the screen changing at one
    // pixel in the corner so that damage-driven capture has work.
    bool wait_units(std::initializer_list<Sink *> sinks, int n)
    {
        int tick = 0;
        return probe::poll_until(
            [&] {
                x_.fill(kW - 1, kH - 1, 1, 1, (tick++ & 1) ? 0xffffff : 0xfefefe);
                for (Sink *s : sinks) {
                    if (s->count() < n) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(60));
    }

    // Monitor 0 as H.264 at its own size and 25 fps, started with cb
    // registered; null (and a failure recorded) when any step fails.
    CScreenCapture *start_h264(int bitrate, encoded_video_cb cb, void *user)
    {
        CScreenCapture *cap = CWScreenCapture::getInstance(0);
        if (cap == nullptr) {
            ADD_FAILURE() << "no instance";
            return nullptr;
        }
        if (cap->initCapture(VIDEO_CODEC_H264, kW, kH, 25.0, bitrate) != 1) {
            ADD_FAILURE() << "initCapture failed";
            cap->freeInstance(0);
            return nullptr;
        }
        cap->addCallback(VIDEO_CODEC_H264, kW, kH, cb, user);
        if (cap->startCapture() != 1) {
            ADD_FAILURE() << "startCapture failed";
            cap->delCallback(VIDEO_CODEC_H264, kW, kH, cb, user);
            cap->freeInstance(0);
            return nullptr;
        }
        return cap;
    }

    XvfbFixture x_;
    media_test::TempDir empty_;
};

class ScreenCapturePaths : public ScreenCapture, public ::testing::WithParamInterface<PathCase> {};

// Quarters painted on the screen come back upright, unmirrored and at the
// monitor's size, whichever path delivered them.
TEST_P(ScreenCapturePaths, QuartersSurviveEncodeAndDecode)
{
    use_library(GetParam().folder);
    x_.paint_quarters(kW, kH);
    ASSERT_EQ(CWScreenCapture::getDeviceNums(), 1);
    CScreenCapture *cap = CWScreenCapture::getInstance(0);
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 4000), 1);
    EXPECT_EQ(static_cast<CWScreenCapture *>(cap)->usesLibrary(), GetParam().library ? 1 : 0);
    ASSERT_EQ(cap->getWidth(), kW);
    ASSERT_EQ(cap->getHeight(), kH);
    Sink sink;
    cap->addCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sink);
    ASSERT_EQ(cap->startCapture(), 1);
    EXPECT_EQ(cap->startCapture(), 1);
    ASSERT_TRUE(wait_units({&sink}, 5));
    cap->delCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sink);
    cap->freeInstance(0);

    Picture pic = decode_last_h264(sink.data());
    ASSERT_EQ(pic.width, kW);
    ASSERT_EQ(pic.height, kH);
    EXPECT_TRUE(near(pic.at(kW / 4, kH / 4), 0xff0000, 40)) << std::hex << pic.at(kW / 4, kH / 4);
    EXPECT_TRUE(near(pic.at(3 * kW / 4, kH / 4), 0x00ff00, 40)) << std::hex << pic.at(3 * kW / 4, kH / 4);
    EXPECT_TRUE(near(pic.at(kW / 4, 3 * kH / 4), 0x0000ff, 40)) << std::hex << pic.at(kW / 4, 3 * kH / 4);
    EXPECT_TRUE(near(pic.at(3 * kW / 4, 3 * kH / 4), 0xffffff, 40)) << std::hex << pic.at(3 * kW / 4, 3 * kH / 4);
}

// The pointer moved with XTest shows in the decoded picture where it is.
TEST_P(ScreenCapturePaths, CursorAppearsAtThePointer)
{
    use_library(GetParam().folder);
    x_.fill(0, 0, kW, kH, 0x808080);
    x_.move_pointer(120, 90);
    x11_display d;
    ASSERT_TRUE(x11_display_open(&d));
    xcb_xfixes_query_version_reply_t *v =
        xcb_xfixes_query_version_reply(d.conn, xcb_xfixes_query_version(d.conn, 4, 0), nullptr);
    free(v);
    xcb_xfixes_get_cursor_image_reply_t *r =
        xcb_xfixes_get_cursor_image_reply(d.conn, xcb_xfixes_get_cursor_image(d.conn), nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->x, 120);
    std::vector<uint32_t> img(xcb_xfixes_get_cursor_image_cursor_image(r),
                              xcb_xfixes_get_cursor_image_cursor_image(r) + r->width * r->height);
    int cw = r->width, ch = r->height, left = 120 - r->xhot, top = 90 - r->yhot;
    free(r);
    x11_display_close(&d);

    Sink sink;
    CScreenCapture *cap = start_h264(8000, sink_cb, &sink);
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(wait_units({&sink}, 8));
    cap->delCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sink);
    cap->freeInstance(0);

    Picture pic = decode_last_h264(sink.data());
    ASSERT_EQ(pic.width, kW);
    int opaque = 0, shown = 0;
    for (int cy = 0; cy < ch; cy++) {
        for (int cx = 0; cx < cw; cx++) {
            uint32_t p = img[cy * cw + cx];
            int x = left + cx, y = top + cy;
            if ((p >> 24) != 0xff || x < 0 || y < 0 || x >= kW || y >= kH) {
                continue;
            }
            opaque++;
            if (near(pic.at(x, y), p & 0xffffff, 80)) {
                shown++;
            }
        }
    }
    ASSERT_GT(opaque, 10);
    EXPECT_GE(shown * 10, opaque * 7) << shown << " of " << opaque;
    // Away from the pointer only the grey background.
    EXPECT_TRUE(near(pic.at(250, 200), 0x808080, 24));
    EXPECT_TRUE(near(pic.at(20, 200), 0x808080, 24));
}

struct KeyLog {
    std::mutex lock;
    std::vector<bool> keys;  // per unit: it holds an IDR picture

    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return keys.size();
    }
};

void key_log_cb(uint8_t *data, int len, int, void *user)
{
    bool key = false;
    for (const auto &nal : media_test::split_nal_units(std::vector<uint8_t>(data, data + len))) {
        key = key || (!nal.empty() && (nal[0] & 0x1f) == 5);
    }
    KeyLog *k = static_cast<KeyLog *>(user);
    std::lock_guard<std::mutex> g(k->lock);
    k->keys.push_back(key);
}

// Nothing moves on the screen, yet pictures come at the rate asked for, so
// the encoder's key frame every 25 pictures comes every second and a player
// joining late starts within a second: 60 pictures take about 2.4 s (one
// picture a second would need a minute).
TEST_P(ScreenCapturePaths, StillScreenStreamsAtTheRate)
{
    use_library(GetParam().folder);
    x_.paint_quarters(kW, kH);
    KeyLog log;
    CScreenCapture *cap = start_h264(1000, key_log_cb, &log);
    ASSERT_NE(cap, nullptr);
    bool enough = probe::poll_until([&] { return log.count() >= 60; }, std::chrono::seconds(20));
    cap->delCallback(VIDEO_CODEC_H264, kW, kH, key_log_cb, &log);
    cap->freeInstance(0);
    ASSERT_TRUE(enough) << log.count() << " pictures in 20 s";
    std::lock_guard<std::mutex> g(log.lock);
    for (size_t k = 0; k < log.keys.size(); k++) {
        EXPECT_EQ(log.keys[k], k % 25 == 0) << "unit " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ScreenCapturePaths, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

struct ShareCase {
    const char *name;
    bool library;
};

class ScreenCaptureSharing : public ScreenCapture, public ::testing::WithParamInterface<ShareCase> {};

// Two users of one format share an entry, a third size adds one; one grab
// feeds all; the last release stops the thread and unloads the library.
TEST_P(ScreenCaptureSharing, UsersShareEntriesAndTheLastReleaseStopsAll)
{
    use_library(GetParam().library ? "" : nullptr);
    x_.paint_quarters(kW, kH);
    int threads_before = capture_test::thread_count();
    std::string lib_path = lib_folder("") + "/libframewick.so";

    CScreenCapture *a = CWScreenCapture::getInstance(0);
    CScreenCapture *b = CWScreenCapture::getInstance(0);
    CScreenCapture *c = CWScreenCapture::getInstance(0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, c);
    ASSERT_EQ(a->initCapture(VIDEO_CODEC_H264, kW, kH, 25.0, 2000), 1);
    ASSERT_EQ(b->initCapture(VIDEO_CODEC_H264, kW, kH, 25.0, 2000), 1);
    EXPECT_EQ(a->getCoderCount(), 1);
    ASSERT_EQ(c->initCapture(VIDEO_CODEC_H264, kW / 2, kH / 2, 25.0, 1000), 1);
    EXPECT_EQ(a->getCoderCount(), 2);
    EXPECT_EQ(static_cast<CWScreenCapture *>(a)->usesLibrary(), GetParam().library ? 1 : 0);
    // A successful no-load look-up counts as a reference of its own.
    void *loaded = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(loaded != nullptr, GetParam().library);
    if (loaded != nullptr) {
        dlclose(loaded);
    }

    Sink sa, sb, sc;
    a->addCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sa);
    b->addCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sb);
    c->addCallback(VIDEO_CODEC_H264, kW / 2, kH / 2, sink_cb, &sc);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(a->startCapture(), 1);
    ASSERT_EQ(b->startCapture(), 1);
    ASSERT_EQ(c->startCapture(), 1);
    ASSERT_TRUE(wait_units({&sa, &sb, &sc}, 10));
    a->delCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sa);
    b->delCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sb);
    c->delCallback(VIDEO_CODEC_H264, kW / 2, kH / 2, sink_cb, &sc);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(a->getCoderCount(), 0);

    // Every picture went to both entries once: three users, one grab each
    // interval, never one per user.
    int64_t pictures = a->getPictureCount();
    EXPECT_LE(std::abs(sa.count() - sb.count()), 1);
    EXPECT_LE(sa.count(), pictures);
    EXPECT_LE(sc.count(), pictures);
    EXPECT_LE(pictures, elapsed.count() / 40 + 3);
    Picture small = decode_last_h264(sc.data());
    EXPECT_EQ(small.width, kW / 2);
    EXPECT_EQ(small.height, kH / 2);

    a->freeInstance(0);
    a->freeInstance(0);
    EXPECT_EQ(CWScreenCapture::m_pInstance[0], static_cast<CWScreenCapture *>(a));
    EXPECT_EQ(a->isCapturing(), 1);
    a->freeInstance(0);
    EXPECT_EQ(CWScreenCapture::m_pInstance[0], nullptr);
    EXPECT_TRUE(probe::poll_until([&] { return capture_test::thread_count() == threads_before; }))
        << capture_test::thread_count() << " threads, " << threads_before << " before";
    EXPECT_EQ(dlopen(lib_path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScreenCaptureSharing,
                         ::testing::Values(ShareCase{"library", true}, ShareCase{"plain", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenCapture, RegistryKeysAndReleases)
{
    use_library(nullptr);
    EXPECT_EQ(CWScreenCapture::getInstance(-1), nullptr);
    EXPECT_EQ(CWScreenCapture::getInstance(8), nullptr);
    CScreenCapture *cap = CWScreenCapture::getInstance(0);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->m_nDevIndex, 0);
    // Keys outside 0-7 and empty slots change nothing.
    cap->freeInstance(8);
    cap->freeInstance(-1);
    cap->freeInstance(3);
    EXPECT_EQ(CWScreenCapture::m_pInstance[0], static_cast<CWScreenCapture *>(cap));
    EXPECT_EQ(CWScreenCapture::getInstance(0), cap);
    EXPECT_EQ(CWScreenCapture::getInstance(0), cap);
    EXPECT_EQ(cap->m_nRefCnt, 3);
    // Index 1 does not exist on a one-monitor display; its instance is kept
    // to call through once monitor 0 is gone.
    CScreenCapture *second = CWScreenCapture::getInstance(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 0);
    for (int k = 0; k < 3; k++) {
        second->freeInstance(0);
    }
    EXPECT_EQ(CWScreenCapture::m_pInstance[0], nullptr);
    second->freeInstance(0);
    EXPECT_EQ(CWScreenCapture::m_pInstance[0], nullptr);
    second->freeInstance(1);
    EXPECT_EQ(CWScreenCapture::m_pInstance[1], nullptr);
}

// A request for size 0 is keyed by the monitor's size.
TEST_F(ScreenCapture, ZeroSizeIsKeyedBySourceSize)
{
    use_library(nullptr);
    CScreenCapture *cap = CWScreenCapture::getInstance(0);
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
    EXPECT_EQ(cap->getCoderCount(), 1);
    char line[512] = "untouched";
    cap->getAuxSDPLine(VIDEO_CODEC_H264, 0, 0, line, sizeof(line), 96);
    EXPECT_STREQ(line, "untouched");
    cap->getAuxSDPLine(VIDEO_CODEC_H264, kW, kH, line, sizeof(line), 96);
    EXPECT_NE(std::string(line).find("a=fmtp:96"), std::string::npos) << line;
    cap->delCallback(VIDEO_CODEC_H264, 0, 0, sink_cb, nullptr);
    EXPECT_EQ(cap->getCoderCount(), 1);
    cap->delCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, nullptr);
    EXPECT_EQ(cap->getCoderCount(), 0);
    cap->freeInstance(0);
}

// A rate of 0 must not divide by zero anywhere: the encoder refuses it, the
// instance stays closed and a later good request opens it.
TEST_F(ScreenCapture, ZeroRateIsRefusedWithoutHarm)
{
    use_library(nullptr);
    CScreenCapture *cap = CWScreenCapture::getInstance(0);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 0.0, 0), 0);
    EXPECT_EQ(cap->startCapture(), 0);
    EXPECT_EQ(cap->isCapturing(), 0);
    ASSERT_EQ(cap->initCapture(VIDEO_CODEC_H264, 0, 0, 25.0, 0), 1);
    Sink sink;
    cap->addCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sink);
    ASSERT_EQ(cap->startCapture(), 1);
    EXPECT_TRUE(wait_units({&sink}, 2));
    cap->delCallback(VIDEO_CODEC_H264, kW, kH, sink_cb, &sink);
    cap->freeInstance(0);
}

TEST(CapturePace, Intervals)
{
    const struct {
        double fps;
        int64_t us;
    } cases[] = {{25.0, 40000}, {30.0, 33333}, {1.0, 1000000}, {0.0, 40000}, {-5.0, 40000}, {NAN, 40000},
                 {INFINITY, 40000}};
    for (const auto &c : cases) {
        EXPECT_EQ(capture_pace_interval(c.fps), c.us) << c.fps;
    }
}

TEST(CapturePace, SleepCarriesTheCaptureTime)
{
    capture_pace p;
    capture_pace_init(&p, 25.0);
    EXPECT_EQ(capture_pace_next(&p, 1000), 40u);  // first picture: a whole interval
    EXPECT_EQ(capture_pace_next(&p, 1055), 25u);  // slept 40, capture took 15
    EXPECT_EQ(capture_pace_next(&p, 1080 + 70), 0u);  // capture took 70: next at once
    EXPECT_EQ(p.remainder_us, 0);
    EXPECT_EQ(capture_pace_next(&p, 1150 + 10), 30u);
    capture_pace_init(&p, 0.0);
    EXPECT_EQ(capture_pace_next(&p, 5), 40u);
}

TEST(CaptureLib, PathIsAbsoluteInTheChosenFolder)
{
    char path[4096];
    capture_lib_set_folder("/opt/x");
    ASSERT_EQ(capture_lib_path(path, sizeof(path)), 1);
    EXPECT_STREQ(path, "/opt/x/libframewick.so");
    capture_lib_set_folder("relative");
    EXPECT_EQ(capture_lib_path(path, sizeof(path)), 0);
    capture_lib_set_folder(nullptr);
    ASSERT_EQ(capture_lib_path(path, sizeof(path)), 1);
    EXPECT_EQ(std::string(path).rfind("/libframewick.so"), std::string(path).size() - 16);
    EXPECT_EQ(capture_lib_path(path, 5), 0);
}

}  // namespace
