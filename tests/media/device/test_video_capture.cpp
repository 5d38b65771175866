// Camera capture against the scripted camera behind the device-operations
// seam: the choice of format for a request, the rate asked of the device,
// raw pictures laid out with padded rows (YV12 with its planes swapped), and
// a camera that goes away.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "fake_v4l2.h"
#include "log_capture.h"
#include "media_codec.h"
#include "media_test_support.h"
#include "video_capture.h"

namespace {

using media_test::TempDir;

// Fixture for the camera tests. SetUp routes device calls through fake_v4l2_ops; TearDown passes
// nullptr to v4l2_set_ops and loads an empty path, which ListAndNames shows leaves no camera. The
// TempDir holds the scripts and frame files for the whole test.
class Camera : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override { v4l2_set_ops(&fake_v4l2_ops); }
    void TearDown() override
    {
        v4l2_set_ops(nullptr);
        fake_v4l2_load("");
    }

    // Every script starts with the card line "Test Camera", which ListAndNames finds as device 0.
    // The loader must return 1 for the script to count as loaded.
    void script(const std::string &text)
    {
        std::string path = dir.file("camera.txt");
        std::ofstream(path) << "card Test Camera\n" << text;
        ASSERT_EQ(fake_v4l2_load(path), 1);
    }

    // Renders three 25 fps testsrc2 pictures into the temp dir, named from pix, width and format
    // only; for example ("yuyv422", 640, 480) gives yuyv422640.rawvideo. The mjpeg format sets the
    // codec instead of a pixel format. A failed ffmpeg run is recorded with its command, and the
    // path is still returned.
    std::string frames(const char *pix, int w, int h, const char *fmt = "rawvideo")
    {
        std::string path = dir.file(std::string(pix) + std::to_string(w) + "." + fmt);
        std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=25 -frames:v 3 " +
                          (std::string(fmt) == "mjpeg" ? std::string("-c:v mjpeg") : "-pix_fmt " + std::string(pix)) +
                          " -f " + fmt + " '" + path + "'";
        EXPECT_EQ(media_test::run(cmd), 0) << cmd;
        return path;
    }
};

// One request (codec, width, height) and the fourcc and size the capture must settle on for it.
struct ChoiceCase {
    const char *name;
    int codec;
    int width;
    int height;
    uint32_t want_fourcc;
    int want_width;
    int want_height;
};

TEST_F(Camera, FormatChoiceForARequest)
{
    std::string mjpg = frames("mjpeg", 1280, 720, "mjpeg");
    std::string yuyv = frames("yuyv422", 640, 480);
    std::string yuyv_hd = frames("yuyv422", 1280, 720);
    // Three formats are offered: MJPG at 1280x720 and YUYV at 640x480 and 1280x720, each backed by
    // its own frame file.
    script("format MJPG 1280 720 " + mjpg + "\nformat YUYV 640 480 " + yuyv + "\nformat YUYV 1280 720 " + yuyv_hd +
           "\n");
    const ChoiceCase cases[] = {
        {"H.264 at an offered raw size", VIDEO_CODEC_H264, 1280, 720, V4L2_PIX_FMT_YUYV, 1280, 720},
        {"JPEG takes MJPG first", VIDEO_CODEC_JPEG, 1280, 720, V4L2_PIX_FMT_MJPEG, 1280, 720},
        {"a size nobody offers takes the largest raw one", VIDEO_CODEC_H264, 1920, 1080, V4L2_PIX_FMT_YUYV, 1280,
         720},
        {"no size asked", VIDEO_CODEC_H264, 0, 0, V4L2_PIX_FMT_YUYV, 1280, 720},
    };
    // The cases show which format wins. H.264 takes raw YUYV even though MJPG offers the same
    // 1280x720. JPEG takes MJPG. The largest raw size, 1280x720, is chosen both for an unoffered
    // 1920x1080 and for no size at all. Camera 0 is opened and freed on each pass.
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        CVideoCapture *cam = CWVideoCapture::getInstance(0);
        ASSERT_NE(cam, nullptr);
        ASSERT_EQ(cam->initCapture(c.codec, c.width, c.height, 25, 0), 1);
        EXPECT_EQ(static_cast<CWVideoCapture *>(cam)->fourcc(), c.want_fourcc);
        EXPECT_EQ(cam->getWidth(), c.want_width);
        EXPECT_EQ(cam->getHeight(), c.want_height);
        cam->freeInstance(0);
    }
}

TEST_F(Camera, OnlyMjpgIsDecodedAndOnlyH264Fails)
{
    std::string mjpg = frames("mjpeg", 320, 240, "mjpeg");
    script("format MJPG 320 240 " + mjpg + "\n");
    CVideoCapture *cam = CWVideoCapture::getInstance(0);
    ASSERT_EQ(cam->initCapture(VIDEO_CODEC_H264, 0, 0, 25, 0), 1);
    // With only MJPG offered, an H.264 request still initialises, getPixFormat reports -1, and the
    // callback must count at least five units.
    EXPECT_EQ(cam->getPixFormat(), -1);
    std::atomic<int> units{0};
    // The lambda captures nothing, so it converts to the plain function pointer addCallback takes;
    // the counter travels through the user pointer and is atomic because the capture thread bumps
    // it.
    auto cb = [](uint8_t *, int, int, void *u) { (*static_cast<std::atomic<int> *>(u))++; };
    cam->addCallback(VIDEO_CODEC_H264, 320, 240, cb, &units);
    ASSERT_EQ(cam->startCapture(), 1);
    // Polls every 10 ms until five units arrive or 30 s pass, so a camera that never delivers ends
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (units.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(units.load(), 5);
    cam->delCallback(VIDEO_CODEC_H264, 320, 240, cb, &units);
    cam->freeInstance(0);

    // Loading a new script replaces the device; a camera offering only H264 makes initCapture
    // return 0.
    script("format H264 320 240\n");
    cam = CWVideoCapture::getInstance(0);
    EXPECT_EQ(cam->initCapture(VIDEO_CODEC_H264, 0, 0, 25, 0), 0);
    cam->freeInstance(0);
}

TEST_F(Camera, RateAskedAsTimePerFrame)
{
    std::string yuyv = frames("yuyv422", 160, 120);
    script("format YUYV 160 120 " + yuyv + "\n");
    // Each expected rate is what the device answers. 30 gives 30030/1001, exactly 30; 29.97 gives
    // 30000/1001, about 29.97003; 12.5 gives 12513/1001, about 12.5005 and not exactly 12.5. Both
    // 25 and 0 give 25.
    const struct {
        double fps;
        double want;
    } cases[] = {{30, 30030.0 / 1001}, {29.97, 30000.0 / 1001}, {12.5, 12513.0 / 1001}, {25, 25}, {0, 25}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fps);
        CVideoCapture *cam = CWVideoCapture::getInstance(0);
        ASSERT_EQ(cam->initCapture(VIDEO_CODEC_H264, 0, 0, c.fps, 0), 1);
        // The device keeps its time per frame on the open node; the rate the
        // instance runs at is what the device answered.
        EXPECT_NEAR(cam->frameRate(), c.want, 1e-9);
        cam->freeInstance(0);
    }
}

// camera_describe_frame is checked on an 8x4 picture whose rows carry 8 bytes of padding: the
// bytes needed, the reported format and stride, and the plane addresses for I420 and YV12.
TEST(CameraFrame, RawLayoutsWithPaddedRows)
{
    const int w = 8, h = 4, pad = 8;
    // 4096 zero bytes is well above every case's need of 96, so the later calls that pass 4096
    // succeed on size.
    std::vector<uint8_t> buf(4096, 0);
    AVFrame *f = av_frame_alloc();
    struct Case {
        uint32_t fourcc;
        int bpl;
        int want_format;
        size_t need;
    };
    // Worked sizes: YUYV has a stride of 8*2+8=24 and needs 24*4=96 bytes; NV12 and both 4:2:0
    // layouts have a stride of 16 and need 16*(4+2)=96. YV12 is reported in the same format as
    // I420.
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, w * 2 + pad, pixfmt_to_avpixfmt(CAPTURE_PIXFMT_YUY2), size_t(w * 2 + pad) * h},
        {V4L2_PIX_FMT_NV12, w + pad, pixfmt_to_avpixfmt(CAPTURE_PIXFMT_NV12), size_t(w + pad) * (h + h / 2)},
        {V4L2_PIX_FMT_YUV420, w + pad, pixfmt_to_avpixfmt(CAPTURE_PIXFMT_I420), size_t(w + pad) * (h + h / 2)},
        {V4L2_PIX_FMT_YVU420, w + pad, pixfmt_to_avpixfmt(CAPTURE_PIXFMT_I420), size_t(w + pad) * (h + h / 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fourcc);
        ASSERT_EQ(camera_describe_frame(f, buf.data(), c.need, c.fourcc, w, h, c.bpl), 1);
        EXPECT_EQ(f->format, c.want_format);
        EXPECT_EQ(f->linesize[0], c.bpl);
        // One byte short (95) must be refused, so the need computed above is exact.
        EXPECT_EQ(camera_describe_frame(f, buf.data(), c.need - 1, c.fourcc, w, h, c.bpl), 0);
        // A stride shorter than a row is refused.
        EXPECT_EQ(camera_describe_frame(f, buf.data(), c.need, c.fourcc, w, h, 2), 0);
    }
    const uint8_t *base = buf.data();
    // Luma is 16*4=64 bytes and each chroma plane 8*2=16 bytes, so I420 puts U at offset 64 and V
    // at 80.
    const size_t luma = size_t(w + pad) * h;
    const size_t quarter = size_t((w + pad) / 2) * (h / 2);
    ASSERT_EQ(camera_describe_frame(f, buf.data(), 4096, V4L2_PIX_FMT_YUV420, w, h, w + pad), 1);
    EXPECT_EQ(f->data[1], base + luma);
    EXPECT_EQ(f->data[2], base + luma + quarter);
    // YV12 carries V first: U is the second plane.
    ASSERT_EQ(camera_describe_frame(f, buf.data(), 4096, V4L2_PIX_FMT_YVU420, w, h, w + pad), 1);
    EXPECT_EQ(f->data[1], base + luma + quarter);
    EXPECT_EQ(f->data[2], base + luma);
    // MJPEG is not a raw layout and returns 0 even with the whole buffer available.
    EXPECT_EQ(camera_describe_frame(f, buf.data(), 4096, V4L2_PIX_FMT_MJPEG, w, h, 0), 0);
    av_frame_free(&f);
}

TEST_F(Camera, GoneCameraEndsItsThreadWithOneLine)
{
    std::string yuyv = frames("yuyv422", 160, 120);
    // The unplug_after 3 line makes the scripted camera go away during capture. The test then
    // checks that the loss is logged once and that freeInstance returns promptly.
    script("format YUYV 160 120 " + yuyv + "\nunplug_after 3\n");
    LogCapture log;
    CVideoCapture *cam = CWVideoCapture::getInstance(0);
    ASSERT_EQ(cam->initCapture(VIDEO_CODEC_H264, 0, 0, 25, 0), 1);
    ASSERT_EQ(cam->startCapture(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.has("is gone") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The extra 300 ms after the first "is gone" line gives a looping capture thread time to log
    // it again, so the single-occurrence check below can fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    cam->freeInstance(0);
    // freeInstance must return within 2 s once the camera is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    std::string text = log.text();
    size_t first = text.find("CWVideoCapture::capture, camera 0 is gone");
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first match must find no second line.
    EXPECT_EQ(text.find("CWVideoCapture::capture, camera 0 is gone", first + 1), std::string::npos);
}

TEST_F(Camera, ListAndNames)
{
    std::string yuyv = frames("yuyv422", 160, 120);
    // The script lists a YUYV camera, a metanode line and a second camera named "Second One", and
    // getDeviceNums counts 2.
    script("format YUYV 160 120 " + yuyv + "\nmetanode 1\nsecond YUYV 160 120 " + yuyv + " Second One\n");
    EXPECT_EQ(CWVideoCapture::getDeviceNums(), 2);
    EXPECT_EQ(CWVideoCapture::getDeviceIndex("second one"), 1);
    EXPECT_EQ(CWVideoCapture::getDeviceIndex("TEST CAMERA"), 0);
    // Names match regardless of case; an unknown name gives 0, the same index as the first camera.
    EXPECT_EQ(CWVideoCapture::getDeviceIndex("nobody"), 0);
    fake_v4l2_load("");
    EXPECT_EQ(CWVideoCapture::getDeviceNums(), 0);
    // After an empty load no camera exists, and the indices 8 and -1 give nullptr.
    EXPECT_EQ(CWVideoCapture::getInstance(8), nullptr);
    EXPECT_EQ(CWVideoCapture::getInstance(-1), nullptr);
}

}  // namespace
