// The transport-stream demultiplexer against FFmpeg's muxer and ffprobe, and
// against hand-made packets for what a muxer never writes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "client_test_support.h"
#include "srt_client.h"
#include "ts_parser.h"

using client_test::Frame;

namespace {

struct Payload {
    std::vector<uint8_t> data;
    int type;
    uint64_t pts;
};

struct Collect {
    std::vector<Payload> got;
    static void cb(const uint8_t *p, int len, int type, uint64_t pts, void *user)
    {
        static_cast<Collect *>(user)->got.push_back(Payload{std::vector<uint8_t>(p, p + len), type, pts});
    }
};

class Parser {
public:
    Parser()
    {
        ts_parser_init(&p);
        ts_parser_set_callback(&p, Collect::cb, &c);
    }
    ~Parser() { ts_parser_deinit(&p); }
    TS_PARSER p;
    Collect c;
};

// One 188-byte packet: header, optional adaptation stuffing, payload.
std::vector<uint8_t> packet(int pid, bool start, const std::vector<uint8_t> &payload, int cc = 0)
{
    std::vector<uint8_t> pkt(188, 0xFF);
    pkt[0] = 0x47;
    pkt[1] = static_cast<uint8_t>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    pkt[2] = static_cast<uint8_t>(pid & 0xFF);
    size_t n = payload.size() > 184 ? 184 : payload.size();
    if (n < 184) {
        pkt[3] = static_cast<uint8_t>(0x30 | (cc & 15));
        int af_len = static_cast<int>(183 - n);
        pkt[4] = static_cast<uint8_t>(af_len);
        if (af_len > 0) {
            pkt[5] = 0;
        }
        memcpy(pkt.data() + 5 + af_len, payload.data(), n);
    } else {
        pkt[3] = static_cast<uint8_t>(0x10 | (cc & 15));
        memcpy(pkt.data() + 4, payload.data(), n);
    }
    return pkt;
}

std::vector<uint8_t> pat(const std::vector<int> &pmt_pids)
{
    std::vector<uint8_t> s = {0x00, 0x00, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00};
    int prog = 1;
    for (int pid : pmt_pids) {
        s.push_back(static_cast<uint8_t>(prog >> 8));
        s.push_back(static_cast<uint8_t>(prog++));
        s.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
        s.push_back(static_cast<uint8_t>(pid));
    }
    int section_length = static_cast<int>(s.size()) - 4 + 4;  // after the length field, with CRC
    s[2] = static_cast<uint8_t>(0xB0 | (section_length >> 8));
    s[3] = static_cast<uint8_t>(section_length);
    for (int i = 0; i < 4; i++) {
        s.push_back(0);
    }
    return s;
}

std::vector<uint8_t> pmt(const std::vector<std::pair<int, int>> &streams)  // (type, pid)
{
    std::vector<uint8_t> s = {0x00, 0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
    for (auto [type, pid] : streams) {
        s.push_back(static_cast<uint8_t>(type));
        s.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
        s.push_back(static_cast<uint8_t>(pid));
        s.push_back(0xF0);
        s.push_back(0x00);
    }
    int section_length = static_cast<int>(s.size()) - 4 + 4;
    s[2] = static_cast<uint8_t>(0xB0 | (section_length >> 8));
    s[3] = static_cast<uint8_t>(section_length);
    for (int i = 0; i < 4; i++) {
        s.push_back(0);
    }
    return s;
}

// PES head with an optional PTS; pes_len 0 means unbounded.
std::vector<uint8_t> pes(int stream_id, const std::vector<uint8_t> &payload, int64_t pts, int pes_len = -1)
{
    std::vector<uint8_t> h = {0, 0, 1, static_cast<uint8_t>(stream_id), 0, 0, 0x80};
    if (pts >= 0) {
        h.push_back(0x80);
        h.push_back(5);
        h.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
        h.push_back(static_cast<uint8_t>(pts >> 22));
        h.push_back(static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
        h.push_back(static_cast<uint8_t>(pts >> 7));
        h.push_back(static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)));
    } else {
        h.push_back(0x00);
        h.push_back(0);
    }
    int len = pes_len >= 0 ? pes_len : static_cast<int>(h.size() - 6 + payload.size());
    h[4] = static_cast<uint8_t>(len >> 8);
    h[5] = static_cast<uint8_t>(len);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// PAT with one program at 0x100 whose PMT lists the given streams.
std::vector<uint8_t> tables(const std::vector<std::pair<int, int>> &streams)
{
    return cat({packet(0, true, pat({0x100})), packet(0x100, true, pmt(streams))});
}

size_t rss_kb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<size_t>(ru.ru_maxrss);
}

// The SRT client's stream handler behind a plain parser: what it hands on
// from a whole transport-stream file read in chunks of one size.
struct FileRun {
    client_test::Recorder rec;
    CSrtClient client;
    TS_PARSER ts;
    static void cb(const uint8_t *p, int len, int type, uint64_t pts, void *user)
    {
        static_cast<FileRun *>(user)->client.on_stream(p, len, type, pts);
    }
    explicit FileRun(const std::vector<uint8_t> &file, size_t chunk)
    {
        client.set_notify_cb(client_test::Recorder::on_event, &rec);
        client.set_video_cb(client_test::Recorder::on_video);
        client.set_audio_cb(client_test::Recorder::on_audio);
        ts_parser_init(&ts);
        ts_parser_set_callback(&ts, cb, this);
        for (size_t off = 0; off < file.size(); off += chunk) {
            size_t n = std::min(chunk, file.size() - off);
            ts_parser_parse(&ts, file.data() + off, static_cast<int>(n));
        }
        ts_parser_flush_all(&ts);
    }
    ~FileRun() { ts_parser_deinit(&ts); }
};

}  // namespace

// Every H.264 access unit and every AAC frame that ffprobe lists comes out
// once, with its size and PTS, whatever the size of the pieces the stream
// arrives in (SRT messages of 1316 and 1456 bytes, single bytes, garbage
// between packets excluded).
TEST(TsParser, AccessUnitsEqualFfprobeForEveryChunkSize)
{
    const std::string &file = client_test::h264_aac_ts();
    auto bytes = media_test::read_file(file);
    ASSERT_GT(bytes.size(), 100000u);
    auto probed = client_test::probe_packets(file);
    auto v = client_test::of_codec(probed, "h264");
    auto a = client_test::of_codec(probed, "aac");
    ASSERT_GT(v.size(), 50u);
    ASSERT_GT(a.size(), 100u);
    for (size_t chunk : {size_t(1316), size_t(1456), size_t(188), size_t(1), size_t(1000), size_t(65536)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        FileRun run(bytes, chunk);
        auto gv = run.rec.video();
        auto ga = run.rec.audio();
        EXPECT_EQ(gv.size(), v.size());
        EXPECT_EQ(ga.size(), a.size());
        std::string why;
        EXPECT_EQ(client_test::contiguous_match(gv, v, 0, &why), 0) << why;
        EXPECT_EQ(client_test::contiguous_match(ga, a, 7, &why, 1), 0) << why;
        EXPECT_EQ(run.client.get_video_codec(), 1);
        EXPECT_EQ(run.client.get_audio_codec(), 4);
        EXPECT_EQ(run.client.get_samplerate(), 44100);
        EXPECT_EQ(run.client.get_channels(), 2);
        EXPECT_EQ(run.rec.count(SRT_EVT_VIDEO_READY), 1);
        EXPECT_EQ(run.rec.count(SRT_EVT_AUDIO_READY), 1);
        // SPS and PPS with their start codes, as they travel in the stream.
        uint8_t sps[256], pps[256];
        int sps_len = 0, pps_len = 0;
        run.client.get_h264_params(sps, &sps_len, pps, &pps_len);
        ASSERT_GT(sps_len, 4);
        ASSERT_GT(pps_len, 4);
        int sc = sps[2] == 1 ? 3 : 4;
        EXPECT_EQ(sps[sc] & 0x1F, 7);
        sc = pps[2] == 1 ? 3 : 4;
        EXPECT_EQ(pps[sc] & 0x1F, 8);
    }
}

TEST(TsParser, ResyncCarryAndShortInput)
{
    std::vector<uint8_t> stream = tables({{0x1B, 0x101}});
    for (int i = 0; i < 5; i++) {
        stream = cat({stream, packet(0x101, true, pes(0xE0, std::vector<uint8_t>(50, uint8_t(i)), 9000 * i))});
    }
    struct Case {
        const char *name;
        std::vector<uint8_t> prefix;
    } cases[] = {{"clean", {}}, {"three garbage bytes", {1, 2, 3}}, {"a false sync byte", {0x47, 0x00}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parser ps;
        auto in = cat({c.prefix, stream});
        EXPECT_EQ(ts_parser_parse(&ps.p, in.data(), static_cast<int>(in.size())), 1);
        ASSERT_EQ(ps.c.got.size(), 4u);  // the fifth is delivered when a sixth starts
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(ps.c.got[i].pts, uint64_t(9000 * i));
            EXPECT_EQ(ps.c.got[i].data, std::vector<uint8_t>(50, uint8_t(i)));
            EXPECT_EQ(ps.c.got[i].type, 0x1B);
        }
    }
    // 200 bytes: one packet parsed, 12 bytes kept for the next call.
    Parser ps;
    auto two = tables({{0x1B, 0x101}});
    EXPECT_EQ(ts_parser_parse(&ps.p, two.data(), 200), 1);
    EXPECT_EQ(ps.p.nprograms, 1);
    EXPECT_EQ(ps.p.nstreams, 0);
    EXPECT_EQ(ps.p.carry_len, 12);
    EXPECT_EQ(ts_parser_parse(&ps.p, two.data() + 200, static_cast<int>(two.size()) - 200), 1);
    EXPECT_EQ(ps.p.nstreams, 1);
}

TEST(TsParser, TablesAndPesRules)
{
    Parser ps;
    auto in = cat({tables({{0x1B, 0x101}, {0x0F, 0x102}, {0x06, 0x103}}), packet(0, true, pat({0x100})),
                   // Before any start: dropped.
                   packet(0x101, false, std::vector<uint8_t>(184, 0xAA)),
                   // PTS only, then without PTS, then a header claiming more than assembled.
                   packet(0x101, true, pes(0xE0, {1, 2, 3}, 0x1FFFFFFFFLL)),
                   packet(0x101, true, pes(0xE0, {4, 5}, -1)),
                   packet(0x101, true, pes(0xE0, {6}, 1000, 400)),
                   // A stream id without the optional header: nothing delivered.
                   packet(0x101, true, pes(0xBE, {7, 7}, -1)),
                   packet(0x101, true, pes(0xE0, {8}, 5)),
                   // A private-data stream the caller did not ask for is not assembled.
                   packet(0x103, true, pes(0xBD, {9}, 5))});
    uint8_t used[] = {0x1B, 0x0F};
    ts_parser_set_stream_types(&ps.p, used, 2);
    ts_parser_parse(&ps.p, in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(ps.p.nprograms, 1);  // the repeated PAT adds nothing
    EXPECT_EQ(ps.p.nstreams, 3);   // every listed stream has a record ...
    EXPECT_EQ(ps.p.nbuffers, 1);   // ... but only a used one that started has a buffer
    ASSERT_EQ(ps.c.got.size(), 3u);
    EXPECT_EQ(ps.c.got[0].pts, 0x1FFFFFFFFull);
    EXPECT_EQ(ps.c.got[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ps.c.got[1].pts, 0u);
    EXPECT_EQ(ps.c.got[1].data, (std::vector<uint8_t>{4, 5}));
    // The declared length runs past the packet: only assembled bytes go out.
    EXPECT_EQ(ps.c.got[2].pts, 1000u);
    EXPECT_EQ(ps.c.got[2].data.size(), 188u - 4 - 1 - (183 - 15) - 14);
}

// PES data beyond the 2 MiB buffer is dropped packet by packet; what was
// assembled goes out at the next start.
TEST(TsParser, OversizedPesIsCut)
{
    Parser ps;
    auto head = cat({tables({{0x1B, 0x101}}), packet(0x101, true, pes(0xE0, std::vector<uint8_t>(170, 1), 0, 0))});
    ts_parser_parse(&ps.p, head.data(), static_cast<int>(head.size()));
    auto cont = packet(0x101, false, std::vector<uint8_t>(184, 2));
    for (int i = 0; i < TS_PES_BUFFER_SIZE / 184 + 10; i++) {
        ts_parser_parse(&ps.p, cont.data(), 188);
    }
    auto next = packet(0x101, true, pes(0xE0, {3}, 0, 0));
    ts_parser_parse(&ps.p, next.data(), 188);
    ASSERT_EQ(ps.c.got.size(), 1u);
    EXPECT_LE(ps.c.got[0].data.size(), size_t(TS_PES_BUFFER_SIZE));
    EXPECT_GT(ps.c.got[0].data.size(), size_t(TS_PES_BUFFER_SIZE - 184 - 14));
}

// A peer announcing endless programs and streams, each starting a PES, keeps
// memory under the caps.
TEST(TsParser, PmtStormStaysUnderCap)
{
    Parser ps;
    size_t before = rss_kb();
    for (int round = 0; round < 50; round++) {
        std::vector<int> pids;
        for (int i = 0; i < 40; i++) {
            pids.push_back(0x200 + round * 40 + i);
        }
        auto in = packet(0, true, pat(pids));
        ts_parser_parse(&ps.p, in.data(), 188);
        for (int pid : pids) {
            std::vector<std::pair<int, int>> streams;
            for (int k = 0; k < 30; k++) {
                streams.push_back({0x1B, 0x1000 + (pid * 31 + k) % 0x0F00});
            }
            auto m = packet(pid, true, pmt(streams));
            ts_parser_parse(&ps.p, m.data(), 188);
            for (auto &[type, spid] : streams) {
                auto s = packet(spid, true, pes(0xE0, {1}, 0));
                ts_parser_parse(&ps.p, s.data(), 188);
            }
        }
    }
    EXPECT_LE(ps.p.nprograms, TS_MAX_PROGRAMS);
    EXPECT_LE(ps.p.nstreams, TS_MAX_STREAMS);
    EXPECT_LE(ps.p.nbuffers, TS_MAX_BUFFERS);
    // Buffers are touched only where data was copied, so the resident
    // growth is far below the caps; the caps bound it either way.
    EXPECT_LT(rss_kb() - before, size_t(TS_MAX_BUFFERS) * (TS_PES_BUFFER_SIZE / 1024) + 64 * 1024);
}

TEST(TsParser, PtsToMicroseconds)
{
    TS_PTS_STATE st{};
    EXPECT_EQ(ts_pts_to_us(&st, 90000), 0u);
    EXPECT_EQ(ts_pts_to_us(&st, 180000), 1000000u);
    EXPECT_EQ(ts_pts_to_us(&st, 45000), 0u);
}

// Several ADTS frames in one PES go out one by one without headers; a bad
// first header still announces AAC with the default rate and channels.
TEST(TsParser, AdtsFramesSplit)
{
    auto adts = [](int len, int rate_index, int channels) {
        std::vector<uint8_t> f(len, 0x55);
        f[0] = 0xFF;
        f[1] = 0xF1;
        f[2] = static_cast<uint8_t>(0x40 | (rate_index << 2) | (channels >> 2));
        f[3] = static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11));
        f[4] = static_cast<uint8_t>(len >> 3);
        f[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
        f[6] = 0xFC;
        return f;
    };
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> pes;
        size_t frames;
        int rate;
        int channels;
    } cases[] = {
        {"three frames 48k mono", cat({adts(20, 3, 1), adts(30, 3, 1), adts(9, 3, 1)}), 3, 48000, 1},
        {"bad first header", cat({std::vector<uint8_t>{0x12, 0x34}, adts(20, 3, 1)}), 0, 44100, 2},
        {"truncated last frame", cat({adts(20, 4, 2), cut(adts(40, 4, 2), 20)}), 1, 44100, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        client_test::Recorder rec;
        CSrtClient client;
        client.set_notify_cb(client_test::Recorder::on_event, &rec);
        client.set_audio_cb(client_test::Recorder::on_audio);
        client.on_stream(c.pes.data(), static_cast<int>(c.pes.size()), 0x0F, 90000);
        auto got = rec.audio();
        ASSERT_EQ(got.size(), c.frames);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].data.front(), 0x55);
            EXPECT_EQ(got[i].ts, uint32_t(90000 + (i * 1024 * 90000 + c.rate / 2) / c.rate));
        }
        EXPECT_EQ(client.get_samplerate(), c.rate);
        EXPECT_EQ(client.get_channels(), c.channels);
        EXPECT_EQ(rec.count(SRT_EVT_AUDIO_READY), 1);
    }
}
