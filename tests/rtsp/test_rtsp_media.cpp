// Stream URL grammar with its clamps and file-name confinement, the
// Transport, Range and clock parsers, the frame queue's bounded producer
// wait, pacing, and the session description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jqueue.h"
#include "log_capture.h"
#include "media_codec.h"
#include "rtsp_cfg.h"
#include "rtsp_media_gate.h"
#include "rtsp_media_queue.h"
#include "rtsp_media_src.h"
#include "rtsp_media_url.h"
#include "rtsp_msg.h"
#include "rtsp_play.h"
#include "rtsp_rsua.h"
#include "rtsp_sdp.h"
#include "rtsp_srv.h"
#include "sys_buf.h"

namespace {

// Zero-allocates a RUA and releases its SRTP state before freeing it, because the SDP test sets up
// outbound SRTP on it.
struct RuaHolder {
    RUA *rua = static_cast<RUA *>(calloc(1, sizeof(RUA)));
    ~RuaHolder()
    {
        rtsp_srtp_release(rua);
        free(rua);
    }
};

void set_path(RUA *rua, const char *path)
{
    snprintf(rua->path, sizeof(rua->path), "%s", path);
}

TEST(StreamUrl, DevicePaths)
{
    struct Case {
        const char *name;
        int ok;
        uint32_t flags;  // media flags
        int video_dev;
        int audio_dev;
        const char *title;
    };
    // Any-case duzedirevo names give video with the monitor flag, a trailing number selects
    // video_dev, and "+audiodeviceN" adds audio; a videodevice part drops the monitor flag and the
    // last one sets video_dev (0 in duzedirevo1+videodevice0). The window title is percent-decoded
    // with its quotes removed; an empty window, file names and unknown parts fail with no flags.
    const Case cases[] = {
        {"duzedirevo", 1, RUA_MF_DEVICE | RUA_MF_VIDEO | RUA_MF_MONITOR, 0, 0, ""},
        {"duzedirevo_sub", 1, RUA_MF_DEVICE | RUA_MF_VIDEO | RUA_MF_MONITOR, 0, 0, ""},
        {"DuzeDirevo1+audiodevice0", 1, RUA_MF_DEVICE | RUA_MF_VIDEO | RUA_MF_MONITOR | RUA_MF_AUDIO, 1, 0, ""},
        {"videodevice1+duzedirevo", 1, RUA_MF_DEVICE | RUA_MF_VIDEO, 1, 0, ""},
        {"duzedirevo1+videodevice0", 1, RUA_MF_DEVICE | RUA_MF_VIDEO, 0, 0, ""},
        {"audiodevice2", 1, RUA_MF_DEVICE | RUA_MF_AUDIO, 0, 2, ""},
        {"window='Report%20A'", 1, RUA_MF_DEVICE | RUA_MF_VIDEO | RUA_MF_WINDOW, 0, 0, "Report A"},
        {"window=", 0, 0, 0, 0, ""},
        {"movie.mp4", 0, 0, 0, 0, ""},
        {"duzedirevo+nothing", 0, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        RuaHolder h;
        EXPECT_EQ(c.ok, rtsp_media_parse_device(h.rua, c.name)) << c.name;
        EXPECT_EQ(c.flags, h.rua->media_flags) << c.name;
        EXPECT_EQ(c.video_dev, h.rua->video_dev) << c.name;
        EXPECT_EQ(c.audio_dev, h.rua->audio_dev) << c.name;
        EXPECT_STREQ(c.title, h.rua->window_title) << c.name;
    }
}

TEST(StreamUrl, NameQueryAndClampedValues)
{
    char name[512];
    const char *query = nullptr;
    // "&" splits name from query here just as "?" would: "live&ve=JPEG" gives "live" and
    // "ve=JPEG".
    rtsp_media_split_path("live&ve=JPEG", name, sizeof(name), &query);
    EXPECT_STREQ("live", name);
    EXPECT_STREQ("ve=JPEG", query);

    struct Case {
        const char *path;
        int codec, width, height;
        double fps;
        int bitrate;
    };
    // Keys ignore case. Values are clamped: width at most 7680, height at least 16, fps at most
    // 120, bitrate at most 100000; 641 and 481 round down to 640 and 480; negative or unreadable
    // values and unknown codecs such as VP8 give 0.
    const Case cases[] = {
        {"duzedirevo?ve=H265&fps=15&w=1280&h=720", 4, 1280, 720, 15, 0},
        {"duzedirevo?VE=mjpeg&vb=800", 3, 0, 0, 0, 800},
        {"duzedirevo?ve=MP4V-ES&w=-5&h=480", 2, 0, 0, 0, 0},
        {"duzedirevo?w=99999999999&h=3&fps=1e9&vb=-7", 0, 7680, 16, 120, 0},
        {"duzedirevo?w=641&h=481&fps=-2&vb=999999999", 0, 640, 480, 0, 100000},
        {"duzedirevo?ve=VP8&fps=abc", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        RuaHolder h;
        set_path(h.rua, c.path);
        EXPECT_EQ(1, rtsp_media_parse_video(h.rua));
        EXPECT_EQ(c.codec, h.rua->video.codec) << c.path;
        EXPECT_EQ(c.width, h.rua->video.width) << c.path;
        EXPECT_EQ(c.height, h.rua->video.height) << c.path;
        EXPECT_DOUBLE_EQ(c.fps, h.rua->video.fps) << c.path;
        EXPECT_EQ(c.bitrate, h.rua->video.bitrate) << c.path;
    }
    RuaHolder h;
    set_path(h.rua, "duzedirevo");
    // A path without any query is reported as 0.
    EXPECT_EQ(0, rtsp_media_parse_video(h.rua));
    set_path(h.rua, "x?t=unicast&p=tcp");
    rtsp_media_parse_transport(h.rua);
    // t=unicast sets the unicast flag and p=tcp the TCP flag.
    EXPECT_EQ(RUA_F_UNICAST | RUA_F_TCP, h.rua->flags);
    set_path(h.rua, "replay?earliest=100");
    // replay?earliest=100 is refused.
    EXPECT_EQ(0, rtsp_media_parse_replay(h.rua));
}

TEST(StreamUrl, AudioParameterRules)
{
    struct Case {
        int codec, rate, channels;
        int want_rate, want_channels, want_bitrate;
    };
    // With the defaults 2, 8000, 1: G726 is forced to 8000 Hz mono with bitrate 16; AAC 44000
    // becomes 44100 and 100000 becomes 48000; OPUS is always 48000 stereo; G722 is 16000 mono;
    // G711U with rate 0 gets 8000 and its 5 channels become 2.
    const Case cases[] = {
        {AUDIO_CODEC_G726, 44100, 2, 8000, 1, 16}, {AUDIO_CODEC_AAC, 44000, 1, 44100, 1, 0},
        {AUDIO_CODEC_AAC, 100000, 1, 48000, 1, 0}, {AUDIO_CODEC_OPUS, 8000, 1, 48000, 2, 0},
        {AUDIO_CODEC_G722, 8000, 2, 16000, 1, 0},  {AUDIO_CODEC_G711U, 0, 5, 8000, 2, 0},
    };
    for (const Case &c : cases) {
        RuaHolder h;
        h.rua->audio.codec = c.codec;
        h.rua->audio.samplerate = c.rate;
        h.rua->audio.channels = c.channels;
        rtsp_media_audio_params(h.rua, 2, 8000, 1);
        EXPECT_EQ(c.want_rate, h.rua->audio.samplerate) << c.codec << " " << c.rate;
        EXPECT_EQ(c.want_channels, h.rua->audio.channels) << c.codec;
        EXPECT_EQ(c.want_bitrate, h.rua->audio.bitrate) << c.codec;
    }
}

TEST(StreamUrl, FileNamesStayInTheWorkingFolder)
{
    // Good names are relative, may contain ".." inside a name and may start with a dot; every bad
    // one is empty, absolute, has a scheme, drive or backslash, or reaches a ".." or "/" after one
    // or more rounds of percent-decoding.
    const char *good[] = {"movie.mp4", "clips/a.mkv", "a..b.mp4", "dir/.hidden.mp4"};
    const char *bad[] = {"",          "/etc/passwd",       "../secret.mp4", "clips/../../x.mp4", "%2e%2e/x.mp4",
                         "..",        "file:movie.mp4",    "http://h/x",    "C:\\x.mp4",        "%2Fetc%2Fpasswd",
                         "a\\..\\b", "subdir/..%2f..%2fx", "%252e%252e/x.mp4", "%25252e%25252e%25252fx",
                         "%25%32%65%25%32%65/x", "%252Fetc%252Fpasswd", "%2525252525252e"};
    for (const char *n : good) {
        EXPECT_EQ(1, rtsp_media_file_name_ok(n)) << n;
    }
    for (const char *n : bad) {
        EXPECT_EQ(0, rtsp_media_file_name_ok(n)) << n;
    }
}

TEST(PlayParsers, Transport)
{
    struct Case {
        const char *value;
        int ok;
        uint32_t flags;
        int interleaved;
        int port;
    };
    // Interleaved channels must both be below 256 and client ports at most 65535; unicast needs a
    // port, while multicast may end the value with none. Flags are set even on a refused value,
    // SAVP sets savp, and broadcast or no mode is refused.
    const Case cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 1, RUA_F_TCP | RUA_F_UNICAST, 0, 0},
        {"RTP/AVP/TCP;unicast;interleaved=300-301", 0, RUA_F_TCP | RUA_F_UNICAST, 0, 0},
        {"RTP/AVP/TCP;unicast;interleaved=255-256", 0, RUA_F_TCP | RUA_F_UNICAST, 0, 0},
        {"RTP/AVP/TCP;unicast;interleaved=254-255", 1, RUA_F_TCP | RUA_F_UNICAST, 254, 0},
        {"RTP/SAVP/TCP;unicast;interleaved=0-1", 1, RUA_F_TCP | RUA_F_UNICAST, 0, 0},
        {"RTP/SAVP;unicast;client_port=5000-5001", 1, RUA_F_UNICAST, 0, 5000},
        {"RTP/SAVP/UDP;unicast;client_port=5002-5003", 1, RUA_F_UNICAST, 0, 5002},
        {"RTP/AVP/TCP;interleaved=0-1", 0, RUA_F_TCP, 0, 0},
        {"RTP/AVP;unicast;client_port=5000-5001", 1, RUA_F_UNICAST, 0, 5000},
        {"RTP/AVP/UDP;unicast;client_port=65535-65536", 0, RUA_F_UNICAST, 0, 0},
        {"RTP/AVP;unicast;mode=play", 0, RUA_F_UNICAST, 0, 0},
        {"RTP/AVP;multicast;port=6000-6001", 1, 0, 0, 6000},
        // The mode may end the value, as ffmpeg and GStreamer send it.
        {"RTP/AVP/UDP;multicast", 1, 0, 0, 0},
        {"RTP/AVP;multicast", 1, 0, 0, 0},
        {"RTP/AVP;unicast", 0, RUA_F_UNICAST, 0, 0},
        {"RTP/AVP;broadcast", 0, 0, 0, 0},
        {"RTP/AVP", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        RuaHolder h;
        char v[256];
        snprintf(v, sizeof(v), "%s", c.value);
        EXPECT_EQ(c.ok, rtsp_parse_transport(h.rua, v, 0)) << c.value;
        EXPECT_EQ(c.flags, h.rua->flags) << c.value;
        EXPECT_EQ(c.interleaved, h.rua->track[0].interleaved) << c.value;
        EXPECT_EQ(c.port, h.rua->track[0].port) << c.value;
        // savp is set exactly when the profile text contains SAVP.
        EXPECT_EQ(strstr(c.value, "SAVP") != nullptr ? 1 : 0, h.rua->track[0].savp) << c.value;
    }
}

TEST(PlayParsers, RangeAndClock)
{
    struct Case {
        const char *value;
        int ok;
        int type;
        int64_t start, end;
    };
    // npt whole seconds truncate (1.5 to 1, 20.9 to 20), an open end stays 0, and clock values are
    // epoch seconds. Huge npt values are capped at 100000000000 and nan gives 0; a negative year
    // is refused, but other impossible clock fields read as 0.
    const Case cases[] = {
        {"npt=10-", 1, 0, 10, 0},
        {"npt = 1.5 - 20.9", 1, 0, 1, 20},
        {"npt=-7", 1, 0, 0, 7},
        {"npt=now-", 1, 0, 0, 0},
        {"clock=20240101T120000Z-20240101T121000Z", 1, 1, 1704110400, 1704111000},
        {"clock=20240101T120000Z-", 1, 1, 1704110400, 0},
        {"smpte=0:00:10-", 0, 0, 0, 0},
        // Extreme fields are refused or bounded, never overflowed.
        {"clock=-2147483648-01-01T00:00:00Z-", 0, 1, 0, 0},
        {"clock=20240101T120000Z-99999-12-31T23:59:59Z", 1, 1, 1704110400, 0},
        {"clock=99999999999999999999T999999999999Z-20240101T120000Z", 1, 1, 0, 1704110400},
        {"clock=20240101T120000+9999-", 1, 1, 0, 0},
        {"clock=2147483647-2147483647-2147483647T2147483647:2147483647:2147483647Z", 1, 1, 0, 0},
        {"npt=1e300-1e300", 1, 0, 100000000000, 100000000000},
        {"npt=nan-", 1, 0, 0, 0},
        {"npt=-1e300", 1, 0, 0, 100000000000},
        // Nothing that ends before it starts or starts before the stream.
        {"npt=5-3", 0, 0, 0, 0},
        {"npt=-7-", 0, 0, 0, 0},
        {"npt=-3-5", 0, 0, 0, 0},
        {"npt=now-5", 1, 0, 0, 5},
        {"clock=20240101T121000Z-20240101T120000Z", 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        RuaHolder h;
        EXPECT_EQ(c.ok, rtsp_parse_range(h.rua, c.value)) << c.value;
        if (c.ok) {
            EXPECT_EQ(c.type, (int)h.rua->range_type) << c.value;
            EXPECT_EQ(c.start, h.rua->range_start) << c.value;
            EXPECT_EQ(c.end, h.rua->range_end) << c.value;
        }
    }
    // npt keeps its fraction beside the whole seconds.
    const struct {
        const char *value;
        double start, end;
    } fractions[] = {{"npt=9.871-", 9.871, 0}, {"npt = 1.5 - 20.9", 1.5, 20.9}, {"npt=-7.25", 0, 7.25},
                     {"npt=1e300-", 1e11, 0}, {"clock=20240101T120000Z-", 0, 0}};
    for (const auto &c : fractions) {
        RuaHolder h;
        ASSERT_EQ(1, rtsp_parse_range(h.rua, c.value)) << c.value;
        EXPECT_DOUBLE_EQ(c.start, h.rua->npt_start) << c.value;
        EXPECT_DOUBLE_EQ(c.end, h.rua->npt_end) << c.value;
    }
    // A file of 40 s: "now" is where it stands; nothing at or past its end,
    // and no wall-clock time.
    const struct {
        const char *value;
        int ok;
        int now;
    } file_cases[] = {{"npt=39.9-", 1, 0}, {"npt=40-", 0, 0}, {"npt=45.477-", 0, 0}, {"npt=now-", 1, 1},
                      {"clock=20240101T120000Z-", 0, 0}};
    for (const auto &c : file_cases) {
        RuaHolder h;
        h.rua->media_flags = RUA_MF_FILE | RUA_MF_VIDEO;
        h.rua->media_duration = 40000;
        EXPECT_EQ(c.ok, rtsp_parse_range(h.rua, c.value)) << c.value;
        if (c.ok) {
            EXPECT_EQ(c.now, h.rua->range_now) << c.value;
        }
    }
    int64_t t = 0;
    // The +01:30 offset is subtracted, so 13:30 here is the same instant as the 12:00 Z form
    // checked next.
    EXPECT_EQ(1, rtsp_parse_time("2024-01-01T13:30:00+01:30", &t));
    EXPECT_EQ(1704110400 - 0 + 0, t);
    EXPECT_EQ(1, rtsp_parse_time("20240101T12:00:00Z", &t));
    EXPECT_EQ(1704110400, t);
    // A year alone is refused.
    EXPECT_EQ(0, rtsp_parse_time("2024", &t));
}

TEST(FrameQueue, BoundedWaitDropsForOneSessionAndLogsOnce)
{
    LogCapture log;
    RuaHolder h;
    RUA *rua = h.rua;
    // The session must be in use and sending, with track 0 set up, before frames are accepted.
    rua->flags = RUA_F_USED | RUA_F_SENDING;
    rua->track[0].setup = 1;
    rua->video_queue = jqueue_create(RTSP_QUEUE_UNITS, sizeof(MEDIA_FRAME), JQUEUE_F_GET_WAIT);
    ASSERT_NE(nullptr, rua->video_queue);
    rua->media_flags = RUA_MF_VIDEO | RUA_MF_VQUEUE;
    uint8_t data[100] = {1};
    for (int i = 0; i < 7; i++) {
        // Seven frames fill the queue as created here.
        EXPECT_EQ(1, rtsp_media_put_frame(rua, 0, data, sizeof(data), 0, 0)) << i;
    }
    // Nobody takes frames: the producer gives up and drops, twice, logging once.
    EXPECT_EQ(0, rtsp_media_put_frame(rua, 0, data, sizeof(data), 0, 0));
    EXPECT_EQ(0, rtsp_media_put_frame(rua, 0, data, sizeof(data), 0, 0));
    std::string text = log.text();
    // Two drops but only one "is full, dropping" message: the search after the first hit finds
    // none.
    size_t first = text.find("is full, dropping");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("is full, dropping", first + 1));
    // Room again: frames are taken.
    MEDIA_FRAME f{};
    // Taking one frame makes room; its block was allocated by the put, so the taker frees it.
    ASSERT_EQ(1, jqueue_get(rua->video_queue, &f));
    free(f.block);
    EXPECT_EQ(1, rtsp_media_put_frame(rua, 0, data, sizeof(data), 0, 0));
    // Paused sessions and sessions that stopped sending take nothing.
    ASSERT_EQ(1, jqueue_get(rua->video_queue, &f));
    free(f.block);
    // A second frame is taken first so room exists; a paused session still refuses the frame.
    rua->flags |= RUA_F_PAUSED;
    EXPECT_EQ(0, rtsp_media_put_frame(rua, 0, data, sizeof(data), 0, 0));
    rua->flags &= ~(RUA_F_PAUSED | RUA_F_SENDING);
    EXPECT_EQ(0, rtsp_media_put_frame(rua, 0, data, sizeof(data), 0, 0));
    // The stop frame still goes in.
    EXPECT_EQ(1, rtsp_media_put_frame(rua, 0, nullptr, 0, 0, 0));
    // Frames still queued have blocks to free before the queue is destroyed.
    rtsp_media_clear_queue(rua->video_queue);
    jqueue_destroy(rua->video_queue);
}

// A joining session's video starts at a unit a decoder can start with; an
// H.265 start drops the leading pictures that refer past it; a re-armed gate
// waits again; a stream without key frames is let through after a while.
TEST(VideoGate, StartsWhereADecoderCan)
{
    using Bytes = std::vector<uint8_t>;
    const Bytes h264_sps = {0, 0, 0, 1, 0x67, 0x42, 0x00};
    const Bytes h264_idr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const Bytes h264_p = {0, 0, 0, 1, 0x41, 0x98, 0x00};
    const Bytes h265_cra = {0, 0, 0, 1, 0x2A, 0x01, 0xAF};
    const Bytes h265_rasl = {0, 0, 0, 1, 0x10, 0x01, 0xAF};
    const Bytes h265_trail = {0, 0, 0, 1, 0x02, 0x01, 0xAF};
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    // An empty vector compared by address marks a step that re-arms the gate.
    const Bytes arm;  // re-arms the gate instead of delivering
    // Each step gives a unit and whether the gate lets it through.
    struct Step {
        const Bytes *unit;
        int pass;
    };
    struct Case {
        const char *name;
        int codec;
        std::vector<Step> steps;
    } cases[] = {
        {"h264 join", VIDEO_CODEC_H264,
         {{&h264_p, 0}, {&h264_sps, 1}, {&h264_p, 0}, {&h264_idr, 1}, {&h264_p, 1}, {&h264_p, 1},
          {&arm, 0}, {&h264_p, 0}, {&h264_idr, 1}, {&h264_p, 1}}},
        {"h265 open gop", VIDEO_CODEC_H265,
         {{&h265_trail, 0}, {&h265_rasl, 0}, {&h265_cra, 1}, {&h265_rasl, 0}, {&h265_rasl, 0},
          {&h265_trail, 1}, {&h265_rasl, 1}, {&h265_cra, 1}, {&h265_rasl, 1}}},
        {"jpeg", VIDEO_CODEC_JPEG, {{&jpeg, 1}, {&arm, 0}, {&jpeg, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RuaHolder h;
        h.rua->video.codec = c.codec;
        int n = 0;
        for (const Step &st : c.steps) {
            n++;
            if (st.unit == &arm) {
                rtsp_media_gate_arm(h.rua);
                continue;
            }
            // n numbers the steps, including arm steps, for failure messages.
            EXPECT_EQ(st.pass, rtsp_media_gate_pass(h.rua, st.unit->data(), (int)st.unit->size())) << "step " << n;
        }
    }
    // Without any key unit, the first RTSP_GATE_MAX_HELD - 1 units are held back; the next opens
    // the gate and later units keep passing.
    RuaHolder h;
    h.rua->video.codec = VIDEO_CODEC_H264;
    for (uint32_t i = 1; i < RTSP_GATE_MAX_HELD; i++) {
        ASSERT_EQ(0, rtsp_media_gate_pass(h.rua, h264_p.data(), (int)h264_p.size())) << i;
    }
    EXPECT_EQ(1, rtsp_media_gate_pass(h.rua, h264_p.data(), (int)h264_p.size()));
    EXPECT_EQ(1, rtsp_media_gate_pass(h.rua, h264_p.data(), (int)h264_p.size()));
}

TEST(FrameQueue, PacingWithCarry)
{
    // 1000000 / 30 truncates to 33333 µs; fps 0 falls back to 40000 µs, that is 25 frames per
    // second.
    EXPECT_EQ(33333, rtsp_media_video_interval(30));
    EXPECT_EQ(40000, rtsp_media_video_interval(0));
    RTSP_PACE pace{0, 0};
    // Pace returns the sleep in milliseconds: at 1000 the full 33333 µs gives 33; at 1038 the
    // frame is 5 ms late against 1033, giving 28; at 1200 the debt exceeds the interval and no
    // sleep is returned.
    EXPECT_EQ(33u, rtsp_media_pace(&pace, 33333, 1000));
    // The sleep and send took 38 ms: 5 ms less next time.
    EXPECT_EQ(28u, rtsp_media_pace(&pace, 33333, 1038));
    // Far behind: no sleep until caught up.
    EXPECT_EQ(0u, rtsp_media_pace(&pace, 33333, 1200));
    RuaHolder h;
    h.rua->audio.codec = AUDIO_CODEC_G711U;
    h.rua->audio.channels = 2;
    // For G711U, 320 bytes over 2 channels give 160 samples; for AAC the count is not taken from
    // the byte size and is 0.
    EXPECT_EQ(160, rtsp_media_audio_samples(h.rua, 320, 0));
    h.rua->audio.codec = AUDIO_CODEC_AAC;
    EXPECT_EQ(0, rtsp_media_audio_samples(h.rua, 320, 0));
}

// A file's frames are stamped from their own times on the session's time
// line: 48 kHz AAC frames stay exactly 1024 apart however many pass, video
// follows its 1/12800 time base, and the report time is the same instant.
TEST(FrameQueue, StampsFromTheFileTimeLine)
{
    // The clock's origin is media time 0 on a 48 kHz base, tied to wall time wall0_us in
    // microseconds.
    RTSP_MEDIA_CLOCK c{};
    c.set = 1;
    c.t0 = MEDIA_TIME{0, 0, 1, 48000};
    c.wall0_us = 1765000000LL * 1000000 + 250000;
    const RTSP_STAMP first = rtsp_media_stamp(c.wall0_us, 0, 1, 48000);
    for (int64_t k : {1, 2, 3, 1000, 168750}) {
        __int128 n = 0;
        __int128 d = 1;
        // The offset comes back as the fraction n / d, so no rounding builds up; 100 plays at
        // normal speed and 200 at double, as the checks below show.
        rtsp_media_clock_offset(&c, 1024 * k, MEDIA_TIME{1024 * k, 1024 * k, 1, 48000}, 100, &n, &d);
        RTSP_STAMP s = rtsp_media_stamp(c.wall0_us, n, d, 48000);
        // The RTP time moves by exactly 1024 per frame, even 168750 frames on.
        EXPECT_EQ((uint32_t)(first.ts + 1024 * k), s.ts) << k;
        // 1024 k / 48000 s after the origin, to the microsecond.
        EXPECT_EQ(first.ntp_us + (uint64_t)((1024 * k * 1000000 + 24000) / 48000), s.ntp_us) << k;
    }
    // A video frame 2 s in (25600 in 1/12800) against the audio origin; at
    // Scale 2 it plays after 1 s.
    __int128 n = 0;
    __int128 d = 1;
    // 25600 / 12800 is 2 s, which is 180000 ticks of a 90 kHz clock.
    rtsp_media_clock_offset(&c, 25600, MEDIA_TIME{25600, 25600, 1, 12800}, 100, &n, &d);
    EXPECT_EQ((uint32_t)(rtsp_media_stamp(c.wall0_us, 0, 1, 90000).ts + 180000),
              rtsp_media_stamp(c.wall0_us, n, d, 90000).ts);
    rtsp_media_clock_offset(&c, 25600, MEDIA_TIME{25600, 25600, 1, 12800}, 200, &n, &d);
    // At speed 200 the same 2 s of media take 1 s of wall time.
    EXPECT_EQ(first.ntp_us + 1000000, rtsp_media_stamp(c.wall0_us, n, d, 48000).ntp_us);
    // Ten hours into a file whose time bases share little (microseconds
    // against 1/44100) stays exact.
    c.t0 = MEDIA_TIME{7, 7, 1, 1000000};
    // The origin moves to 7 µs on a microsecond base while the frame uses 1/44100, 36000 s on.
    rtsp_media_clock_offset(&c, 7 + 36000LL * 44100, MEDIA_TIME{7 + 36000LL * 44100, 0, 1, 44100}, 100, &n, &d);
    RTSP_STAMP late = rtsp_media_stamp(c.wall0_us, n, d, 44100);
    __int128 m = 0;
    __int128 e = 1;
    rtsp_media_clock_offset(&c, 7, MEDIA_TIME{7, 7, 1, 1000000}, 100, &m, &e);
    RTSP_STAMP start = rtsp_media_stamp(c.wall0_us, m, e, 44100);
    // 7/44100 s after the origin's 7 µs, 36000 s on.
    EXPECT_EQ((uint32_t)(start.ts + 36000u * 44100u + 7u), late.ts);
    // The stamp of a wall-clock instant agrees with the media clock's own.
    EXPECT_EQ(1765000000u * 90000u + 22500u, rtsp_media_stamp(c.wall0_us, 0, 1, 90000).ts);
}

TEST(OnvifEvent, DocumentShape)
{
    char buf[1024];
    // The document is written into buf for the given epoch second, and the return value is its
    // length.
    int n = rtsp_media_onvif_event_text(buf, sizeof(buf), 1704110400);
    ASSERT_GT(n, 0);
    std::string doc(buf, (size_t)n);
    EXPECT_EQ(0u, doc.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream"));
    EXPECT_NE(std::string::npos, doc.find("UtcTime=\"2024-01-01T12:00:00\""));
    EXPECT_NE(std::string::npos, doc.find("tns1:Device/Trigger/DigitalInput</wsnt:Topic>"));
    EXPECT_NE(std::string::npos, doc.find("<tt:SimpleItem Name=\"LogicalState\" Value=\"true\" />"));
    EXPECT_EQ(std::string::npos, doc.find('\n'));
}

class SdpBuild : public ::testing::Test {
protected:
    // Both buffer pools and SRTP are set up before messages are built; host4 is the address the o=
    // and c= lines report.
    void SetUp() override
    {
        srtp_init();
        ASSERT_EQ(1, sys_buf_init(8));
        ASSERT_EQ(1, rtsp_msg_buf_init(8));
        snprintf(rtsp_srv_ctx.rtsp_listener.host4, sizeof(rtsp_srv_ctx.rtsp_listener.host4), "127.0.0.1");
    }
    void TearDown() override
    {
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
    // Builds the DESCRIBE response, serializes it into at most 4096 bytes and frees it; a failed
    // build or serialize gives "".
    std::string describe(RUA *rua)
    {
        RTSPMSG *msg = rsua_build_descibe_response(rua);
        if (msg == nullptr) {
            return "";
        }
        char buf[4096];
        int len = rtsp_msg_serialize(msg, buf, sizeof(buf), 1);
        rtsp_free_msg(msg);
        return len > 0 ? std::string(buf, (size_t)len) : "";
    }
};

TEST_F(SdpBuild, VideoJpegLargeAudioAndSrtp)
{
    RuaHolder h;
    RUA *rua = h.rua;
    rua->is_v4 = 1;
    snprintf(rua->track[0].control, 64, "realvideo");
    rua->video.codec = VIDEO_CODEC_H264;
    rtsp_sdp_video(rua);
    std::string text = describe(rua);
    // The SDP body starts after the blank line that ends the headers.
    size_t body = text.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body);
    EXPECT_EQ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\ns=session\r\nt=0 0\r\na=control:*\r\n"
              "a=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:realvideo\r\n",
              text.substr(body + 4));
    // Content-Length must equal the size of the body after that blank line.
    EXPECT_NE(std::string::npos, text.find("Content-Length: " + std::to_string(text.size() - body - 4)));

    rua->video.codec = VIDEO_CODEC_JPEG;
    rua->video.width = 2048;
    rua->video.height = 1080;
    // The earlier SDP lines are cleared so the next rtsp_sdp_video starts from empty lines.
    memset(rua->track[0].sdp_lines, 0, sizeof(rua->track[0].sdp_lines));
    rtsp_sdp_video(rua);
    snprintf(rua->track[1].control, 64, "realaudio");
    // The audio goes on track 1; 97 is passed, but PCMA appears with its static payload type 8.
    rtsp_sdp_audio(rua, 1, AUDIO_CODEC_G711A, 8000, 1, 0, 97, "recvonly");
    rua->flags |= RUA_F_SRTP;
    // With SRTP enabled each media line uses RTP/SAVP and each track gets its own crypto line.
    rtsp_srtp_outbound_init(rua);
    // The capture starts after the key exists, so it sees only what describe logs.
    LogCapture log;
    text = describe(rua);
    EXPECT_NE(std::string::npos, text.find("m=video 0 RTP/SAVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
                                           "a=x-dimensions:2048,1080\r\n"));
    EXPECT_NE(std::string::npos, text.find("m=audio 0 RTP/SAVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=recvonly\r\n"));
    size_t crypto = text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:");
    ASSERT_NE(std::string::npos, crypto);
    // 42 is the length of "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"; the 40 base64 characters
    // after it carry 30 bytes of key and salt.
    std::string key = text.substr(crypto + 42, text.find("\r\n", crypto) - crypto - 42);
    EXPECT_EQ(40u, key.size());
    EXPECT_NE(std::string::npos, text.find("a=crypto", crypto + 1));  // one per track
    // The inline key must never appear in the log.
    EXPECT_FALSE(log.has(key));
}

}  // namespace
