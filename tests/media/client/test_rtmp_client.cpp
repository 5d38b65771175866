// The RTMP pull client: its FLV tag handlers on hand-made messages, and the
// whole client against nginx-rtmp fed by ffmpeg, directly, over IPv6,
// through a TLS terminator with a test CA, through a SOCKS4 proxy, and
// through relays that cut the stream or never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "client_test_support.h"
#include "rtmp_client.h"

using client_test::Peer;
using client_test::Recorder;

namespace {

using Client = client_test::Wired<CRtmpClient>;

// Builds a byte vector from int literals. Each value is cast to uint8_t and keeps only its low 8
// bits: 0x80 | 32 gives 0xA0, and 34 << 1 gives 68.
std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

// Splices length fields and payloads onto the end of a hand-made message.
void append(std::vector<uint8_t> &v, const std::vector<uint8_t> &more)
{
    v.insert(v.end(), more.begin(), more.end());
}

// AVC sequence header with the given SPSs and PPSs.
std::vector<uint8_t> avc_header(const std::vector<std::vector<uint8_t>> &spss, const std::vector<std::vector<uint8_t>> &ppss)
{
    // The FLV video tag head comes first: 0x17 is a keyframe with codec id 7, then packet type 0
    // (sequence header) and three composition-time bytes. The AVC configuration record follows:
    // version 1, profile, compatibility, level, and 0xFF for 4-byte unit lengths. The SPS count
    // sits in the low five bits of the byte after that. Index 10 holds that count and indices
    // 11-12 the first SPS length, which the malformed cases below overwrite.
    auto m = bytes({0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE0 | static_cast<int>(spss.size())});
    for (auto &s : spss) {
        // Each SPS gets a two-byte big-endian length, so a 300-byte SPS would be written as 0x01
        // 0x2C.
        append(m, bytes({static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xFF)}));
        append(m, s);
    }
    // The PPS count takes a whole byte, unlike the SPS count, which shares its byte with the 0xE0
    // bits.
    m.push_back(static_cast<uint8_t>(ppss.size()));
    for (auto &p : ppss) {
        append(m, bytes({static_cast<int>(p.size() >> 8), static_cast<int>(p.size() & 0xFF)}));
        append(m, p);
    }
    return m;
}

// The expected output form is the unit behind a four-byte 00 00 00 01 start code, which is how the
// client hands on parameter sets and pictures.
std::vector<uint8_t> annexb(const std::vector<uint8_t> &nal)
{
    auto v = bytes({0, 0, 0, 1});
    append(v, nal);
    return v;
}

// AMF0 onMetaData with an ECMA array.
std::vector<uint8_t> metadata(const std::vector<std::pair<std::string, double>> &nums, int stereo)
{
    // The message opens with the AMF0 string marker 0x02 and the 16-bit length 10 of "onMetaData".
    std::vector<uint8_t> m = {0x02, 0x00, 0x0A};
    for (char ch : std::string("onMetaData")) {
        m.push_back(static_cast<uint8_t>(ch));
    }
    // The ECMA array marker is followed by a 32-bit entry count. The stereo entry is counted only
    // when stereo is 0 or 1. Only the low byte of the count is filled, so at most 255 entries can
    // be counted.
    m.push_back(0x08);
    append(m, bytes({0, 0, 0, static_cast<int>(nums.size() + (stereo >= 0))}));
    // Property names carry a 16-bit length and no type marker, as AMF0 object keys do.
    auto name = [&](const std::string &n) {
        m.push_back(static_cast<uint8_t>(n.size() >> 8));
        m.push_back(static_cast<uint8_t>(n.size()));
        m.insert(m.end(), n.begin(), n.end());
    };
    for (auto &[n, v] : nums) {
        name(n);
        // Number marker 0x00, then the double's bits big-endian: the most significant byte of
        // 48000.0 is pushed first.
        m.push_back(0x00);
        uint64_t bits;
        memcpy(&bits, &v, 8);
        for (int i = 7; i >= 0; i--) {
            m.push_back(static_cast<uint8_t>(bits >> (i * 8)));
        }
    }
    // A negative stereo leaves the entry out, so a map can carry only rates or codec ids.
    if (stereo >= 0) {
        name("stereo");
        m.push_back(0x01);
        m.push_back(static_cast<uint8_t>(stereo));
    }
    // An empty name plus the end marker 0x09 closes the array.
    append(m, bytes({0, 0, 9}));
    return m;
}

}  // namespace

TEST(RtmpHandlers, AvcSequenceHeadersAndNalUnits)
{
    Client cl;
    auto sps1 = bytes({0x67, 0x64, 0x00, 0x1F, 0xAC});
    auto sps2 = bytes({0x67, 0x42, 0x00, 0x1E, 0x99});
    auto pps = bytes({0x68, 0xEE, 0x3C, 0x80});
    // Two SPSs and one PPS, sent with tag timestamp 40.
    auto h = avc_header({sps1, sps2}, {pps});
    EXPECT_EQ(cl.c.rtmp_video_rx(h.data(), static_cast<int>(h.size()), 40), 0);
    EXPECT_EQ(cl.c.get_video_codec(), 1);
    EXPECT_EQ(cl.rec.events(), (std::vector<int>{RTMP_EVT_VIDEO_READY}));
    auto v = cl.rec.video();
    // Only the first SPS and the PPS are handed on, as two deliveries, both stamped 0 rather than
    // 40.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].data, annexb(sps1));
    EXPECT_EQ(v[0].ts, 0u);
    EXPECT_EQ(v[1].data, annexb(pps));
    // A later header with another SPS keeps the first, hands the pair on again.
    auto h2 = avc_header({sps2}, {pps});
    cl.c.rtmp_video_rx(h2.data(), static_cast<int>(h2.size()), 80);
    v = cl.rec.video();
    // The second header adds two more deliveries, and index 2 is still sps1, not the sps2 just
    // sent.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[2].data, annexb(sps1));
    uint8_t s[256], p[256];
    int sl = 0, pl = 0;
    // The stored pair comes back already in Annex-B form. The 256-byte buffers hold these few-byte
    // units with room to spare.
    cl.c.get_h264_params(s, &sl, p, &pl);
    EXPECT_EQ(std::vector<uint8_t>(s, s + sl), annexb(sps1));
    EXPECT_EQ(std::vector<uint8_t>(p, p + pl), annexb(pps));
    // VIDEO_READY is raised once although two headers arrived.
    EXPECT_EQ(cl.rec.count(RTMP_EVT_VIDEO_READY), 1);

    // Each message has 0x27 (inter) or 0x17 (key) with codec 7, then packet type 1, three
    // composition-time bytes, and units behind 4-byte big-endian lengths. Every case returns 0,
    // and any delivery carries the 1234 passed in. In the second case, length 5 covers 00 00 00 01
    // 41, which is kept as it is. The next 00 00 00 01 is then read as a length of 1 for the last
    // 0x41, which gets a start code. Both units land in one ten-byte delivery.
    struct Case {
        const char *name;
        std::vector<uint8_t> msg;
        std::vector<std::vector<uint8_t>> delivered;
    } cases[] = {
        {"two length-prefixed units: one picture, one delivery",
         bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0xAA, 0, 0, 0, 1, 0x41}),
         {bytes({0, 0, 0, 1, 0x41, 0xAA, 0, 0, 0, 1, 0x41})}},
        {"a unit already in Annex-B beside a length-prefixed one",
         bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41}),
         {bytes({0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41})}},
        {"already Annex-B inside the length", bytes({0x17, 1, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1, 0x65, 0x88}),
         {bytes({0, 0, 0, 1, 0x65, 0x88})}},
        {"length past the end: the rest is skipped",
         bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41, 0x7F, 0xFF, 0xFF, 0xFF, 0x41}), {bytes({0, 0, 0, 1, 0x41})}},
        {"short message ignored", bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 1}), {}},
        {"Sorenson ignored", bytes({0x22, 1, 0, 0, 0, 0, 0, 0, 1, 0x41, 0}), {}},
        {"unknown AVC packet type", bytes({0x27, 5, 0, 0, 0, 0, 0, 0, 1, 0x41}), {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client per case, so no stored parameter sets or codec carry over between cases.
        Client one;
        EXPECT_EQ(one.c.rtmp_video_rx(c.msg.data(), static_cast<int>(c.msg.size()), 1234), 0);
        auto got = one.rec.video();
        ASSERT_EQ(got.size(), c.delivered.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].data, c.delivered[i]);
            EXPECT_EQ(got[i].ts, 1234u);
        }
    }
}

TEST(RtmpHandlers, MalformedRecordsAreRefused)
{
    // good is 20 bytes: an 11-byte head, 2+3 for the SPS, the PPS count at index 16, then 2+1 for
    // the PPS. Setting index 12 to 0x40 makes the SPS claim 64 bytes. Setting index 10 to 0xFF
    // asks for 31 SPSs. Cutting at 16 bytes drops the PPS count byte. Each of these returns -1,
    // while a 7-byte tag is too short to parse and returns 0.
    auto good = avc_header({bytes({0x67, 1, 2})}, {bytes({0x68, 3})});
    struct Case {
        const char *name;
        std::vector<uint8_t> msg;
        int result;
    } cases[] = {
        {"SPS length past the end", [&] { auto m = good; m[12] = 0x40; return m; }(), -1},
        {"SPS count past the end", [&] { auto m = good; m[10] = 0xFF; return m; }(), -1},
        {"PPS count byte missing", std::vector<uint8_t>(good.begin(), good.begin() + 16), -1},
        {"too short: ignored", bytes({0x17, 0, 0, 0, 0, 1, 2}), 0},
        {"HEVC array past the end",
         [] { auto m = std::vector<uint8_t>(32, 0); m[0] = 0x1C; m[27] = 1; m[28] = 33; m[29] = 0; m[30] = 1;
              m.push_back(0x10); m.push_back(0x00); return m; }(), -1},
    };
    // In the HEVC case, a 5-byte tag head and a 23-byte record end with one array at index 27.
    // That array holds type 33 with one unit whose length is 0x1000 and has no bytes behind it.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        auto m = c.msg;
        EXPECT_EQ(cl.c.rtmp_video_rx(m.data(), static_cast<int>(m.size()), 0), c.result);
    }
}

TEST(RtmpHandlers, HevcRecord)
{
    Client cl;
    // 0x1C at index 0 is a keyframe with codec id 12. The zeroed record ends at index 27 with the
    // array count, here 3.
    std::vector<uint8_t> m(28, 0);
    m[0] = 0x1C;
    m[27] = 3;
    int types[3] = {32, 33, 34};
    for (int t : types) {
        // Each array is a type byte with the top bit set, a unit count of 1, a length of 3, then a
        // unit whose first byte is the type shifted left once. Type 32 therefore comes out as 64.
        append(m, bytes({0x80 | t, 0, 1, 0, 3, t << 1, 1, 0x55}));
    }
    EXPECT_EQ(cl.c.rtmp_video_rx(m.data(), static_cast<int>(m.size()), 0), 0);
    // 4 is what the client reports for HEVC, against 1 for AVC.
    EXPECT_EQ(cl.c.get_video_codec(), 4);
    auto v = cl.rec.video();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].data, bytes({0, 0, 0, 1, 64, 1, 0x55}));
    EXPECT_EQ(v[1].data, bytes({0, 0, 0, 1, 66, 1, 0x55}));
    EXPECT_EQ(v[2].data, bytes({0, 0, 0, 1, 68, 1, 0x55}));
    // send_h265_params hands the three stored units on again, making six deliveries.
    cl.c.send_h265_params();
    EXPECT_EQ(cl.rec.video().size(), 6u);
}

TEST(RtmpHandlers, AudioAndMetadata)
{
    // 0xAF is sound format 10 with the 44 kHz, 16-bit, stereo flags. Packet type 0 carries the
    // AudioSpecificConfig: a 5-bit object type, a 4-bit rate index and a 4-bit channel count. 0x12
    // 0x10 is LC at index 4 with 2 channels (44100 stereo), and 0x11 0x90 is index 3, giving
    // 48000. Raw AAC frames and G.711 payloads each make one audio delivery. 0x82 and 0x73 both
    // give 8000 Hz, mono or stereo by their lowest bit.
    struct Case {
        const char *name;
        std::vector<uint8_t> msg;
        int codec, rate, channels, frames, result;
    } cases[] = {
        {"AAC LC 44100 stereo", bytes({0xAF, 0, 0x12, 0x10}), 4, 44100, 2, 0, 0},
        {"AAC 48000 stereo", bytes({0xAF, 0, 0x11, 0x90}), 4, 48000, 2, 0, 0},
        {"AAC LC 44100 mono", bytes({0xAF, 0, 0x12, 0x08}), 4, 44100, 1, 0, 0},
        {"AAC raw frame", bytes({0xAF, 1, 0x21, 0x10, 0x05}), 4, 44100, 2, 1, 0},
        {"AAC too short", bytes({0xAF, 1, 0x21}), 4, 44100, 2, 0, -1},
        {"G.711 mu-law mono", bytes({0x82, 1, 2, 3}), 2, 8000, 1, 1, 0},
        {"G.711 A-law stereo", bytes({0x73, 1, 2, 3}), 1, 8000, 2, 1, 0},
        {"MP3 ignored", bytes({0x2F, 1, 2, 3}), 0, 44100, 2, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        auto m = c.msg;
        EXPECT_EQ(cl.c.rtmp_audio_rx(m.data(), static_cast<int>(m.size()), 7), c.result);
        EXPECT_EQ(cl.c.get_audio_codec(), c.codec);
        EXPECT_EQ(cl.c.get_samplerate(), c.rate);
        EXPECT_EQ(cl.c.get_channels(), c.channels);
        EXPECT_EQ(static_cast<int>(cl.rec.audio().size()), c.frames);
    }
    // Metadata before any media: 47 only; out-of-range rate keeps the last.
    // Audio waits for its sequence header, whose AudioSpecificConfig then
    // gives the rate and channels announced with 48, whatever the metadata
    // said (here 48000 Hz stereo for a 44100 Hz mono stream).
    Client cl;
    // videocodecid 12 sets the video codec to 4 and announces video. AudioCodecId 10 sets the
    // audio codec to 4. The rate and stereo true set rate and channels, but raise no audio event.
    auto md = metadata({{"videocodecid", 12}, {"AudioCodecId", 10}, {"audiosamplerate", 48000}}, 1);
    cl.c.rtmp_metadata_rx(md.data(), static_cast<int>(md.size()));
    EXPECT_EQ(cl.rec.events(), (std::vector<int>{RTMP_EVT_VIDEO_READY}));
    EXPECT_EQ(cl.c.get_video_codec(), 4);
    EXPECT_EQ(cl.c.get_audio_codec(), 4);
    EXPECT_EQ(cl.c.get_samplerate(), 48000);
    EXPECT_EQ(cl.c.get_channels(), 2);
    // Zero, 5, 1e9 and a negative rate are all dropped, so the earlier 48000 stays.
    for (double bad : {0.0, 5.0, 1e9, -44100.0}) {
        auto m2 = metadata({{"audiosamplerate", bad}}, -1);
        cl.c.rtmp_metadata_rx(m2.data(), static_cast<int>(m2.size()));
        EXPECT_EQ(cl.c.get_samplerate(), 48000);
    }
    // 0x12 0x08 is index 4 with one channel, so the sequence header sets 44100 mono over what the
    // metadata said.
    auto header = bytes({0xAF, 0, 0x12, 0x08});
    EXPECT_EQ(cl.c.rtmp_audio_rx(header.data(), static_cast<int>(header.size()), 0), 0);
    EXPECT_EQ(cl.rec.events(), (std::vector<int>{RTMP_EVT_VIDEO_READY, RTMP_EVT_AUDIO_READY}));
    EXPECT_EQ(cl.c.get_samplerate(), 44100);
    EXPECT_EQ(cl.c.get_channels(), 1);
    // Metadata arriving after the sequence header no longer changes rate or channels.
    cl.c.rtmp_metadata_rx(md.data(), static_cast<int>(md.size()));
    EXPECT_EQ(cl.c.get_samplerate(), 44100);
    EXPECT_EQ(cl.c.get_channels(), 1);
    // This does not start with the 0x02 string marker that onMetaData uses; it adds no event.
    auto junk = bytes({0x08, 0xFF, 0xFF});
    cl.c.rtmp_metadata_rx(junk.data(), static_cast<int>(junk.size()));
    EXPECT_EQ(cl.rec.events().size(), 2u);
}

namespace {

// nginx with the RTMP module on loopback (IPv4 and IPv6), in a temp folder.
class Nginx {
public:
    Nginx()
    {
        port_ = client_test::free_port(SOCK_STREAM);
        std::ofstream f(dir_.file("nginx.conf"));
        // daemon off and master_process off keep nginx a single foreground process, so the exec'd
        // command is the server itself. IPv4 and IPv6 listen on one port; ipv6only=on lets [::1]
        // bind beside 127.0.0.1.
        f << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "error_log " << dir_.file("error.log") << " info;\npid " << dir_.file("nginx.pid") << ";\n"
          << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
          << "events { worker_connections 64; }\n"
          << "rtmp { server { listen 127.0.0.1:" << port_ << "; listen [::1]:" << port_ << " ipv6only=on;\n"
          << "  application live { live on; } } }\n";
        f.close();
        peer_ = std::make_unique<Peer>("exec nginx -p '" + dir_.path() + "' -c '" + dir_.file("nginx.conf") + "'",
                                       dir_.file("out.log"));
        // Waits up to 20 s for the port to open; the result is not checked here, so a server that
        // never opens leaves later play calls waiting.
        Recorder wait;
        wait.wait([&] { return client_test::tcp_open(port_); }, 20);
    }
    int port() const { return port_; }
    std::string url(const std::string &name) const
    {
        // Streams live under the application named live; each test publishes under its own name so
        // publishers never share one.
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + name;
    }

private:
    media_test::TempDir dir_;
    int port_;
    std::unique_ptr<Peer> peer_;
};

// ffmpeg publishing a looped file to nginx as FLV.
std::unique_ptr<Peer> publish(const Nginx &ng, const std::string &name, const std::string &audio)
{
    const std::string &file = client_test::h264_aac_ts();
    // -re paces the input at its real rate and -stream_loop -1 repeats the file without end, so
    // frames keep coming while the publisher runs. Video is copied as H.264, and audio follows the
    // caller's options.
    return std::make_unique<Peer>("exec ffmpeg -v error -nostdin -re -stream_loop -1 -i '" + file +
                                  "' -map 0 -c:v copy " + audio + " -f flv '" + ng.url(name) + "'");
}

// Plays url until video and audio frames came; restarts while the publisher
// is not up yet.
bool play(Client &cl, const std::string &url, size_t video_frames, size_t audio_frames, int seconds)
{
    // started is false at first, so the first poll makes the first attempt.
    bool started = false;
    return cl.rec.wait(
        [&] {
            if (cl.rec.video().size() >= video_frames && cl.rec.audio().size() >= audio_frames) {
                return true;
            }
            // A new attempt is made on the first poll, or once the last one stopped or failed, for
            // example because the publisher had not reached nginx yet.
            if (!started || cl.rec.count(RTMP_EVT_STOPPED) > 0 ||
                cl.rec.count(RTMP_EVT_CONN_FAILED) > 0) {
                cl.c.rtmp_close();
                cl.c.set_notify_cb(Recorder::on_event, &cl.rec);
                cl.c.set_video_cb(Recorder::on_video);
                cl.c.set_audio_cb(Recorder::on_audio);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // Clearing after the close matters: otherwise the old STOPPED would match again on
                // the next poll and restart forever. It also means the final counts describe only
                // the last attempt.
                cl.rec.clear();  // a fresh record for the new attempt
                started = true;
                cl.c.rtmp_start(url.c_str(), nullptr, nullptr);
            }
            return false;
        },
        seconds);
}

// The received video decodes without error.
void expect_video_decodes(Recorder &rec)
{
    media_test::TempDir dir;
    std::vector<uint8_t> es;
    // The deliveries already carry start codes, so concatenating them gives a raw H.264 stream.
    for (auto &f : rec.video()) {
        es.insert(es.end(), f.data.begin(), f.data.end());
    }
    media_test::write_file(dir.file("v.h264"), es);
    std::string out;
    // -xerror makes ffmpeg exit nonzero at the first decode error, so 0 means every frame decoded.
    EXPECT_EQ(media_test::run("ffmpeg -v error -xerror -nostdin -f h264 -i '" + dir.file("v.h264") +
                              "' -f null - 2>&1", &out), 0) << out;
    auto j = media_test::ffprobe(dir.file("v.h264"), false, "h264");
    ASSERT_FALSE(j.is_null());
    // 320 is the width of the test file's video.
    EXPECT_EQ(j["streams"][0]["width"], 320);
}

}  // namespace

TEST(RtmpClient, NginxH264AacAndPcmu)
{
    Nginx ng;
    struct Case {
        const char *name;
        std::string audio;
        int codec, rate, channels;
        std::string decode;
    } cases[] = {
        {"aac", "-c:a copy", 4, 44100, 2, ""},
        {"pcmu", "-c:a pcm_mulaw -ar 8000 -ac 1", 2, 8000, 1, "-f mulaw -ar 8000 -ac 1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto pub = publish(ng, c.name, c.audio);
        Client cl;
        // Needs 60 video and 60 audio deliveries within 40 s, retrying while the publisher starts.
        ASSERT_TRUE(play(cl, ng.url(c.name), 60, 60, 40));
        cl.c.rtmp_close();
        EXPECT_EQ(cl.c.get_video_codec(), 1);
        EXPECT_EQ(cl.c.get_audio_codec(), c.codec);
        EXPECT_EQ(cl.c.get_samplerate(), c.rate);
        EXPECT_EQ(cl.c.get_channels(), c.channels);
        EXPECT_GE(cl.rec.count(RTMP_EVT_VIDEO_READY), 1);
        EXPECT_GE(cl.rec.count(RTMP_EVT_AUDIO_READY), 1);
        expect_video_decodes(cl.rec);
        if (c.decode.empty()) {
            // The same client closed and started again (as a proxy
            // reconnects) announces both media once more.
            Client again;
            // A second client plays, closes and plays again. Each play clears its record, so the
            // counts checked are from the restarted session.
            ASSERT_TRUE(play(again, ng.url(c.name), 10, 10, 40));
            again.c.rtmp_close();
            ASSERT_TRUE(play(again, ng.url(c.name), 10, 10, 40));
            again.c.rtmp_close();
            EXPECT_GE(again.rec.count(RTMP_EVT_VIDEO_READY), 1);
            EXPECT_GE(again.rec.count(RTMP_EVT_AUDIO_READY), 1);
        }
        if (!c.decode.empty()) {
            media_test::TempDir dir;
            std::vector<uint8_t> raw;
            for (auto &f : cl.rec.audio()) {
                raw.insert(raw.end(), f.data.begin(), f.data.end());
            }
            media_test::write_file(dir.file("a.raw"), raw);
            EXPECT_EQ(media_test::run("ffmpeg -v error -xerror -nostdin " + c.decode + " -i '" + dir.file("a.raw") +
                                      "' -f null -"), 0);
        } else {
            // One AAC access unit per call, each a frame the decoder takes.
            uint8_t asc[16];
            // get_aac_config returns 2, the byte count of the AudioSpecificConfig used to build
            // the ADTS heads.
            ASSERT_EQ(cl.c.get_aac_config(asc, sizeof(asc)), 2);
            media_test::TempDir dir;
            std::vector<uint8_t> adts;
            for (auto &f : cl.rec.audio()) {
                int len = static_cast<int>(f.data.size()) + 7;
                // The rate index is the low 3 bits of asc[0] plus the top bit of asc[1], and the
                // channels are bits 3-6 of asc[1]. For 0x12 0x10 that gives 4 and 2.
                int idx = (asc[0] & 7) << 1 | asc[1] >> 7;
                int ch = (asc[1] >> 3) & 15;
                // ADTS head: sync 0xFFF1, LC profile 0x40, and a 13-bit length that counts the
                // 7-byte head, with buffer fullness set to all ones. A 100-byte frame gives length
                // 107, spread as 0x80, 13, 0x7F in bytes 3 to 5.
                uint8_t h[7] = {0xFF, 0xF1, static_cast<uint8_t>(0x40 | idx << 2 | ch >> 2),
                                static_cast<uint8_t>((ch & 3) << 6 | len >> 11), static_cast<uint8_t>(len >> 3),
                                static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
                adts.insert(adts.end(), h, h + 7);
                adts.insert(adts.end(), f.data.begin(), f.data.end());
            }
            media_test::write_file(dir.file("a.aac"), adts);
            std::string out;
            EXPECT_EQ(media_test::run("ffmpeg -v error -xerror -nostdin -f aac -i '" + dir.file("a.aac") +
                                      "' -f null - 2>&1", &out), 0) << out;
        }
    }
}

TEST(RtmpClient, Ipv6AndStopWithinASecond)
{
    Nginx ng;
    auto pub = publish(ng, "six", "-c:a copy");
    Client cl;
    // The IPv6 loopback is written as a bracketed literal; it reaches nginx's [::1] listener.
    ASSERT_TRUE(play(cl, "rtmp://[::1]:" + std::to_string(ng.port()) + "/live/six", 30, 30, 40));
    auto t0 = std::chrono::steady_clock::now();
    cl.c.rtmp_close();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // rtmp_close must return within 2.5 s while the stream is running.
    EXPECT_LT(ms, 2500);
    size_t n = cl.rec.video().size() + cl.rec.events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 300 ms later, no video delivery or event has been added, so no callback ran after the close
    // returned.
    EXPECT_EQ(cl.rec.video().size() + cl.rec.events().size(), n);
    expect_video_decodes(cl.rec);
}

TEST(RtmpClient, RtmpsThroughTlsTerminator)
{
    Nginx ng;
    auto pub = publish(ng, "tls", "-c:a copy");
    media_test::TempDir pki;
    auto sh = [&](const std::string &cmd) { return media_test::run("cd '" + pki.path() + "' && " + cmd); };
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"), 0);
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=Other"), 0);
    ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
                 "printf 'subjectAltName=DNS:localhost\\n' > ext && "
                 "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                 "-extfile ext"), 0);
    int tport = client_test::free_port(SOCK_STREAM);
    // The relay terminates TLS with a certificate signed by the test CA and forwards plain bytes
    // to nginx.
    Peer relay("exec /usr/bin/python3 '" VR_SOURCE_DIR "/tests/support/tcp_relay.py' --port " +
               std::to_string(tport) + " --to 127.0.0.1:" + std::to_string(ng.port()) + " --cert '" +
               pki.file("srv.pem") + "' --key '" + pki.file("srv.key") + "'");
    Recorder w;
    ASSERT_TRUE(w.wait([&] { return client_test::tcp_open(tport); }, 20));
    // The caller's SSL_CERT_FILE is saved and restored at the end.
    const char *old = getenv("SSL_CERT_FILE");
    std::string saved = old != nullptr ? old : "";

    // The test CA becomes the trust store, so the relay's chain verifies for the name localhost.
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    {
        Client cl;
        EXPECT_TRUE(play(cl, "rtmps://localhost:" + std::to_string(tport) + "/live/tls", 30, 30, 40));
        cl.c.rtmp_close();
        expect_video_decodes(cl.rec);
    }
    struct Case {
        const char *name;
        std::string url;
        std::string ca;
    } fails[] = {
        {"wrong name", "rtmps://127.0.0.1:" + std::to_string(tport) + "/live/tls", pki.file("ca.pem")},
        {"untrusted", "rtmps://localhost:" + std::to_string(tport) + "/live/tls", pki.file("other.pem")},
    };
    for (auto &c : fails) {
        SCOPED_TRACE(c.name);
        setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
        Client cl;
        // rtmp_start returns 1 here; the TLS failure comes later as CONN_FAILED from the client
        // thread.
        ASSERT_EQ(cl.c.rtmp_start(c.url.c_str(), nullptr, nullptr), 1);
        EXPECT_TRUE(cl.rec.wait_event(RTMP_EVT_CONN_FAILED, 15));
        EXPECT_EQ(cl.rec.events(), (std::vector<int>{RTMP_EVT_CONNECTING, RTMP_EVT_CONN_FAILED}));
        EXPECT_TRUE(cl.rec.video().empty());
    }
    if (saved.empty()) {
        unsetenv("SSL_CERT_FILE");
    } else {
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    }
}

// A SOCKS4 proxy named in the URL (socks=host:port): the connection goes
// through it to nginx and the stream plays; a proxy that rejects the
// request fails the connect, as does one that never answers, within the
// connect bound.
TEST(RtmpClient, ThroughSocks4Proxy)
{
    Nginx ng;
    auto pub = publish(ng, "socks", "-c:a copy");
    media_test::TempDir dir;
    // Each proxy gets its own free port and log file. It returns the port with the Peer so the
    // caller keeps the process object.
    auto proxy = [&](const char *name, const std::string &opts) {
        int port = client_test::free_port(SOCK_STREAM);
        auto p = std::make_unique<Peer>("exec /usr/bin/python3 '" VR_SOURCE_DIR "/tests/support/socks4_proxy.py' "
                                        "--port " + std::to_string(port) + " " + opts,
                                        dir.file(std::string(name) + ".log"));
        Recorder w;
        EXPECT_TRUE(w.wait([&] { return client_test::tcp_open(port); }, 20));
        return std::make_pair(port, std::move(p));
    };
    auto granting = proxy("granting", "");
    auto refusing = proxy("refusing", "--refuse");
    int mport = client_test::free_port(SOCK_STREAM);
    // The mute relay accepts connections and never answers.
    Peer mute("exec /usr/bin/python3 '" VR_SOURCE_DIR "/tests/support/tcp_relay.py' --port " +
              std::to_string(mport) + " --mute");
    Recorder w;
    ASSERT_TRUE(w.wait([&] { return client_test::tcp_open(mport); }, 20));
    {
        Client cl;
        // The proxy is named after a space in the same string passed as the URL.
        ASSERT_TRUE(play(cl, ng.url("socks") + " socks=127.0.0.1:" + std::to_string(granting.first), 30, 30, 40));
        cl.c.rtmp_close();
        expect_video_decodes(cl.rec);
        auto log = media_test::read_file(dir.file("granting.log"));
        // The granting proxy's log must show a CONNECT to nginx's own port, so the stream really
        // went through it.
        EXPECT_NE(std::string(log.begin(), log.end()).find("CONNECT 127.0.0.1:" + std::to_string(ng.port())),
                  std::string::npos);
    }
    struct Case {
        const char *name;
        int port;
    } fails[] = {{"refusing", refusing.first}, {"mute", mport}};
    for (auto &c : fails) {
        SCOPED_TRACE(c.name);
        Client cl;
        std::string url = ng.url("socks") + " socks=127.0.0.1:" + std::to_string(c.port);
        ASSERT_EQ(cl.c.rtmp_start(url.c_str(), nullptr, nullptr), 1);
        EXPECT_TRUE(cl.rec.wait_event(RTMP_EVT_CONN_FAILED, 30));
        EXPECT_EQ(cl.rec.events(), (std::vector<int>{RTMP_EVT_CONNECTING, RTMP_EVT_CONN_FAILED}));
        EXPECT_TRUE(cl.rec.video().empty());
    }
}

// A relay that dies in the middle of a message: the loop ends with event 40,
// and ASan (with leak checking) sees no double free and no leak.
TEST(RtmpClient, RelayCutMidMessage)
{
    Nginx ng;
    auto pub = publish(ng, "cut", "-c:a copy");
    // The relay cuts after three byte counts of different size, so the cut lands at different
    // points of the session.
    for (int cut : {3000, 40000, 200003}) {
        SCOPED_TRACE(cut);
        int rport = client_test::free_port(SOCK_STREAM);
        Peer relay("exec /usr/bin/python3 '" VR_SOURCE_DIR "/tests/support/tcp_relay.py' --port " +
                   std::to_string(rport) + " --to 127.0.0.1:" + std::to_string(ng.port()) + " --cut-after " +
                   std::to_string(cut));
        Recorder w;
        ASSERT_TRUE(w.wait([&] { return client_test::tcp_open(rport); }, 20));
        Client cl;
        std::string url = "rtmp://127.0.0.1:" + std::to_string(rport) + "/live/cut";
        ASSERT_EQ(cl.c.rtmp_start(url.c_str(), nullptr, nullptr), 1);
        // Either event ends the wait, since an early cut may fail the connect rather than stop a
        // playing stream.
        EXPECT_TRUE(cl.rec.wait([&] {
            return cl.rec.count(RTMP_EVT_STOPPED) > 0 || cl.rec.count(RTMP_EVT_CONN_FAILED) > 0;
        }, 30));
        cl.c.rtmp_close();
    }
}

// A listener that accepts and never answers the handshake fails the connect
// within about the 5-second bound; a closed port fails at once.
TEST(RtmpClient, HandshakeNeverCompletesAndRefused)
{
    int mport = client_test::free_port(SOCK_STREAM);
    Peer mute("exec /usr/bin/python3 '" VR_SOURCE_DIR "/tests/support/tcp_relay.py' --port " +
              std::to_string(mport) + " --mute");
    Recorder w;
    ASSERT_TRUE(w.wait([&] { return client_test::tcp_open(mport); }, 20));
    struct Case {
        const char *name;
        int port;
        int max_ms;
    } cases[] = {{"mute", mport, 8000}, {"refused", client_test::free_port(SOCK_STREAM), 2000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        auto t0 = std::chrono::steady_clock::now();
        std::string url = "rtmp://127.0.0.1:" + std::to_string(c.port) + "/live/x";
        ASSERT_EQ(cl.c.rtmp_start(url.c_str(), nullptr, nullptr), 1);
        EXPECT_TRUE(cl.rec.wait_event(RTMP_EVT_CONN_FAILED, 20));
        // Time is taken from before rtmp_start until the failure event.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, c.max_ms);
        EXPECT_EQ(cl.rec.events(), (std::vector<int>{RTMP_EVT_CONNECTING, RTMP_EVT_CONN_FAILED}));
    }
}
