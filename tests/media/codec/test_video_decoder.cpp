// The video decoder over streams made by the ffmpeg tools: every picture
// comes out (count and size as ffprobe sees them), a packet that ends at the
// edge of a readable page is decoded without reading past it, and the
// hardware branch keeps to its limit of two through the device seam.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

#include "log_capture.h"
#include "media_codec.h"
#include "media_test_support.h"
#include "video_decoder.h"

namespace {

using media_test::TempDir;

// Filled by collect: the size of the first picture delivered, a count of later pictures whose size
// differs from it, and every time stamp in delivery order.
struct Collected {
    int count = 0;
    int width = 0;
    int height = 0;
    int bad_size = 0;
    std::vector<int64_t> pts;
};

// Frame callback given to setCallback with a Collected as user pointer. The first picture fixes
// the size; any later picture of another size only raises bad_size, so one odd picture in a
// 352x288 stream shows as bad_size 1, not as a changed width.
void collect(AVFrame *frame, void *user)
{
    auto *c = static_cast<Collected *>(user);
    if (c->count == 0) {
        c->width = frame->width;
        c->height = frame->height;
    } else if (frame->width != c->width || frame->height != c->height) {
        c->bad_size++;
    }
    c->pts.push_back(frame->pts);
    c->count++;
}

// Packets of the first video stream as the demuxer cuts them, with the
// stream's extradata.
struct Demuxed {
    int codec_id = 0;
    std::vector<uint8_t> extradata;
    std::vector<std::vector<uint8_t>> packets;
};

// Returns an empty Demuxed (codec_id 0, no packets) when the file cannot be opened or probed;
// callers catch that through ASSERT_FALSE(packets.empty()). Each packet's bytes are copied out
// because av_packet_unref releases the packet's buffer before the next read.
Demuxed demux(const std::string &path)
{
    Demuxed out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (idx >= 0) {
            AVCodecParameters *par = fmt->streams[idx]->codecpar;
            out.codec_id = par->codec_id;
            // A stream without extradata leaves this vector empty, which makes the stream test
            // skip its with-extradata pass.
            out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket *pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                // av_read_frame returns packets of every stream in the file; only those of the
                // chosen video stream are kept.
                if (pkt->stream_index == idx) {
                    out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
                }
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&fmt);
    return out;
}

// program_codec is the decoder's own codec number for initByCodec; the test checks it maps to the
// codec id the demuxer reports.
struct StreamCase {
    const char *name;
    int program_codec;
    const char *file;
    const char *encode;  // ffmpeg output options
    bool inband;         // decodable without the container's extradata
};

// Lets gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class DecodeStreams : public ::testing::TestWithParam<StreamCase> {
protected:
    TempDir dir;
};

TEST_P(DecodeStreams, EveryPictureComesOutAtItsSize)
{
    const StreamCase &c = GetParam();
    std::string cmd = "cd '" + dir.path() +
                      "' && ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 37 " +
                      c.encode + " " + c.file;
    ASSERT_EQ(media_test::run(cmd), 0) << cmd;
    nlohmann::json probe = media_test::ffprobe(dir.file(c.file), true);
    ASSERT_TRUE(probe.contains("frames"));
    // want is the number of video entries in ffprobe's frames list, the count the decoder must
    // match.
    int want = 0;
    for (const auto &f : probe["frames"]) {
        if (f.value("media_type", "") == "video") {
            want++;
        }
    }
    ASSERT_GT(want, 0);
    Demuxed d = demux(dir.file(c.file));
    ASSERT_FALSE(d.packets.empty());

    // With extradata runs only if the container gave some; without runs only for streams that
    // carry their headers in-band. So "h264 in mp4" (inband false) is decoded once, with
    // extradata.
    for (bool with_extradata : {false, true}) {
        if ((with_extradata && d.extradata.empty()) || (!with_extradata && !c.inband)) {
            continue;
        }
        SCOPED_TRACE(with_extradata ? "with extradata" : "in-band headers");
        Collected got;
        {
            CVideoDecoder dec;
            const uint8_t *extra = with_extradata ? d.extradata.data() : nullptr;
            int extra_len = with_extradata ? static_cast<int>(d.extradata.size()) : 0;
            ASSERT_EQ(dec.initByCodec(c.program_codec, extra, extra_len, HW_DEVICE_AUTO), 1);
            EXPECT_EQ(dec.context()->codec_id, d.codec_id);
            dec.setCallback(collect, &got);
            // Packet stamps are 0, 1, 2 and so on; with -bf 2 pictures leave in another order, so
            // the first picture out carrying 0 shows stamps follow pictures, not packets.
            int64_t ts = 0;
            for (const auto &p : d.packets) {
                EXPECT_EQ(dec.decode(p.data(), static_cast<int>(p.size()), ts++), 1);
            }
            // The rest is delivered when the decoder goes.
        }
        EXPECT_EQ(got.count, want);
        EXPECT_EQ(got.width, 352);
        EXPECT_EQ(got.height, 288);
        EXPECT_EQ(got.bad_size, 0);
        // Time stamps travel with their pictures.
        ASSERT_FALSE(got.pts.empty());
        EXPECT_EQ(got.pts.front(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodeStreams,
    ::testing::Values(
        StreamCase{"h264", VIDEO_CODEC_H264, "a.h264", "-c:v libx264 -preset ultrafast -bf 2 -x264-params log=-1 -f h264", true},
        StreamCase{"h264 in mp4", VIDEO_CODEC_H264, "a.mp4", "-c:v libx264 -preset ultrafast -x264-params log=-1", false},
        StreamCase{"h265", VIDEO_CODEC_H265, "a.hevc", "-c:v libx265 -preset ultrafast -x265-params log-level=-1 -f hevc", true},
        StreamCase{"mpeg4", VIDEO_CODEC_MP4, "a.m4v", "-c:v mpeg4 -f m4v", true},
        StreamCase{"mjpeg", VIDEO_CODEC_JPEG, "a.mjpeg", "-c:v mjpeg -f mjpeg", true}),
    [](const ::testing::TestParamInfo<StreamCase> &i) {
        // Test names may hold only letters, digits and underscores: "h264 in mp4" becomes
        // "h264_in_mp4".
        std::string n = i.param.name;
        for (char &ch : n) {
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

// FFmpeg's decoders read up to 64 bytes past a packet: a packet whose last
// byte is the last readable byte of a mapping must still decode.
TEST(VideoDecoder, PacketEndingAtAPageEdge)
{
    TempDir dir;
    std::string cmd = "cd '" + dir.path() +
                      "' && ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 5 "
                      "-c:v mjpeg -f mjpeg a.mjpeg";
    ASSERT_EQ(media_test::run(cmd), 0);
    Demuxed d = demux(dir.file("a.mjpeg"));
    ASSERT_EQ(d.packets.size(), 5u);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t biggest = 0;
    for (const auto &p : d.packets) {
        biggest = std::max(biggest, p.size());
    }
    // Rounds the largest packet up to whole pages. With 4096-byte pages and a 9000-byte packet:
    // (9000 + 4095) / 4096 = 3, so span is 12288, and the map is 16384 bytes.
    size_t span = (biggest + page - 1) / page * page;
    auto *map = static_cast<uint8_t *>(
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // The page after span is made unreadable, so any read past map + span faults the test.
    ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);

    Collected got;
    {
        CVideoDecoder dec;
        ASSERT_EQ(dec.initByCodec(VIDEO_CODEC_JPEG, nullptr, 0, HW_DEVICE_NONE), 1);
        dec.setCallback(collect, &got);
        for (const auto &p : d.packets) {
            // Places each packet so its last byte is the last readable byte, map + span - 1.
            uint8_t *at = map + span - p.size();
            memcpy(at, p.data(), p.size());
            EXPECT_EQ(dec.decode(at, static_cast<int>(p.size()), 0), 1);
        }
    }
    // Unmapped only after the decoder's scope has ended and it can no longer touch the packets.
    munmap(map, span + page);
    EXPECT_EQ(got.count, 5);
    EXPECT_EQ(got.width, 320);
}

TEST(VideoDecoder, RefusesWhatItCannotDecode)
{
    // Never initialised: decode must return 0.
    CVideoDecoder closed;
    uint8_t junk[16] = {0, 0, 1, 0x65};
    EXPECT_EQ(closed.decode(junk, sizeof(junk), 0), 0);

    LogCapture log;
    CVideoDecoder none;
    // No decoder exists for AV_CODEC_ID_NONE, so init returns 0, the decoder stays closed and the
    // logged line names the missing codec.
    EXPECT_EQ(none.init(AV_CODEC_ID_NONE, nullptr, 0, HW_DEVICE_NONE), 0);
    EXPECT_EQ(none.isOpen(), 0);
    EXPECT_TRUE(log.has("CVideoDecoder::init, m_pCodec is NULL"));
    EXPECT_EQ(none.decode(junk, sizeof(junk), 0), 0);

    CVideoDecoder jpeg;
    ASSERT_EQ(jpeg.initByCodec(VIDEO_CODEC_JPEG, nullptr, 0, HW_DEVICE_NONE), 1);
    // An open decoder still returns 0 for null data or a zero length.
    EXPECT_EQ(jpeg.decode(nullptr, 10, 0), 0);
    EXPECT_EQ(jpeg.decode(junk, 0, 0), 0);
}

TEST(VideoDecoder, SizeFromExtradataBeforeTheFirstPacket)
{
    TempDir dir;
    std::string cmd = "cd '" + dir.path() +
                      "' && ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 1 "
                      "-c:v libx264 -preset ultrafast -x264-params log=-1 -f h264 a.h264";
    ASSERT_EQ(media_test::run(cmd), 0);
    // The parameter sets in front of the first picture, as Annex B.
    std::vector<uint8_t> extra;
    for (const auto &nal : media_test::split_nal_units(media_test::read_file(dir.file("a.h264")))) {
        // The low five bits of an H.264 NAL header are its type: 7 is a sequence parameter set, 8
        // a picture parameter set. Each one kept gets a four-byte start code.
        if (!nal.empty() && ((nal[0] & 0x1f) == 7 || (nal[0] & 0x1f) == 8)) {
            extra.insert(extra.end(), {0, 0, 0, 1});
            extra.insert(extra.end(), nal.begin(), nal.end());
        }
    }
    ASSERT_FALSE(extra.empty());
    CVideoDecoder with;
    ASSERT_EQ(with.initByCodec(VIDEO_CODEC_H264, extra.data(), static_cast<int>(extra.size()), HW_DEVICE_NONE), 1);
    // Parameter sets given at init set the size before any packet; without them width stays 0.
    EXPECT_EQ(with.context()->width, 1280);
    EXPECT_EQ(with.context()->height, 720);
    CVideoDecoder without;
    ASSERT_EQ(without.initByCodec(VIDEO_CODEC_H264, nullptr, 0, HW_DEVICE_NONE), 1);
    EXPECT_EQ(without.context()->width, 0);
}

// A stand-in for the VA-API device: a device record that is never opened,
// enough for the decoder to count and hold it.
int g_present = 1;
// g_creates counts calls to fake_create; a nonzero g_create_fails makes it fail with EIO.
int g_creates = 0;
int g_create_fails = 0;
int fake_present()
{
    return g_present;
}
// Allocates a device context of the requested type without initialising it, and returns ENOMEM if
// allocation fails.
int fake_create(AVBufferRef **ctx, int type)
{
    g_creates++;
    if (g_create_fails) {
        return AVERROR(EIO);
    }
    *ctx = av_hwdevice_ctx_alloc(static_cast<AVHWDeviceType>(type));
    return *ctx != nullptr ? 0 : AVERROR(ENOMEM);
}
const video_decoder_hw_ops kFakeOps = {fake_present, fake_create};

class HardwareSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts with a present device, successful creation and no calls counted.
        g_present = 1;
        g_creates = 0;
        g_create_fails = 0;
        video_decoder_set_hw_ops(&kFakeOps);
        bool vaapi = false;
        const AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
        // avcodec_get_hw_config returns null past the last configuration, which ends the loop.
        for (int i = 0; const AVCodecHWConfig *c = avcodec_get_hw_config(h264, i); i++) {
            vaapi = vaapi || c->device_type == AV_HWDEVICE_TYPE_VAAPI;
        }
        if (!vaapi) {
            GTEST_SKIP() << "this FFmpeg build has no VA-API H.264 decoding";
        }
    }
    // Runs after each test, including ones skipped in SetUp.
    void TearDown() override { video_decoder_set_hw_ops(nullptr); }
};

TEST_F(HardwareSeam, AtMostTwoHardwareDecodersAndTheSlotComesBack)
{
    // Zero holds only if every hardware decoder made earlier in the process has been destroyed.
    ASSERT_EQ(video_decoder_hw_count(), 0u);
    // a and b are on the heap so they can be destroyed in the middle of the test.
    auto *a = new CVideoDecoder;
    auto *b = new CVideoDecoder;
    CVideoDecoder c;
    ASSERT_EQ(a->initByCodec(VIDEO_CODEC_H264, nullptr, 0, HW_DEVICE_AUTO), 1);
    ASSERT_EQ(b->initByCodec(VIDEO_CODEC_H264, nullptr, 0, HW_DEVICE_AUTO), 1);
    // c is the third request: both slots are taken, so it still opens, in software.
    ASSERT_EQ(c.initByCodec(VIDEO_CODEC_H264, nullptr, 0, HW_DEVICE_AUTO), 1);
    EXPECT_TRUE(a->usesHardware());
    EXPECT_EQ(a->hwPixFmt(), AV_PIX_FMT_VAAPI);
    EXPECT_TRUE(b->usesHardware());
    EXPECT_FALSE(c.usesHardware());
    EXPECT_EQ(c.hwPixFmt(), -1);
    EXPECT_EQ(video_decoder_hw_count(), 2u);
    EXPECT_EQ(g_creates, 2);
    delete a;
    EXPECT_EQ(video_decoder_hw_count(), 1u);
    CVideoDecoder d;
    // Deleting a freed one slot; d takes it, so two are held again until b goes, leaving d's one.
    ASSERT_EQ(d.initByCodec(VIDEO_CODEC_H264, nullptr, 0, HW_DEVICE_AUTO), 1);
    EXPECT_TRUE(d.usesHardware());
    delete b;
    EXPECT_EQ(video_decoder_hw_count(), 1u);
}

TEST_F(HardwareSeam, SoftwareWhenNoDeviceCanBeHad)
{
    struct Case {
        const char *name;
        int present;
        int fails;
        int hwtype;
        int creates;
        const char *log;  // expected line, or null for none
    };
    // Expected creates per case: no render node and no hardware asked never reach fake_create; a
    // failing open calls it once; a Windows device type is refused before it.
    const Case cases[] = {
        {"no render node", 0, 0, HW_DEVICE_AUTO, 0, nullptr},
        {"hardware not asked for", 1, 0, HW_DEVICE_NONE, 0, nullptr},
        {"device open fails", 1, 1, HW_DEVICE_AUTO, 1, "Failed to create specified HW device, type=vaapi"},
        {"a Windows device type", 1, 0, HW_DEVICE_D3D11VA, 0, "hwDecoderInit failed"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_present = k.present;
        g_create_fails = k.fails;
        g_creates = 0;
        LogCapture log;
        CVideoDecoder dec;
        // Init succeeds in every case, falling back to software decoding.
        EXPECT_EQ(dec.initByCodec(VIDEO_CODEC_H264, nullptr, 0, k.hwtype), 1);
        EXPECT_FALSE(dec.usesHardware());
        EXPECT_EQ(dec.hwPixFmt(), -1);
        EXPECT_EQ(video_decoder_hw_count(), 0u);
        EXPECT_EQ(g_creates, k.creates);
        if (k.log != nullptr) {
            EXPECT_TRUE(log.has(k.log)) << log.text();
        } else {
            // Where no line is expected, nothing from hwDecoderInit may be logged at all.
            EXPECT_FALSE(log.has("hwDecoderInit")) << log.text();
        }
    }
}

TEST(VideoDecoder, PaddedPacketCopy)
{
    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // The copy must live in the packet's own buffer, followed by AV_INPUT_BUFFER_PADDING_SIZE zero
    // bytes.
    ASSERT_EQ(media_packet_copy(pkt, bytes, 5), 1);
    EXPECT_EQ(pkt->size, 5);
    EXPECT_NE(pkt->data, bytes);
    EXPECT_EQ(memcmp(pkt->data, bytes, 5), 0);
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++) {
        ASSERT_EQ(pkt->data[5 + i], 0) << i;
    }
    // Releases the copy so the packet is empty for the failing calls.
    av_packet_unref(pkt);
    // Null data or a negative size returns 0.
    EXPECT_EQ(media_packet_copy(pkt, nullptr, 5), 0);
    EXPECT_EQ(media_packet_copy(pkt, bytes, -1), 0);
    av_packet_free(&pkt);
}

}  // namespace
