// RTP header check and depacketizers: frames out of packet sequences,
// including the hostile ones (lost fragments, lengths beyond the packet,
// out-of-range AU header widths).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "rtp_rx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gathers each delivered frame together with its timestamp, in delivery order, so frames[i] and
// stamps[i] always belong to the same delivery.
struct Sink {
    std::vector<Bytes> frames;
    std::vector<uint32_t> stamps;
};

// The callback registered with every receiver. It copies len bytes into the sink, so the stored
// frame does not depend on the receiver's buffer after the call. The unnamed uint16_t argument is
// ignored.
void collect(uint8_t *data, int len, uint32_t ts, uint16_t, void *user)
{
    auto *s = static_cast<Sink *>(user);
    s->frames.emplace_back(data, data + len);
    s->stamps.push_back(ts);
}

// Builds a 12-byte fixed RTP header followed by the payload. 0x80 is version 2 with no padding, no
// extension and no CSRCs. The marker bit is ORed into the payload-type byte, and sequence,
// timestamp and SSRC are written big-endian. For example, seq 0x0102 gives the bytes 0x01, 0x02.
Bytes rtp(uint16_t seq, bool marker, const Bytes &payload, uint8_t pt = 96, uint32_t ts = 1000,
          uint32_t ssrc = 0x11223344)
{
    Bytes p = {0x80, (uint8_t)((marker ? 0x80 : 0) | pt), (uint8_t)(seq >> 8), (uint8_t)seq,
               (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
               (uint8_t)(ssrc >> 24), (uint8_t)(ssrc >> 16), (uint8_t)(ssrc >> 8), (uint8_t)ssrc};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Prefixes a NAL unit with the 00 00 00 01 Annex B start code, which is the form the H.264 and
// H.265 receivers are expected to deliver.
Bytes sc(const Bytes &nal)
{
    return cat({{0, 0, 0, 1}, nal});
}

using RxFn = int (*)(rtp_rx_ctx *, uint8_t *, int);
using InitFn = int (*)(rtp_rx_ctx *, rtp_rx_cb, void *);

// Pairs a receiver context with a Sink. The constructor checks that init returns 1 and registers
// collect with the sink as the user pointer.
struct Rx {
    rtp_rx_ctx ctx{};
    Sink sink;
    RxFn fn;
    explicit Rx(InitFn init, RxFn f) : fn(f)
    {
        EXPECT_EQ(init(&ctx, collect, &sink), 1);
    }
    ~Rx()
    {
        h264_rx_deinit(&ctx);
    }
    // The packet is taken by value because the receivers get a non-const pointer. Any bytes they
    // alter belong to this copy, not to the test's vectors.
    int feed(Bytes p)
    {
        return fn(&ctx, p.data(), (int)p.size());
    }
};

TEST(RtpHeader, ChecksAndState)
{
    Rx rx(pcm_rx_init, pcm_rtp_rx);
    Bytes ok = rtp(10, false, {1, 2});
    // Each case breaks one header rule. Eleven bytes is below the 12-byte fixed header. 0x40 is
    // version 1. 0x8F claims 15 CSRCs (60 bytes) that are not present. 0x90 announces an extension
    // of 5 words that is missing. In the padding case, 0xA0 sets the padding bit, and the last
    // byte 9 exceeds the 2-byte payload {1, 9}.
    struct Case {
        const char *what;
        Bytes packet;
        int expect;
    } cases[] = {
        {"short", Bytes(11, 0x80), 0},
        {"version 1", cat({{0x40}, Bytes(ok.begin() + 1, ok.end())}), 0},
        {"CSRC beyond end", cat({{0x8F}, Bytes(ok.begin() + 1, ok.end())}), 0},
        {"extension beyond end", cat({{0x90}, Bytes(ok.begin() + 1, ok.begin() + 12), {0, 0, 0, 5}}), 0},
        {"padding longer than payload", cat({{0xA0}, Bytes(ok.begin() + 1, ok.end() - 1), {9}}), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rx.feed(c.packet), c.expect) << c.what;
    }
    // None of the refused packets may advance the context, not even by locking a payload type.
    EXPECT_EQ(rx.ctx.state, 0u) << "refused packets change nothing";
    // Extension and padding are stripped.
    Bytes ext = cat({{0xB0}, Bytes(ok.begin() + 1, ok.begin() + 12), {0xBE, 0xDE, 0, 1, 9, 9, 9, 9}, {5, 6, 7, 2}});
    // 0xB0 sets both padding and extension. The extension holds one 4-byte word, and the trailing
    // 2 is the padding count, so {5, 6, 7, 2} leaves the payload {5, 6}. rtp_data_rx parses the
    // header only and does no depacketizing.
    ASSERT_EQ(rtp_data_rx(&rx.ctx, ext.data(), (int)ext.size()), 1);
    EXPECT_EQ(rx.ctx.payload_len, 2u);
    EXPECT_EQ(rx.ctx.payload[0], 5);
    EXPECT_EQ(rtp_rx_pt(&rx.ctx), 96);
    // Another payload type is refused once one is locked.
    EXPECT_EQ(rx.feed(rtp(11, false, {1}, 97)), 0);
}

TEST(RtpHeader, SequenceGapsAndTypeZero)
{
    rtp_rx_ctx c{};
    ASSERT_EQ(pcm_rx_init(&c, nullptr, nullptr), 1);
    // Packet a uses type 0 and packet b uses type 8. Type 0 locks nothing, so b is still accepted.
    Bytes a = rtp(65535, false, {1}, 0);
    Bytes b = rtp(0, false, {1}, 8);
    Bytes d = rtp(5, false, {1}, 8);
    ASSERT_EQ(rtp_data_rx(&c, a.data(), (int)a.size()), 1);
    EXPECT_EQ(rtp_rx_pt(&c), 0) << "type 0 does not lock";
    ASSERT_EQ(rtp_data_rx(&c, b.data(), (int)b.size()), 1);
    EXPECT_EQ(rtp_rx_loss(&c), 0) << "65535 then 0 is no gap";
    ASSERT_EQ(rtp_data_rx(&c, d.data(), (int)d.size()), 1);
    // Going from 0 to 5 skips four numbers, yet the loss count stays 0.
    EXPECT_EQ(rtp_rx_loss(&c), 0) << "after sequence 0 nothing counts as a gap";
    Bytes e = rtp(9, true, {1}, 8);
    ASSERT_EQ(rtp_data_rx(&c, e.data(), (int)e.size()), 1);
    // Going from 5 to 9 skips three numbers, and the loss count becomes 1.
    EXPECT_EQ(rtp_rx_loss(&c), 1);
    EXPECT_EQ(rtp_rx_marker(&c), 1);
    pcm_rx_deinit(&c);
    // Deinit is called a second time on the same context to exercise repeated teardown.
    pcm_rx_deinit(&c);
}

TEST(RtpHeader, SenderChangeIsToldOnce)
{
    LogCapture log;
    rtp_rx_ctx c{};
    ASSERT_EQ(pcm_rx_init(&c, nullptr, nullptr), 1);
    // Two senders that take turns, each with its own numbers.
    for (uint16_t i = 1; i <= 20; i++) {
        // Odd i sends SSRC 0x1111 with seq i*7+1000, and even i sends 0x2222 with seq i*7. For
        // example, i=1 gives 1007 and i=2 gives 14, so every packet switches sender.
        Bytes p = rtp((uint16_t)(i * 7 + (i % 2) * 1000), false, {1}, 0, 1000, i % 2 ? 0x1111 : 0x2222);
        ASSERT_EQ(rtp_data_rx(&c, p.data(), (int)p.size()), 1);
        if (i > 1) {
            EXPECT_EQ(rtp_rx_loss(&c), 1) << "what was being put together is not joined across senders";
        }
    }
    std::string text = log.text();
    size_t n = 0;
    // This counts every "prev ssrc" log line. Nineteen switches must produce exactly one, and the
    // sequence jumps between senders must not be logged as "prev seq" gaps.
    for (size_t at = text.find("prev ssrc"); at != std::string::npos; at = text.find("prev ssrc", at + 1)) {
        n++;
    }
    EXPECT_EQ(n, 1u) << text;
    EXPECT_EQ(text.find("prev seq"), std::string::npos) << text;
    // A gap of the one sender is still told.
    Bytes a = rtp(500, false, {1}, 0, 1000, 0x2222);
    // From 500 to 503 two packets are missing on a single SSRC.
    Bytes b = rtp(503, false, {1}, 0, 1000, 0x2222);
    rtp_data_rx(&c, a.data(), (int)a.size());
    rtp_data_rx(&c, b.data(), (int)b.size());
    EXPECT_TRUE(log.has("prev seq[500], cur seq[503]")) << log.text();
    pcm_rx_deinit(&c);
}

// The low five bits of the first byte give the H.264 NAL type: 7 for SPS, 8 for PPS and 5 for IDR.
const Bytes k_sps = {0x67, 0x42, 0x00, 0x1f, 0xe9};
const Bytes k_pps = {0x68, 0xce, 0x38, 0x80};
const Bytes k_idr = {0x65, 0x88, 0x84, 0x00, 0x33};

TEST(H264Rx, SingleStapAndFragments)
{
    Rx rx(h264_rx_init, h264_rtp_rx);
    // SPS and PPS in one STAP-A: one delivery, apart from the IDR.
    Bytes stap = cat({{0x18, 0, (uint8_t)k_sps.size()}, k_sps, {0, (uint8_t)k_pps.size()}, k_pps});
    EXPECT_EQ(rx.feed(rtp(1, false, stap)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    EXPECT_EQ(rx.sink.frames[0], cat({sc(k_sps), sc(k_pps)}));
    // The stored SPS and PPS include their 4-byte start codes.
    EXPECT_EQ(rx.ctx.sps.len, (int)k_sps.size() + 4);
    EXPECT_EQ(rx.ctx.pps.len, (int)k_pps.size() + 4);
    // IDR in three fragments; the start rebuilds the NAL header.
    EXPECT_EQ(rx.feed(rtp(2, false, {0x7c, 0x85, 0x88, 0x84})), 1);
    // FU-A uses the indicator 0x7c (type 28). In the FU header, 0x85 is start plus type 5, 0x05
    // has neither start nor end bit, and 0x45 is end. The rebuilt header (0x7c & 0xE0) | 5 = 0x65
    // matches k_idr[0].
    EXPECT_EQ(rx.feed(rtp(3, false, {0x7c, 0x05, 0x00})), 1);
    EXPECT_EQ(rx.feed(rtp(4, true, {0x7c, 0x45, 0x33})), 1);
    ASSERT_EQ(rx.sink.frames.size(), 2u);
    EXPECT_EQ(rx.sink.frames[1], sc(k_idr));
}

TEST(H264Rx, LossAndOrphanContinuations)
{
    Rx rx(h264_rx_init, h264_rtp_rx);
    // A continuation without an open start (joined mid-unit) is refused.
    EXPECT_EQ(rx.feed(rtp(1, false, {0x7c, 0x05, 1, 2})), 0);
    EXPECT_EQ(rx.feed(rtp(2, true, {0x7c, 0x45, 3})), 0);
    EXPECT_TRUE(rx.sink.frames.empty());
    // A gap inside a fragmented unit drops it until the next start.
    EXPECT_EQ(rx.feed(rtp(3, false, {0x7c, 0x85, 0x88})), 1);
    // Sequence 5 after 3 means packet 4 was lost, so the open fragment and its end are refused.
    EXPECT_EQ(rx.feed(rtp(5, false, {0x7c, 0x05, 0x84})), 0);
    EXPECT_EQ(rx.feed(rtp(6, true, {0x7c, 0x45, 0x00})), 0);
    EXPECT_EQ(rx.feed(rtp(7, true, k_idr)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    EXPECT_EQ(rx.sink.frames[0], sc(k_idr)) << "fresh access unit after the gap";
    // A unit without marker joins the next one.
    EXPECT_EQ(rx.feed(rtp(8, false, {0x41, 1})), 1);
    // 0x41 is type 1, a non-IDR slice. It is held until the marker arrives.
    EXPECT_EQ(rx.feed(rtp(9, true, {0x41, 2})), 1);
    ASSERT_EQ(rx.sink.frames.size(), 2u);
    EXPECT_EQ(rx.sink.frames[1], cat({sc({0x41, 1}), sc({0x41, 2})}));
}

TEST(H264Rx, StapWithSliceJoinsAccessUnit)
{
    Rx rx(h264_rx_init, h264_rtp_rx);
    // Unlike the parameter-only STAP above, this one contains a slice, so it stays buffered with
    // the access unit.
    Bytes stap = cat({{0x18, 0, (uint8_t)k_sps.size()}, k_sps, {0, (uint8_t)k_idr.size()}, k_idr});
    EXPECT_EQ(rx.feed(rtp(1, false, stap)), 1);
    EXPECT_TRUE(rx.sink.frames.empty()) << "a slice waits for the marker";
    EXPECT_EQ(rx.feed(rtp(2, true, {0x65, 0x11})), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    EXPECT_EQ(rx.sink.frames[0], cat({sc(k_sps), sc(k_idr), sc({0x65, 0x11})}));
    // A unit size beyond the packet refuses it.
    EXPECT_EQ(rx.feed(rtp(3, true, {0x18, 0, 40, 0x41, 1})), 0);
    // STAP-B and MTAP are dropped.
    EXPECT_EQ(rx.feed(rtp(4, true, {0x19, 0, 0, 0, 2, 0x41, 1})), 0);
}

TEST(H265Rx, FragmentsAggregatesAndDonl)
{
    Rx rx(h265_rx_init, h265_rtp_rx);
    // H.265 types are (byte0 >> 1) & 0x3F: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS) and 0x44 gives
    // 34 (PPS). 0x60 gives 48, the aggregation packet.
    const Bytes vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xc1};
    Bytes ap = cat({{0x60, 0x01}, {0, 3}, vps, {0, 3}, sps, {0, 3}, pps});
    EXPECT_EQ(rx.feed(rtp(1, false, ap)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    EXPECT_EQ(rx.sink.frames[0], cat({sc(vps), sc(sps), sc(pps)}));
    EXPECT_TRUE(rx.ctx.vps.len && rx.ctx.sps.len && rx.ctx.pps.len);
    // IDR_W_RADL (19) in two fragments: payload header type 49.
    EXPECT_EQ(rx.feed(rtp(2, false, {0x62, 0x01, 0x93, 0xaf})), 1);
    // In the FU header, 0x93 is start plus type 19, and 0x53 is end plus type 19. The rebuilt
    // header (0x62 & 0x81) | (19 << 1) gives 0x26, followed by 0x01.
    EXPECT_EQ(rx.feed(rtp(3, true, {0x62, 0x01, 0x53, 0xbb})), 1);
    ASSERT_EQ(rx.sink.frames.size(), 2u);
    EXPECT_EQ(rx.sink.frames[1], sc({0x26, 0x01, 0xaf, 0xbb}));

    // With DONL: a 4-byte start fragment is refused; the header sits where
    // the DONL was.
    rx.ctx.donl = 1;
    // After the three FU header bytes only one byte remains, which is too short for a 2-byte DONL.
    EXPECT_EQ(rx.feed(rtp(4, false, {0x62, 0x01, 0x93, 0x00})), 0);
    // 0xd3 sets both start and end, the bytes 0x00 0x07 are the DONL, and 0xcc is the slice data.
    EXPECT_EQ(rx.feed(rtp(5, true, {0x62, 0x01, 0xd3, 0x00, 0x07, 0xcc})), 1);
    ASSERT_EQ(rx.sink.frames.size(), 3u);
    EXPECT_EQ(rx.sink.frames[2], sc({0x26, 0x01, 0xcc}));
    // An aggregate whose last unit ends the packet: no DOND is read past it.
    Bytes ap2 = cat({{0x60, 0x01, 0, 9}, {0, 3}, vps, {0}, {0, 3}, sps});
    // This layout is the 2-byte DONL 0, 9, then VPS, a 1-byte DOND, then SPS. No DOND follows the
    // SPS.
    EXPECT_EQ(rx.feed(rtp(6, false, ap2)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 4u);
    EXPECT_EQ(rx.sink.frames[3], cat({sc(vps), sc(sps)}));
}

TEST(JpegRx, HeadersTablesAndLostFragments)
{
    Rx rx(video_rx_init, mjpeg_rtp_rx);
    // Type 1, Q 50, 640x480 in two fragments.
    Bytes first = cat({{0, 0, 0, 0, 1, 50, 80, 60}, {0xAA, 0xBB}});
    // The JPEG main header has a type-specific byte, a 3-byte fragment offset, type, Q, and width
    // and height in units of 8. So 80 and 60 give 640x480, and offset 2 follows the two data bytes
    // of the first fragment.
    Bytes second = cat({{0, 0, 0, 2, 1, 50, 80, 60}, {0xCC}});
    EXPECT_EQ(rx.feed(rtp(1, false, first, 26)), 1);
    EXPECT_EQ(rx.feed(rtp(2, true, second, 26)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    const Bytes &img = rx.sink.frames[0];
    // The size is 623 bytes of generated headers, then 3 scan bytes, then the 2-byte end marker.
    ASSERT_EQ(img.size(), 623u + 3 + 2);
    EXPECT_EQ(img[0], 0xFF);
    EXPECT_EQ(img[1], 0xD8);
    EXPECT_EQ(img[img.size() - 2], 0xFF);
    EXPECT_EQ(img[img.size() - 1], 0xD9);
    // SOF0 carries 480 x 640 and 4:2:0 sampling.
    const uint8_t sof_marker[2] = {0xFF, 0xC0};
    auto it = std::search(img.begin(), img.end(), sof_marker, sof_marker + 2);
    ASSERT_NE(it, img.end());
    // SOF0 is laid out as marker, length and precision, then height at offsets 5–6, width at 7–8,
    // and the first component's sampling byte at 11.
    EXPECT_EQ((it[5] << 8) | it[6], 480);
    EXPECT_EQ((it[7] << 8) | it[8], 640);
    EXPECT_EQ(it[11], 0x22);

    // The first fragment lost: later fragments never make a headerless image.
    EXPECT_EQ(rx.feed(rtp(4, true, second, 26)), 0);
    // A fragment at the wrong offset drops the picture.
    EXPECT_EQ(rx.feed(rtp(5, false, first, 26)), 1);
    // Offset 7 does not match the 2 bytes already received.
    Bytes wrong = cat({{0, 0, 0, 7, 1, 50, 80, 60}, {0xCC}});
    EXPECT_EQ(rx.feed(rtp(6, true, wrong, 26)), 0);
    // The picture dropped at the wrong offset is not delivered, so there is still only one frame.
    EXPECT_EQ(rx.sink.frames.size(), 1u);
    // In-band tables of a length other than 64 or 128 are refused.
    Bytes odd = cat({{0, 0, 0, 0, 1, 255, 80, 60, 0, 0, 0, 10}, Bytes(10, 1), {0xAA}});
    // Q 255 means quantisation tables are sent in-band. The 4-byte table header here declares a
    // length of 10.
    EXPECT_EQ(rx.feed(rtp(7, true, odd, 26)), 0);
    Bytes good = cat({{0, 0, 0, 0, 1, 255, 80, 60, 0, 0, 0, 128}, Bytes(128, 1), {0xAA, 0xFF, 0xD9}});
    EXPECT_EQ(rx.feed(rtp(8, true, good, 26)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 2u);
    // 623 header bytes plus the 3 scan bytes {0xAA, 0xFF, 0xD9}, with nothing appended.
    EXPECT_EQ(rx.sink.frames[1].size(), 623u + 3) << "an image ending in FF D9 gets no second end marker";
}

TEST(JpegRx, SizesFromSdpAndDefault)
{
    uint8_t buf[700];
    uint8_t tables[128];
    mjpeg_make_tables(50, tables);
    EXPECT_EQ(tables[0], 16);
    // With 128 bytes of tables the headers come to 623 bytes, with 64 bytes to 554, and with the
    // final argument set to 4 to 629.
    EXPECT_EQ(mjpeg_make_headers(buf, 1, 640, 480, tables, 128, 0), 623);
    EXPECT_EQ(mjpeg_make_headers(buf, 1, 640, 480, tables, 64, 0), 554);
    EXPECT_EQ(mjpeg_make_headers(buf, 1, 640, 480, tables, 128, 4), 629);

    Rx rx(video_rx_init, mjpeg_rtp_rx);
    // This packet has type 0 and zero width and height bytes, followed by a single scan byte.
    EXPECT_EQ(rx.feed(rtp(1, true, {0, 0, 0, 0, 0, 50, 0, 0, 1}, 26)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    const uint8_t sof_marker[2] = {0xFF, 0xC0};
    const Bytes &img = rx.sink.frames[0];
    auto it = std::search(img.begin(), img.end(), sof_marker, sof_marker + 2);
    EXPECT_EQ((it[7] << 8) | it[8], 2048);
    // Type 0 gets 2x1 luma sampling (4:2:2), where type 1 got 2x2.
    EXPECT_EQ(it[11], 0x21);
}

TEST(Mpeg4Rx, ConfigInFront)
{
    Rx rx(video_rx_init, mpeg4_rtp_rx);
    Bytes config(20, 0x5A);
    ASSERT_EQ(mpeg4_rx_set_config(&rx.ctx, config.data(), 20), 1);
    // 00 00 01 B6 is the MPEG-4 VOP start code, which marks a frame start.
    EXPECT_EQ(rx.feed(rtp(1, false, {0, 0, 1, 0xB6, 1})), 1);
    EXPECT_EQ(rx.feed(rtp(2, true, {2, 3})), 1);
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    EXPECT_EQ(rx.sink.frames[0], cat({config, {0, 0, 1, 0xB6, 1, 2, 3}}));
    // After a gap only a frame start resynchronises.
    EXPECT_EQ(rx.feed(rtp(5, true, {9, 9})), 0);
    // After the loss (seq 5 follows 2), only a packet opening with a start code is taken.
    EXPECT_EQ(rx.feed(rtp(6, true, {0, 0, 1, 0xB6, 4})), 1);
    EXPECT_EQ(rx.sink.frames.size(), 2u);
}

TEST(AacRx, HeadersFragmentsAndHostileWidths)
{
    Rx rx(aac_rx_init, aac_rtp_rx);
    // The three widths 13, 3 and 3 add up to a 16-bit AU header.
    ASSERT_EQ(aac_rx_set_lengths(&rx.ctx, 13, 3, 3), 1);
    // Two units of 3 and 2 bytes: AU-headers-length 32.
    Bytes two = {0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 1, 2, 3, 4, 5};
    // AU-headers-length 0x0020 is 32 bits, which is two headers. The sizes are 0x0018 >> 3 = 3 and
    // 0x0010 >> 3 = 2.
    EXPECT_EQ(rx.feed(rtp(1, true, two, 97, 5000)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 2u);
    EXPECT_EQ(rx.sink.frames[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(rx.sink.frames[1], (Bytes{4, 5}));
    // Both units come from one packet, so both carry its timestamp.
    EXPECT_EQ(rx.sink.stamps[0], rx.sink.stamps[1]);
    // One unit of 6 bytes over three packets; delivered at the marker.
    Bytes head = {0x00, 0x10, 0x00, 0x30};
    // Each header declares size 0x0030 >> 3 = 6, while each packet carries only 2 bytes.
    EXPECT_EQ(rx.feed(rtp(2, false, cat({head, {1, 2}}), 97)), 1);
    EXPECT_EQ(rx.feed(rtp(3, false, cat({head, {3, 4}}), 97)), 1);
    EXPECT_EQ(rx.feed(rtp(4, true, cat({head, {5, 6}}), 97)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 3u);
    EXPECT_EQ(rx.sink.frames[2], (Bytes{1, 2, 3, 4, 5, 6}));
    // A missing middle packet drops the unit.
    EXPECT_EQ(rx.feed(rtp(5, false, cat({head, {1, 2}}), 97)), 1);
    // Sequence 7 after 5 means the middle packet was lost, so the end fragment is refused.
    EXPECT_EQ(rx.feed(rtp(7, true, cat({head, {5, 6}}), 97)), 0);
    EXPECT_EQ(rx.sink.frames.size(), 3u);
    // More AU headers than the table holds: refused.
    Bytes many = {0xFF, 0xFF};
    // 0xFFFF bits round up to 8192 bytes of AU headers, which the packet really holds. Only the
    // header-count check can refuse it.
    many.resize(2 + 8192, 0);
    EXPECT_EQ(rx.feed(rtp(8, true, many, 97)), 0);
    // Widths outside their ranges refuse the track.
    for (auto w : {std::vector<int>{0, 3, 3}, {33, 3, 3}, {13, -1, 3}, {13, 3, 33}}) {
        // The refused triples are size 0, size 33, index -1 and delta 33.
        EXPECT_EQ(aac_rx_set_lengths(&rx.ctx, w[0], w[1], w[2]), 0);
    }
    rx.ctx.size_length = 0;
    // The field is written directly, skipping aac_rx_set_lengths, so the parse itself must reject
    // a zero size width.
    EXPECT_EQ(rx.feed(rtp(9, true, two, 97)), 0) << "no divisor of zero from a peer";
}

TEST(PcmRx, RunsUntilMarkerOrFull)
{
    Rx rx(pcm_rx_init, pcm_rtp_rx);
    // Fifty packets of 160 bytes make 8000 bytes, which is delivered as one frame. The 51st
    // packet's 160 bytes stay buffered.
    for (int i = 0; i < 51; i++) {
        EXPECT_EQ(rx.feed(rtp((uint16_t)(i + 1), false, Bytes(160, (uint8_t)i), 8)), 1);
    }
    ASSERT_EQ(rx.sink.frames.size(), 1u);
    EXPECT_EQ(rx.sink.frames[0].size(), 8000u);
    // Sequence 60 after 51 is a gap, so the held 160 bytes go out first, then the 10-byte marker
    // packet.
    EXPECT_EQ(rx.feed(rtp(60, true, Bytes(10, 1), 8)), 1) << "gap flushes first";
    ASSERT_EQ(rx.sink.frames.size(), 3u);
    EXPECT_EQ(rx.sink.frames[1].size(), 160u);
    EXPECT_EQ(rx.sink.frames[2].size(), 10u);
}

TEST(PcmRx, OpusPacketsAreFrames)
{
    Rx rx(pcm_rx_init, pcm_rtp_rx);
    // With this flag set, each packet is delivered on its own, whatever its marker bit.
    rx.ctx.frame_per_packet = 1;
    EXPECT_EQ(rx.feed(rtp(1, true, {1, 2, 3}, 98)), 1);
    EXPECT_EQ(rx.feed(rtp(2, false, {4, 5}, 98)), 1);
    EXPECT_EQ(rx.feed(rtp(3, false, {6}, 98)), 1);
    ASSERT_EQ(rx.sink.frames.size(), 3u);
    EXPECT_EQ(rx.sink.frames[1], (Bytes{4, 5}));
}

TEST(HexToBin, Texts)
{
    struct Case {
        const char *text;
        Bytes out;
    } cases[] = {{"abc", {0xAB, 0xC0}}, {"000001B0", {0, 0, 1, 0xB0}}, {"1210", {0x12, 0x10}}, {"1g", {}}, {"", {}}};
    for (const Case &c : cases) {
        // len is preset to 99 so that each case shows it is overwritten.
        uint32_t len = 99;
        uint8_t *b = hex_to_bin(c.text, &len);
        EXPECT_EQ(Bytes(b, b + len), c.out) << c.text;
        // The caller frees the returned buffer.
        free(b);
    }
    uint32_t len = 7;
    // Null text gives a null result and resets len to 0.
    EXPECT_EQ(hex_to_bin(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

}  // namespace
