// RTP packetizers, the RTP header with the replay extension, SRTP, and the
// RTCP sender report, read back from the far end of a socket pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "media_codec.h"
#include "rtp_rx.h"
#include "rtsp_rsua.h"
#include "rtsp_rtcp.h"
#include "rtsp_rtp.h"
#include "rtsp_sdp.h"
#include "rtsp_task.h"
#include "sys_bytes.h"
#include "test_tmpdir.h"
#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

// One interleaved frame as read back: its channel byte and the packet after the four-byte '$'
// header. The accessors assume an RTP packet without CSRCs or padding, so on an RTCP packet they
// give nothing meaningful.
struct Packet {
    int channel;
    std::vector<uint8_t> bytes;  // RTP or RTCP packet
    bool marker() const { return (bytes[1] & 0x80) != 0; }
    // The header is 12 bytes, or 28 when the extension bit 0x10 of the first byte is set: the
    // replay extension tested here is a 4-byte extension header plus three 32-bit words.
    int rtp_header() const { return 12 + ((bytes[0] & 0x10) ? 16 : 0); }
    std::vector<uint8_t> payload() const { return {bytes.begin() + rtp_header(), bytes.end()}; }
};

// Fixture that points a calloc'd session at one end of a UNIX stream socket pair in interleaved
// TCP mode, so everything the sender functions write can be read back from sv_[1].
class RtpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // srtp_init runs before any test can call rtsp_srtp_outbound_init; the contexts made there
        // are released in TearDown by rtsp_srtp_release.
        srtp_init();
        rua_ = static_cast<RUA *>(calloc(1, sizeof(RUA)));
        rua_->ssl_mutex = sys_os_create_mutex();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
        // Large buffers let all packets of a frame sit in the pair before anything reads them; the
        // tests read only after the send call has returned.
        int big = 4 << 20;
        setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        setsockopt(sv_[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        rua_->fd = sv_[0];
        rua_->sock = sv_[0];
        // RUA_F_REPLAY and RUA_F_SRTP are added by the tests that need them.
        rua_->flags = RUA_F_USED | RUA_F_TCP | RUA_F_SENDING;
        // Track i sends RTP on channel 2*i, so its RTCP comes on 2*i+1: track 0 on 0 and 1, track
        // 1 (used for audio here) on 2 and 3.
        for (int i = 0; i < RUA_TRACKS; i++) {
            rua_->track[i].interleaved = (uint16_t)(2 * i);
            rua_->track[i].pt = 96;
            rua_->track[i].ssrc = 0x11223344;
        }
    }
    // The SRTP contexts hang off rua_->track[], so they are released before the block is freed.
    void TearDown() override
    {
        rtsp_srtp_release(rua_);
        sys_os_destroy_mutex(rua_->ssl_mutex);
        free(rua_);
        close(sv_[0]);
        close(sv_[1]);
    }

    // Every interleaved packet sent so far; RTCP (odd channels) left out
    // unless asked for.
    std::vector<Packet> read_packets(bool with_rtcp = false)
    {
        // Reads with MSG_DONTWAIT until the socket is empty, which collects everything because
        // each send completed before this call.
        std::vector<uint8_t> all;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = recv(sv_[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            all.insert(all.end(), buf, buf + n);
        }
        std::vector<Packet> out;
        size_t i = 0;
        // Walks the '$', channel, 16-bit big-endian length framing; fewer than four trailing bytes
        // are ignored. For example "$\x00\x05\xdc" followed by 1500 bytes gives a channel-0 packet
        // of 1500 bytes.
        while (i + 4 <= all.size()) {
            EXPECT_EQ('$', all[i]);
            int len = get_u16_be(&all[i + 2]);
            Packet p{all[i + 1], {all.begin() + (long)i + 4, all.begin() + (long)i + 4 + len}};
            // Odd channels carry RTCP, so by default only even-channel RTP is kept, e.g. the
            // sender report before a track's first packet is dropped.
            if (with_rtcp || p.channel % 2 == 0) {
                out.push_back(p);
            }
            i += 4 + (size_t)len;
        }
        return out;
    }

    // A frame in a block with headroom, as the sender threads hand it over.
    uint8_t *frame(const std::vector<uint8_t> &bytes)
    {
        // The headroom is filled with 0xEE and the frame copied after it; the pointer points into
        // block_, which the next call reassigns, so it holds for one send call only.
        block_.assign(RTP_FRAME_HEADROOM + bytes.size(), 0xEE);
        memcpy(block_.data() + RTP_FRAME_HEADROOM, bytes.data(), bytes.size());
        return block_.data() + RTP_FRAME_HEADROOM;
    }

    // A start code, the header byte, then len-1 filler bytes, so the NAL unit itself is exactly
    // len bytes; nal(3000, 0x65) is 3004 bytes in all.
    static std::vector<uint8_t> nal(int len, uint8_t header)
    {
        std::vector<uint8_t> v = {0, 0, 0, 1};
        v.push_back(header);
        for (int i = 1; i < len; i++) {
            v.push_back((uint8_t)(i * 7 + 1) | 1);  // no zero bytes: no false start codes
        }
        return v;
    }

    RUA *rua_ = nullptr;
    int sv_[2] = {-1, -1};
    std::vector<uint8_t> block_;
};

// The 3000-byte NAL unit is sent as FU-A: its header byte is dropped and the other 2999 bytes are
// split 1415 + 1416 + 168, which with two FU bytes each gives payloads of 1417, 1418 and 170.
TEST_F(RtpSession, H264FragmentsAndSenderReportFirst)
{
    auto f = nal(3000, 0x65);
    uint16_t seq0 = 1000;
    rua_->track[0].seq = seq0;
    ASSERT_GT(rtp_h264_video_tx(rua_, frame(f), (int)f.size(), 1234), 0);
    auto all = read_packets(true);
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ(1, all[0].channel);  // the first packet of a track follows a report
    // The second byte of an RTCP packet is its type; 200 is a sender report.
    EXPECT_EQ(200, all[0].bytes[1]);
    std::vector<Packet> rtp(all.begin() + 1, all.end());
    const int sizes[] = {1417, 1418, 170};
    // FU headers: the start bit on the first, the end bit on the last, neither in between, each
    // keeping type 5 from the NAL header byte 0x65.
    const uint8_t fu[] = {0x85, 0x05, 0x45};
    for (int i = 0; i < 3; i++) {
        auto pl = rtp[i].payload();
        EXPECT_EQ(sizes[i], (int)pl.size()) << i;
        EXPECT_EQ(0x7C, pl[0]) << i;  // NRI of 0x65 and type 28
        EXPECT_EQ(fu[i], pl[1]) << i;
        EXPECT_EQ(i == 2, rtp[i].marker()) << i;
        // Sequence numbers count up from the track's seq with no gap for the report, and every
        // fragment carries the frame's timestamp 1234.
        EXPECT_EQ(seq0 + i, get_u16_be(&rtp[i].bytes[2]));
        EXPECT_EQ(1234u, get_u32_be(&rtp[i].bytes[4]));
    }
    // Only the three RTP packets are counted, not the report.
    EXPECT_EQ(3u, rua_->track[0].pkt_count);
}

// Finds where a NAL unit stops fitting one packet: 1416 bytes go whole and 1417 are fragmented,
// for H.264 and H.265 alike.
TEST_F(RtpSession, NalUnitsWholeAndAtTheFragmentLimit)
{
    struct Case {
        bool h265;
        int len;
        size_t packets;
    };
    // All cases share one session, so seq and the report state carry over between them; only
    // packet counts and fragment headers are checked.
    const Case cases[] = {{true, 1416, 1}, {true, 1417, 2}, {false, 1416, 1}, {false, 1417, 2}};
    for (const Case &c : cases) {
        auto f = c.h265 ? nal(c.len, 0x26) : nal(c.len, 0x65);
        int r = c.h265 ? rtp_h265_video_tx(rua_, frame(f), (int)f.size(), 1)
                       : rtp_h264_video_tx(rua_, frame(f), (int)f.size(), 1);
        ASSERT_GT(r, 0);
        auto p = read_packets();
        ASSERT_EQ(c.packets, p.size()) << c.len;
        // The 1417-byte H.265 unit becomes a three-byte fragment header (0x62 0x01, then the FU
        // byte with type 19 = 0x26 >> 1 plus the start or end bit) and, in the first packet, 1414
        // bytes of the unit after its two-byte NAL header.
        if (c.h265 && c.packets == 2) {
            EXPECT_EQ(0x62, p[0].payload()[0]);
            EXPECT_EQ(0x01, p[0].payload()[1]);
            EXPECT_EQ(0x80 | 19, p[0].payload()[2]);
            EXPECT_EQ(3 + 1414, (int)p[0].payload().size());
            EXPECT_EQ(0x40 | 19, p[1].payload()[2]);
        }
    }
    // Several NAL units: marker on the last only.
    auto f = nal(100, 0x67);
    // The second unit follows the first's filler directly, so the packetizer has to split at the
    // second start code.
    auto pps = nal(10, 0x68);
    f.insert(f.end(), pps.begin(), pps.end());
    ASSERT_GT(rtp_h264_video_tx(rua_, frame(f), (int)f.size(), 1), 0);
    auto p = read_packets();
    ASSERT_EQ(2u, p.size());
    EXPECT_FALSE(p[0].marker());
    EXPECT_TRUE(p[1].marker());
    // 100 is the first unit without its four-byte start code, sent whole in one packet.
    EXPECT_EQ(100u, p[0].payload().size());
}

// Fifty bytes with no start code: the H.264 sender returns 1 and the H.265 sender -1, and neither
// writes anything.
TEST_F(RtpSession, FramesWithoutStartCode)
{
    std::vector<uint8_t> f(50, 0x41);
    EXPECT_EQ(1, rtp_h264_video_tx(rua_, frame(f), 50, 1));
    EXPECT_EQ(-1, rtp_h265_video_tx(rua_, frame(f), 50, 1));
    EXPECT_TRUE(read_packets().empty());
}

// 0xF1 sets protection_absent, so the ADTS header is 7 bytes; the remaining 200 bytes follow a
// 4-byte AU header section: 16 bits of header length, then 200 << 3 = 1600 = 0x0640, 204 bytes in
// all.
TEST_F(RtpSession, AacAdtsAndChunkedAudio)
{
    std::vector<uint8_t> adts(207, 0x21);
    adts[0] = 0xFF;
    adts[1] = 0xF1;
    ASSERT_GT(rtp_aac_audio_tx(rua_, frame(adts), 207, 5), 0);
    auto p = read_packets();
    ASSERT_EQ(1u, p.size());
    auto pl = p[0].payload();
    ASSERT_EQ(204u, pl.size());
    EXPECT_EQ(16, get_u16_be(&pl[0]));
    EXPECT_EQ(0x0640, get_u16_be(&pl[2]));
    // Audio goes on track 1's channel 2.
    EXPECT_EQ(2, p[0].channel);

    // Raw audio is cut into 1418-byte payloads: 3000 = 1418 + 1418 + 164, with the marker on the
    // last one only.
    std::vector<uint8_t> pcm(3000, 0x55);
    ASSERT_GT(rtp_audio_tx(rua_, frame(pcm), 3000, 5), 0);
    p = read_packets();
    ASSERT_EQ(3u, p.size());
    EXPECT_EQ(1418u, p[0].payload().size());
    EXPECT_EQ(164u, p[2].payload().size());
    EXPECT_FALSE(p[1].marker());
    EXPECT_TRUE(p[2].marker());
}

// With RUA_F_REPLAY every packet carries the 16-byte extension: profile 0xABAC, a length of 3
// words, ext_ntp_sec, then a flags byte and bits 8 to 15 of ext_flags (0x42 here).
TEST_F(RtpSession, ReplayExtensionAndDiscontinuityOnce)
{
    rua_->flags |= RUA_F_REPLAY;
    rua_->track[0].ext_flags = RTP_EXT_D | (0x42u << 8);
    rua_->track[0].ext_ntp_sec = 0xAABBCCDD;
    auto f = nal(2000, 0x65);
    ASSERT_GT(rtp_h264_video_tx(rua_, frame(f), (int)f.size(), 7), 0);
    auto p = read_packets();
    ASSERT_EQ(2u, p.size());
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0x90, p[i].bytes[0]);
        EXPECT_EQ(0xABAC, get_u16_be(&p[i].bytes[12]));
        EXPECT_EQ(3, get_u16_be(&p[i].bytes[14]));
        EXPECT_EQ(0xAABBCCDDu, get_u32_be(&p[i].bytes[16]));
        EXPECT_EQ(0x42, p[i].bytes[25]);
    }
    EXPECT_EQ(0x80 | 0x20, p[0].bytes[24]);  // C (IDR) and D
    EXPECT_EQ(0x80, p[1].bytes[24]);         // D on one packet only
}

// With RUA_F_SRTP set, sending fails until rtsp_srtp_outbound_init has made a context for the
// track; the protected packet is then unprotected by a receiver built from the same key.
TEST_F(RtpSession, SrtpProtectsAndFailsWithoutContext)
{
    rua_->flags |= RUA_F_SRTP;
    std::vector<uint8_t> pcm(100, 0x33);
    EXPECT_EQ(-1, rtp_audio_tx(rua_, frame(pcm), 100, 1));
    rua_->track[1].pt_num = 1;
    rtsp_srtp_outbound_init(rua_);
    ASSERT_NE(nullptr, rua_->track[1].srtp);
    rua_->track[1].seq = 10;
    ASSERT_GT(rtp_audio_tx(rua_, frame(pcm), 100, 1), 0);
    auto p = read_packets();
    ASSERT_EQ(1u, p.size());
    // 12-byte header, 100 bytes of payload and the 10-byte tag: 122 bytes.
    EXPECT_EQ(12u + 100 + 10, p[0].bytes.size());  // 80-bit tag

    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // ssrc_any_inbound lets the receiver take the sender's SSRC 0x11223344 without naming it.
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = rua_->track[1].key;
    srtp_t rx = nullptr;
    ASSERT_EQ(srtp_err_status_ok, srtp_create(&rx, &policy));
    std::vector<uint8_t> pkt = p[0].bytes;
    int len = (int)pkt.size();
    EXPECT_EQ(srtp_err_status_ok, srtp_unprotect(rx, pkt.data(), &len));
    // Unprotecting removes the tag: 122 - 10 = 112, and the payload is the plain pcm again.
    EXPECT_EQ(112, len);
    EXPECT_EQ(0, memcmp(pcm.data(), pkt.data() + 12, 100));
    srtp_dealloc(rx);
}

// Clock given to rtsp_set_uptime_source; each case sets it before sending, and an accepted report
// stores it as the activity, as the expected values show.
uint64_t g_rtcp_now = 100;
uint64_t rtcp_now()
{
    return g_rtcp_now;
}

// Receiver reports keep a UDP session alive only when they come from its
// client: anyone can send datagrams to the port.
TEST(RtcpReceive, OnlyTheClientKeepsTheSessionAlive)
{
    rtsp_set_uptime_source(rtcp_now);
    RUA *rua = static_cast<RUA *>(calloc(1, sizeof(RUA)));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)));
    socklen_t len = sizeof(local);
    // getsockname fills in the port the kernel chose, the one the cases send to.
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    rua->track[0].rtcp_fd = fd;
    rua->is_v4 = 1;
    rua->addr4.sin_family = AF_INET;
    rua->addr4.sin_addr.s_addr = htonl(0x7F000001);  // the client: 127.0.0.1
    rua->activity = 1;
    rua->flags = RUA_F_USED | RUA_F_RTCP;
    SYS_THREAD t = sys_os_create_thread(rtsp_rtcp_rx_thread, rua);

    struct Case {
        uint32_t from;  // source address
        uint64_t now;
        uint32_t activity;  // expected afterwards
    };
    const Case cases[] = {{0x7F000002, 200, 1}, {0x7F000001, 300, 300}, {0x7F000003, 400, 300}};
    for (const Case &c : cases) {
        g_rtcp_now = c.now;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(c.from);
        // Every 127.x.x.x address is loopback on Linux, so each case can bind its own source
        // address.
        ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&src), sizeof(src)));
        // A receiver report (type 201) with no report blocks: the length field 1 means two 32-bit
        // words, 8 bytes.
        const uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
        ASSERT_EQ(8, sendto(s, rr, sizeof(rr), 0, reinterpret_cast<sockaddr *>(&local), sizeof(local)));
        close(s);
        // The datagram is taken within the thread's next round.
        for (int i = 0; i < 100 && rua_activity(rua) != c.activity; i++) {
            sys_os_sleep_ms(20);
        }
        sys_os_sleep_ms(100);
        EXPECT_EQ(c.activity, rua_activity(rua)) << std::hex << c.from;
    }
    // Clearing RUA_F_RTCP is what lets the receive thread leave its loop so the join returns.
    rua_clear_flags(rua, RUA_F_RTCP);
    sys_os_thread_join(&t);
    close(fd);
    free(rua);
    rtsp_set_uptime_source(nullptr);
}

// A 28-byte sender report (length field 6, seven words) followed by the SDES: 4 + 4 + 2 + 21 bytes
// of CNAME = 31, padded to 32 (length 7), 60 in all.
TEST(RtcpReport, SenderReportWithCname)
{
    uint8_t out[128];
    // 3900000000.5 seconds in microseconds: the NTP seconds word is 3900000000 and the fraction
    // 0.5 * 2^32 = 0x80000000.
    int len = rtcp_make_sr(out, 0x01020304, 3900000000ull * 1000000 + 500000, 90000, 7, 1400, RTCP_CNAME);
    EXPECT_EQ(60, len);
    EXPECT_EQ(0x80, out[0]);
    EXPECT_EQ(200, out[1]);
    EXPECT_EQ(6, get_u16_be(out + 2));
    EXPECT_EQ(3900000000u, get_u32_be(out + 8));
    EXPECT_EQ(0x80000000u, get_u32_be(out + 12));
    EXPECT_EQ(7u, get_u32_be(out + 20));
    EXPECT_EQ(1400u, get_u32_be(out + 24));
    EXPECT_EQ(0x81, out[28]);
    EXPECT_EQ(202, out[29]);
    EXPECT_EQ(7, get_u16_be(out + 30));
    EXPECT_EQ(1, out[36]);
    EXPECT_EQ(21, out[37]);
    EXPECT_EQ(0, memcmp(out + 38, RTCP_CNAME, 21));
    // With an empty CNAME the SDES is left out and only the 28-byte report is written.
    EXPECT_EQ(28, rtcp_make_sr(out, 1, 0, 0, 0, 0, ""));
}

// JPEG pictures made by ffmpeg and libjpeg's cjpeg: sampling, size bytes and
// the tables; pictures RFC 2435 cannot carry as they are go out re-encoded,
// and what the far end rebuilds from the packets decodes.
class RtpJpeg : public RtpSession {
protected:
    // The kept JPEG re-encoder is ended before the base fixture frees the session.
    void TearDown() override
    {
        rtp_jpeg_video_end(rua_);
        RtpSession::TearDown();
    }

    std::vector<uint8_t> read_file(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "rb");
        std::vector<uint8_t> v;
        if (f != nullptr) {
            int c;
            while ((c = fgetc(f)) != EOF) {
                v.push_back((uint8_t)c);
            }
            fclose(f);
        }
        return v;
    }

    // ffmpeg's picture, or with cjpeg options libjpeg's of the same picture.
    std::vector<uint8_t> make_jpeg(const char *size, const char *pix_fmt, const char *huffman, const char *cjpeg)
    {
        std::string out = dir_.file("p.jpg");
        std::string cmd;
        if (cjpeg != nullptr) {
            cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + size + " -frames:v 1 -f image2pipe " +
                  "-c:v ppm - | cjpeg " + cjpeg + " > " + out;
        } else {
            cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + size + " -frames:v 1 -huffman " +
                  huffman + " -pix_fmt " + pix_fmt + " " + out;
        }
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return read_file(out);
    }

    // Receive callback that keeps the last rebuilt JPEG; the timestamp and sequence arguments are
    // not used.
    static void rebuilt(uint8_t *data, int len, uint32_t, uint16_t, void *user)
    {
        static_cast<std::vector<uint8_t> *>(user)->assign(data, data + len);
    }

    // A decoded picture: its size and its luma rows.
    struct Decoded {
        int width = 0;
        int height = 0;
        std::vector<std::vector<uint8_t>> luma;

        // The top-left width x height luma of both pictures is the same.
        bool same_top_left(const Decoded &o, int w, int h) const
        {
            if ((int)luma.size() < h || (int)o.luma.size() < h || width < w || o.width < w) {
                return false;
            }
            for (int y = 0; y < h; y++) {
                if (memcmp(luma[y].data(), o.luma[y].data(), (size_t)w) != 0) {
                    return false;
                }
            }
            return true;
        }
    };

    // Copies frame->width bytes of each plane-0 row, leaving out the linesize padding.
    static void decoded(AVFrame *frame, void *user)
    {
        auto *d = static_cast<Decoded *>(user);
        d->width = frame->width;
        d->height = frame->height;
        d->luma.clear();
        for (int y = 0; y < frame->height; y++) {
            const uint8_t *row = frame->data[0] + (ptrdiff_t)y * frame->linesize[0];
            d->luma.emplace_back(row, row + frame->width);
        }
    }

    // An empty picture fails the expectation and yields a zero-size Decoded.
    static Decoded decode(const std::vector<uint8_t> &picture)
    {
        Decoded d;
        CVideoDecoder dec;
        EXPECT_EQ(1, dec.init(AV_CODEC_ID_MJPEG, nullptr, 0, HW_DEVICE_NONE));
        dec.setCallback(decoded, &d);
        EXPECT_FALSE(picture.empty());
        if (!picture.empty()) {
            dec.decode(picture.data(), (int)picture.size(), 0);
        }
        return d;
    }

    // The picture a receiver rebuilds from the packets, decoded.
    Decoded receive(std::vector<Packet> &packets, int width, int height)
    {
        rtp_rx_ctx rx{};
        std::vector<uint8_t> picture;
        EXPECT_EQ(1, video_rx_init(&rx, rebuilt, &picture));
        rx.width = width;
        rx.height = height;
        for (Packet &p : packets) {
            mjpeg_rtp_rx(&rx, p.bytes.data(), (int)p.bytes.size());
        }
        video_rx_deinit(&rx);
        return decode(picture);
    }
    TempDir dir_;
};

// Each picture is sent twice and every packet's header, fragment offset, marker and in-band tables
// are checked before the far end rebuilds and decodes the picture.
TEST_F(RtpJpeg, HeaderSizesTypesAndTables)
{
    struct Case {
        const char *name;
        const char *size;
        const char *pix_fmt;
        const char *huffman;
        const char *cjpeg;  // libjpeg's options instead of ffmpeg's encoder
        int width, height;
        int type;
        int wb, hb;
        bool luma_2x1;  // rewrite the luma sampling to 2x1 (4:2:2 as RFC 2435 type 0 has it)
        int restart;    // the DRI interval the packets carry (type + 64), 0 none
        bool recoded;   // sent re-encoded: the pixels are not the source's
    };
    // Block counts are the size over 8 rounded up: 642x362 gives 81x46, while 2048 and 2041 both
    // need 256, which does not fit a byte, so 0 is sent. Restart intervals count MCUs: 4:2:0 MCUs
    // are 16 wide, so 160 gives 10 per row and 642 gives 41, two rows being 82.
    const Case cases[] = {
        {"4:2:0", "640x480", "yuvj420p", "default", nullptr, 640, 480, 1, 80, 60, false, 0, false},
        {"4:2:2 type 0", "320x240", "yuvj420p", "default", nullptr, 320, 240, 0, 40, 30, true, 0, false},
        {"2048 wide", "2048x16", "yuvj420p", "default", nullptr, 2048, 16, 1, 0, 0, false, 0, false},
        // Sizes in 8-pixel blocks, rounded up: the scan holds whole blocks.
        {"642x362", "642x362", "yuvj420p", "default", nullptr, 642, 362, 1, 81, 46, false, 0, false},
        {"2041 wide", "2041x16", "yuvj420p", "default", nullptr, 2041, 16, 1, 0, 0, false, 0, false},
        // Restart markers: the interval goes in the restart marker header.
        {"cjpeg restart every row", "160x120", nullptr, nullptr, "-restart 1", 160, 120, 1, 20, 15, false, 10, false},
        {"cjpeg restart every MCU", "160x120", nullptr, nullptr, "-restart 1B", 160, 120, 1, 20, 15, false, 1, false},
        {"cjpeg 642x362 restart", "642x362", nullptr, nullptr, "-restart 2", 642, 362, 1, 81, 46, false, 82, false},
        // Re-encoded: sampling, tables or coding RFC 2435 has no words for.
        {"chroma 1x2", "320x240", "yuvj422p", "default", nullptr, 320, 240, 1, 40, 30, false, 0, true},
        {"4:4:4", "64x48", "yuvj444p", "default", nullptr, 64, 48, 1, 8, 6, false, 0, true},
        {"4:4:4 642x362", "642x362", "yuvj444p", "default", nullptr, 642, 362, 1, 81, 46, false, 0, true},
        {"optimal tables", "320x240", "yuvj420p", "optimal", nullptr, 320, 240, 1, 40, 30, false, 0, true},
        {"cjpeg 4:4:4 optimised", "160x120", nullptr, nullptr, "-sample 1x1 -optimize", 160, 120, 1, 20, 15, false, 0,
         true},
        {"cjpeg progressive", "160x120", nullptr, nullptr, "-progressive", 160, 120, 1, 20, 15, false, 0, true},
        {"cjpeg grey", "160x120", nullptr, nullptr, "-grayscale", 160, 120, 1, 20, 15, false, 0, true},
        {"cjpeg 12-bit tables", "160x120", nullptr, nullptr, "-quality 5", 160, 120, 1, 20, 15, false, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto jpg = make_jpeg(c.size, c.pix_fmt, c.huffman, c.cjpeg);
        ASSERT_GT(jpg.size(), 100u);
        // In the first SOF0 segment byte i+11 holds the first component's sampling factors, after
        // length, precision, height, width, component count and id; 0x21 makes luma 2x1.
        if (c.luma_2x1) {
            for (size_t i = 0; i + 12 < jpg.size(); i++) {
                if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
                    jpg[i + 11] = 0x21;
                    break;
                }
            }
        }
        rua_->video.width = c.width;
        rua_->video.height = c.height;
        rua_->video.fps = 25;
        // Twice: the second picture goes through the kept re-encoder.
        for (int round = 0; round < 2; round++) {
            int r = rtp_jpeg_video_tx(rua_, frame(jpg), (int)jpg.size(), 9);
            auto p = read_packets();
            ASSERT_GT(r, 0);
            ASSERT_FALSE(p.empty());
            // scan counts the scan bytes sent so far, which each packet's 24-bit fragment offset
            // in bytes 1 to 3 must equal.
            int scan = 0;
            for (size_t i = 0; i < p.size(); i++) {
                auto pl = p[i].payload();
                EXPECT_LE(pl.size(), 1418u);
                // Byte 4 is the type, plus 64 when restart markers are present; the Q byte is 255
                // in every case here.
                EXPECT_EQ(c.restart != 0 ? c.type + 64 : c.type, pl[4]);
                EXPECT_EQ(255, pl[5]);
                EXPECT_EQ(c.wb, pl[6]);
                EXPECT_EQ(c.hb, pl[7]);
                EXPECT_EQ(scan, (pl[1] << 16) | (pl[2] << 8) | pl[3]);
                int head = 8;
                if (c.restart != 0) {
                    // Interval, then F = L = 1 and the count 0x3FFF: the
                    // packets are not cut at restart markers.
                    EXPECT_EQ(c.restart, get_u16_be(&pl[8]));
                    EXPECT_EQ(0xFFFF, get_u16_be(&pl[10]));
                    head += 4;
                }
                // Only the first packet has the quantization table header: 4 bytes whose last two
                // give the length 128, two 64-byte tables, then the tables.
                if (i == 0) {
                    EXPECT_EQ(128, get_u16_be(&pl[head + 2]));  // luma and chroma tables in-band
                    head += 4 + 128;
                }
                scan += (int)pl.size() - head;
                EXPECT_EQ(i + 1 == p.size(), p[i].marker());
            }
            // The sender returns the number of scan bytes over all packets, headers not counted.
            EXPECT_EQ(r, scan);
            if (!c.luma_2x1) {
                // The receiver's picture is the size in whole blocks; its
                // top-left is the source picture.
                Decoded got = receive(p, c.width, c.height);
                // Where the block counts are 0 the receiver's picture takes the size set in rx.
                EXPECT_EQ(c.wb != 0 ? c.wb * 8 : c.width, got.width);
                EXPECT_EQ(c.hb != 0 ? c.hb * 8 : c.height, got.height);
                if (!c.recoded) {
                    EXPECT_TRUE(got.same_top_left(decode(jpg), c.width, c.height));
                }
            }
        }
    }
}

// A 4:4:4 picture, which would have to be re-encoded, is cut inside its SOF0 segment.
TEST_F(RtpJpeg, CutShortPictureIsRefused)
{
    auto jpg = make_jpeg("64x48", "yuvj444p", "default", nullptr);
    ASSERT_GT(jpg.size(), 100u);
    rua_->video.width = 64;
    rua_->video.height = 48;
    // Cut inside the frame header: nothing to decode, nothing sent.
    for (size_t i = 0; i + 1 < jpg.size(); i++) {
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
            // Keeps the marker and six bytes of its segment, so no component data is left.
            jpg.resize(i + 8);
            break;
        }
    }
    EXPECT_EQ(-1, rtp_jpeg_video_tx(rua_, frame(jpg), (int)jpg.size(), 9));
    EXPECT_TRUE(read_packets().empty());
}

}  // namespace
