// The capture library on a private Xvfb, called through its exports as the
// server calls it: pictures at the asked rate on a still screen, repeated at
// the same address without a new grab; drawing and pointer motion give a new
// picture at another address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "framewick.h"
#include "thread_probe.h"
#include "xvfb_fixture.h"

namespace {

const int kW = 320;
const int kH = 240;
const uint32_t kGrey = 0x808080;

struct Delivery {
    std::chrono::steady_clock::time_point when;
    const uint8_t *bgra;
    uint64_t hash;
    int cursor_left;  // leftmost column that is not the grey background; -1: none
    bool red;         // the red block of ChangesComeAtANewAddress shows
};

struct Recorder {
    std::mutex lock;
    std::vector<Delivery> list;

    std::vector<Delivery> copy()
    {
        std::lock_guard<std::mutex> g(lock);
        return list;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return list.size();
    }
};

void record_cb(framewick_handle, int width, int height, int stride, uint8_t *bgra, void *user)
{
    Delivery d{std::chrono::steady_clock::now(), bgra, 1469598103934665603ull, -1, false};
    for (int y = 0; y < height; y++) {
        const uint8_t *row = bgra + size_t(y) * stride;
        for (int x = 0; x < width; x++) {
            uint32_t px = row[x * 4] | (row[x * 4 + 1] << 8) | (uint32_t(row[x * 4 + 2]) << 16);
            d.hash = (d.hash ^ px) * 1099511628211ull;
            if (px != kGrey && (d.cursor_left < 0 || x < d.cursor_left)) {
                d.cursor_left = x;
            }
        }
    }
    const uint8_t *probe = bgra + size_t(10) * stride + 10 * 4;
    d.red = probe[2] == 0xff && probe[1] == 0 && probe[0] == 0;
    Recorder *r = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> g(r->lock);
    r->list.push_back(d);
}

class Framewick : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.start(kW, kH));
        x_.fill(0, 0, kW, kH, kGrey);
        // The pointer away from the screen's picture, right at its edge.
        x_.move_pointer(kW - 1, kH - 1);
    }
    void TearDown() override
    {
        if (h_ != 0) {
            framewick_uninit(h_);
        }
    }
    void start(double fps)
    {
        framewick_monitor m = {0, 0, kW, kH, fps};
        h_ = framewick_init_monitor(&m);
        ASSERT_NE(h_, 0);
        framewick_set_callback(h_, record_cb, &rec_);
        ASSERT_EQ(framewick_start(h_), 1);
    }
    // Deliveries from now until n more came.
    std::vector<Delivery> next(size_t n)
    {
        size_t from = rec_.size();
        EXPECT_TRUE(probe::poll_until([&] { return rec_.size() >= from + n; }, std::chrono::seconds(60)));
        std::vector<Delivery> all = rec_.copy();
        return std::vector<Delivery>(all.begin() + long(from), all.end());
    }

    XvfbFixture x_;
    Recorder rec_;
    framewick_handle h_ = 0;
};

// Nothing changes: pictures still come at the rate asked for (25 a second:
// 50 take about 2 s, never the 50 s of one picture a second), each at the
// address of the one before and with the same content, but for the grab made
// at least once a second.
TEST_F(Framewick, StillScreenRepeatsThePictureAtTheRate)
{
    start(25.0);
    next(3);  // settled after the first grab
    std::vector<Delivery> d = next(50);
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(d.back().when - d.front().when);
    EXPECT_LT(span.count(), 10000) << "50 pictures took " << span.count() << " ms";
    int moved = 0;
    for (size_t k = 1; k < d.size(); k++) {
        if (d[k].bgra == d[k - 1].bgra) {
            EXPECT_EQ(d[k].hash, d[k - 1].hash) << "picture " << k << " changed at the same address";
        } else {
            moved++;
        }
    }
    // The keep-alive grab, once a second of the span at most.
    EXPECT_LE(moved, span.count() / 1000 + 2) << moved << " grabs in " << span.count() << " ms";
}

// A drawing is in the next pictures, at another address than the picture
// before it; the pointer moved in steps shows at each step.
TEST_F(Framewick, ChangesComeAtANewAddress)
{
    start(25.0);
    next(3);
    x_.fill(0, 0, 40, 40, 0xff0000);
    ASSERT_TRUE(probe::poll_until([&] { return !rec_.copy().empty() && rec_.copy().back().red; },
                                  std::chrono::seconds(30)));
    std::vector<Delivery> all = rec_.copy();
    size_t first_red = 0;
    while (!all[first_red].red) {
        first_red++;
    }
    ASSERT_GT(first_red, 0u);
    EXPECT_NE(all[first_red].bgra, all[first_red - 1].bgra);
    x_.fill(0, 0, 40, 40, kGrey);

    // Pointer motion draws nothing on the screen, yet the cursor is part of
    // the picture: each step of 150 ms shows before the next, far inside the
    // once-a-second grab.
    // The cursor's leftmost column lies at a fixed distance from the
    // pointer (its hot spot), learnt at a first place.
    x_.move_pointer(40, kH / 2);
    ASSERT_TRUE(probe::poll_until(
        [&] {
            int left = rec_.copy().back().cursor_left;
            return left >= 40 - 32 && left <= 40;
        },
        std::chrono::seconds(10)));
    const int hot = 40 - rec_.copy().back().cursor_left;
    const int steps[] = {60, 100, 140, 180, 220, 260};
    std::vector<int> missed;
    for (int x : steps) {
        x_.move_pointer(x, kH / 2);
        auto t0 = std::chrono::steady_clock::now();
        bool shown = probe::poll_until(
            [&] {
                std::vector<Delivery> now = rec_.copy();
                return !now.empty() && now.back().when > t0 && now.back().cursor_left == x - hot;
            },
            std::chrono::milliseconds(150));
        if (!shown) {
            missed.push_back(x);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150) - (std::chrono::steady_clock::now() - t0));
    }
    EXPECT_LE(missed.size(), 1u) << missed.size() << " of 6 steps did not show";
    ASSERT_TRUE(probe::poll_until([&] { return rec_.copy().back().cursor_left == 260 - hot; },
                                  std::chrono::seconds(10)));
}

}  // namespace
