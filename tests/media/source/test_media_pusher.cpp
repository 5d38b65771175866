// The pusher's own rules: TCP records framed by a 4-byte header, parameter
// sets taken from an announced fmtp, the format lines it answers without a
// publisher, readiness of configured pushers, and the registry with its one
// comparison of names and its owned dynamic entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base64.h"
#include "client/client_test_support.h"
#include "media_codec.h"
#include "media_pusher.h"
#include "pusher_list.h"

namespace {

// 320x240 H.264 parameter sets as an encoder announces them.
const char k_sprop[] = "packetization-mode=1; sprop-parameter-sets=Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA==,aOvjyyLA; "
                       "profile-level-id=64000D";

// Starts from a zeroed config in RTSP mode, which needs no ports, named by the suffix.
pusher_cfg rtsp_cfg_of(const char *suffix)
{
    pusher_cfg cfg{};
    snprintf(cfg.suffix, sizeof(cfg.suffix), "%s", suffix);
    cfg.mode = PUSHER_MODE_RTSP;
    return cfg;
}

// One scenario for the record reader: the pieces written in order and the value each successive
// read must give; a read with no piece left runs on what is already buffered.
struct Pieces {
    const char *name;
    std::vector<std::string> writes;  // what the sender writes, one piece per read
    std::vector<int> results;         // what each read gives
};

// Builds a record as the reader takes it: the bytes AB CD, the body length big-endian in two
// bytes, then the body, so len 5 gives 9 bytes.
std::string record(int len, char fill)
{
    std::string r = {'\xAB', '\xCD', (char)((len >> 8) & 0xFF), (char)(len & 0xFF)};
    return r + std::string((size_t)len, fill);
}

}  // namespace

TEST(PusherTcpRecord, AssembledFromPiecesAndBounded)
{
    const std::string small = record(5, 'x');
    const std::string longest = record(65532, 'y');
    // A read of 0 is incomplete; a finished record gives header plus body, 4 + 5 = 9 and 4 + 65532
    // = 65536; an empty body finishes at once with 4; a length of 0xFFFD, 65533, is refused with
    // -1.
    const Pieces cases[] = {
        {"whole record", {small}, {0, 9}},
        {"header split 2+2", {small.substr(0, 2), small.substr(2, 2), small.substr(4)}, {0, 0, 9}},
        {"body in pieces", {small.substr(0, 4), small.substr(4, 2), small.substr(6)}, {0, 0, 9}},
        {"empty record", {record(0, 'z')}, {4}},
        {"longest record FF FC", {longest}, {0, 65536}},
        {"one byte more FF FD", {std::string("\0\0\xFF\xFD", 4)}, {-1}},
    };
    for (const Pieces &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // 4 MiB buffers on both ends let a whole 65536-byte record be sent before anything reads
        // it; with smaller ones the blocking send would stall the test.
        int rcv = 4 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &rcv, sizeof(rcv));
        // The zeroed state carries partial headers and bodies from one call to the next.
        PUSHER_RX rec{};
        size_t w = 0;
        for (size_t i = 0; i < c.results.size(); i++) {
            if (w < c.writes.size()) {
                const std::string &piece = c.writes[w++];
                ASSERT_EQ(send(sv[1], piece.data(), piece.size(), 0), (ssize_t)piece.size());
            }
            uint8_t *out = nullptr;
            int r = 0;
            // A large body may need several reads; each is one recv.
            do {
                // Reads again only while a body is started but unfinished and a finished record is
                // expected.
                r = pusher_tcp_packet_rx(sv[0], &rec, &out);
            } while (r == 0 && c.results[i] > 0 && rec.received > 4 && rec.received < rec.pkt_size);
            EXPECT_EQ(r, c.results[i]);
            if (r > 0) {
                ASSERT_NE(out, nullptr);
                std::string sent;
                for (const std::string &piece : c.writes) {
                    sent += piece;
                }
                // The returned buffer begins with the header, so its first 4 bytes match what was
                // sent; the caller frees it.
                EXPECT_EQ(memcmp(out, sent.data(), 4), 0);
                free(out);
            }
        }
        // The partial-record buffer kept in the state is the caller's to free as well.
        free(rec.pkt);
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(PusherTcpRecord, PeerCloseFails)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Half a header, then the peer closes: the first read gives 0 waiting for more, the next meets
    // end of stream and gives -1.
    ASSERT_EQ(send(sv[1], "\0\0", 2, 0), 2);
    close(sv[1]);
    PUSHER_RX rec{};
    uint8_t *out = nullptr;
    EXPECT_EQ(pusher_tcp_packet_rx(sv[0], &rec, &out), 0);
    EXPECT_EQ(pusher_tcp_packet_rx(sv[0], &rec, &out), -1);
    close(sv[0]);
}

TEST(MediaPusher, AnnouncedParameterSetsGiveSizeAndFormatLine)
{
    pusher_cfg cfg = rtsp_cfg_of("sprop");
    CMediaPusher pusher(&cfg);
    ASSERT_EQ(pusher.ready, 1);
    // Width and height are 0 here, so the 320x240 checked below comes from the announced parameter
    // sets alone.
    VIDEO_CFG v{VIDEO_CODEC_H264, 0, 0, 0, 0};
    pusher.setVideoInfo(&v);
    pusher.setH264Sprop(k_sprop);
    CMediaPusher::Info info{};
    pusher.getInfo(&info);
    EXPECT_EQ(info.video.width, 320);
    EXPECT_EQ(info.video.height, 240);
    char line[1024] = "";
    pusher.getVideoAuxSDPLine(line, sizeof(line), 96);
    EXPECT_NE(strstr(line, "a=fmtp:96"), nullptr) << line;
    EXPECT_NE(strstr(line, "Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA"), nullptr) << line;
    // Passed through: no output configured.
    EXPECT_EQ(pusher.needVideoRecodec(), -1);
}

TEST(MediaPusher, OversizedParameterSetIsNotKept)
{
    pusher_cfg cfg = rtsp_cfg_of("big");
    CMediaPusher pusher(&cfg);
    VIDEO_CFG v{VIDEO_CODEC_H264, 0, 0, 0, 0};
    pusher.setVideoInfo(&v);
    // An SPS of 300 bytes (NAL type 7) and a small PPS.
    std::vector<unsigned char> sps(300, 0x11);
    // 0x67 & 0x1F is 7, the SPS NAL type; 300 bytes encode to 400 base64 characters, which fit the
    // 512-byte buffer.
    sps[0] = 0x67;
    char b64[512];
    base64_encode(sps.data(), (unsigned)sps.size(), b64, sizeof(b64));
    std::string fmtp = std::string("sprop-parameter-sets=") + b64 + ",aOvjyyLA";
    pusher.setH264Sprop(fmtp.c_str());
    char line[1024] = "";
    pusher.getVideoAuxSDPLine(line, sizeof(line), 96);
    // An empty line shows the oversized set was dropped rather than announced.
    EXPECT_STREQ(line, "");
}

TEST(MediaPusher, AacLineWithoutPublisher)
{
    pusher_cfg cfg = rtsp_cfg_of("aac");
    CMediaPusher pusher(&cfg);
    AUDIO_CFG a{AUDIO_CODEC_AAC, 0, 0, 0, 0};
    pusher.setAudioInfo(&a);
    char line[512] = "";
    // Without a rate and channel count the line carries no config parameter; strcasestr below
    // accepts the config's hex in either letter case.
    pusher.getAudioAuxSDPLine(line, sizeof(line), 97);
    EXPECT_STREQ(line, "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                       "indexdeltalength=3");
    // Known rate and channels give players the configuration too.
    AUDIO_CFG b{AUDIO_CODEC_AAC, 44100, 2, 0, 0};
    pusher.setAudioInfo(&b);
    line[0] = '\0';
    pusher.getAudioAuxSDPLine(line, sizeof(line), 97);
    EXPECT_NE(strcasestr(line, "config=1210"), nullptr) << line;
}

TEST(MediaPusher, ConfiguredPushersNeedTheirPorts)
{
    // A vport of -1 asks for a free UDP port at run time; ready is the expected value of
    // pusher.ready.
    struct Case {
        const char *name;
        int mode;
        int in_flags;
        int vport;
        int ready;
    } cases[] = {
        {"tcp video without port", PUSHER_MODE_TCP, 0x1, 0, 0},
        {"udp video port out of range", PUSHER_MODE_UDP, 0x1, 70000, 0},
        {"rtsp needs no port", PUSHER_MODE_RTSP, 0x1, 0, 1},
        {"udp video on a free port", PUSHER_MODE_UDP, 0x1, -1, 1},
    };
    // TCP on port 0 and UDP on 70000, beyond the 65535 limit of a port, leave the pusher not
    // ready, while RTSP is ready without any port.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pusher_cfg cfg = rtsp_cfg_of(c.name);
        cfg.mode = c.mode;
        cfg.in_flags = c.in_flags;
        cfg.video.codec = VIDEO_CODEC_H264;
        snprintf(cfg.ip, sizeof(cfg.ip), "127.0.0.1");
        cfg.vport = c.vport < 0 ? client_test::free_port(SOCK_DGRAM) : c.vport;
        CMediaPusher pusher(&cfg);
        EXPECT_EQ(pusher.ready, c.ready);
    }
}

TEST(MediaPusher, OneSessionBindsAtATime)
{
    pusher_cfg cfg = rtsp_cfg_of("bind");
    CMediaPusher pusher(&cfg);
    // Two distinct non-null addresses serve as session identities; the test only hands them to
    // setRua and isBoundTo.
    auto *a = reinterpret_cast<RUA *>(0x1000);
    auto *b = reinterpret_cast<RUA *>(0x2000);
    EXPECT_EQ(pusher.setRua(a), 1);
    // While a is bound, b is refused with 0 and the binding to a stays.
    EXPECT_EQ(pusher.setRua(b), 0);
    EXPECT_TRUE(pusher.isBoundTo(a));
    // Null unbinds and returns 1, after which b can bind.
    EXPECT_EQ(pusher.setRua(nullptr), 1);
    EXPECT_EQ(pusher.setRua(b), 1);
    EXPECT_TRUE(pusher.isBoundTo(b));
    pusher.setRua(nullptr);

    pusher_cfg udp = rtsp_cfg_of("udp-mode");
    udp.mode = PUSHER_MODE_UDP;
    CMediaPusher other(&udp);
    // A UDP-mode pusher accepts no session binding.
    EXPECT_EQ(other.setRua(a), 0);
}

TEST(PusherList, OneComparisonAndOwnedDynamicNodes)
{
    // The addresses of these two locals act as two distinct owners.
    int owner_a = 0;
    int owner_b = 0;
    pusher_cfg cfg = rtsp_cfg_of("live/Cam");
    pusher_node *cam = pusher_list_add_dynamic(&cfg, &owner_a);
    ASSERT_NE(cam, nullptr);
    // The same name is taken; another letter case is another name.
    EXPECT_EQ(pusher_list_add_dynamic(&cfg, &owner_b), nullptr);
    pusher_cfg lower = rtsp_cfg_of("live/cam");
    ASSERT_NE(pusher_list_add_dynamic(&lower, &owner_b), nullptr);
    EXPECT_EQ(pusher_list_find("live/Cam"), cam);
    // Lookup compares names with case, so the upper-case form finds nothing.
    EXPECT_EQ(pusher_list_find("LIVE/CAM"), nullptr);

    // Neither another letter case nor another session removes a node.
    pusher_list_del("live/CAM", &owner_a);
    pusher_list_del("live/Cam", &owner_b);
    EXPECT_NE(pusher_list_find("live/Cam"), nullptr);
    pusher_list_del("live/Cam", &owner_a);
    EXPECT_EQ(pusher_list_find("live/Cam"), nullptr);
    EXPECT_NE(pusher_list_find("live/cam"), nullptr);
    pusher_list_del("live/cam", &owner_b);
    EXPECT_EQ(pusher_list_find("live/cam"), nullptr);
}

TEST(PusherList, ViewersKeepAPusherThePublisherLeft)
{
    pusher_cfg cfg = rtsp_cfg_of("shared");
    CMediaPusher *pub = media_get_pusher("shared", &cfg);
    ASSERT_NE(pub, nullptr);
    CMediaPusher *v1 = media_get_pusher("shared", &cfg);
    CMediaPusher *v2 = media_get_pusher("shared", &cfg);
    EXPECT_EQ(v1, pub);
    EXPECT_EQ(v2, pub);
    // The publisher and two viewers each hold one reference to the single object.
    EXPECT_EQ(media_pusher_refs("shared"), 3);
    media_release_pusher(pub, "shared");
    // The publisher's release leaves the object alive for the two viewers.
    EXPECT_EQ(media_pusher_refs("shared"), 2);
    // A later publisher of the path finds the same object.
    EXPECT_EQ(media_get_pusher("shared", &cfg), pub);
    // The later get brought the count back to 3, so three releases take it to zero and drop the
    // key, which refs reports as -1.
    for (int i = 0; i < 3; i++) {
        media_release_pusher(pub, "shared");
    }
    EXPECT_EQ(media_pusher_refs("shared"), -1);
    // Releasing an unknown key does nothing.
    media_release_pusher(nullptr, "shared");
}
