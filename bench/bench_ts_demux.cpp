// Transport-stream demultiplexing speed: our demultiplexer against
// libavformat's mpegts demuxer, both reading the same 1080p H.264 + AAC
// stream from memory in 1316-byte pieces (the size of an SRT message).
// Prints MB/s of each and their ratio in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "sys_log.h"
#include "ts_parser.h"

namespace {

// Writes ten seconds of a 1080p test pattern with a 440 Hz tone as an H.264 + AAC transport stream
// into a fresh temporary folder, reads the whole file into memory and removes the folder; if the
// folder or the ffmpeg run fails, the vector is empty and main stops.
std::vector<uint8_t> make_stream()
{
    char dir[] = "/tmp/vr_bench_ts_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return {};
    }
    std::string path = std::string(dir) + "/in.ts";
    std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                      "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast -b:v 8M "
                      "-c:a aac -b:a 128k -f mpegts '" + path + "'";
    if (system(cmd.c_str()) != 0) {
        return {};
    }
    // Read in 64 KiB chunks until fread gives 0; a file that does not open also leaves the vector
    // empty.
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f != nullptr) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
        }
        fclose(f);
    }
    // The folder goes whether or not the read worked, and the result of system is not checked.
    std::string rm = std::string("rm -rf '") + dir + "'";
    (void)system(rm.c_str());
    return bytes;
}

// Totals for one pass of either demultiplexer: one payload per callback or per packet, with their
// lengths summed.
struct Count {
    long payloads = 0;
    long bytes = 0;
};

// Callback for ts_parser; user is the Count given to ts_parser_set_callback.
void on_payload(const uint8_t *, int len, int, uint64_t, void *user)
{
    auto *c = static_cast<Count *>(user);
    c->payloads++;
    c->bytes += len;
}

// The timing covers init, parse, flush and deinit. The input goes in 1316-byte slices with a
// shorter last one: a 10000-byte stream gives seven full slices (9212 bytes) and one of 788.
double ours(const std::vector<uint8_t> &s, Count *c)
{
    auto t0 = std::chrono::steady_clock::now();
    TS_PARSER p;
    ts_parser_init(&p);
    ts_parser_set_callback(&p, on_payload, c);
    for (size_t off = 0; off < s.size(); off += 1316) {
        size_t n = s.size() - off < 1316 ? s.size() - off : 1316;
        ts_parser_parse(&p, s.data() + off, static_cast<int>(n));
    }
    // Flushing counts the payloads still buffered when the input ends.
    ts_parser_flush_all(&p);
    ts_parser_deinit(&p);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cursor over the in-memory stream for the custom AVIO read callback.
struct Reader {
    const std::vector<uint8_t> *s;
    size_t pos;
};

// Gives at most 1316 bytes and at most size per call, the same slicing as ours; AVERROR_EOF at the
// end stops av_read_frame.
int read_packet(void *opaque, uint8_t *buf, int size)
{
    auto *r = static_cast<Reader *>(opaque);
    if (r->pos >= r->s->size()) {
        return AVERROR_EOF;
    }
    size_t n = r->s->size() - r->pos;
    if (n > 1316) {
        n = 1316;
    }
    if (n > static_cast<size_t>(size)) {
        n = static_cast<size_t>(size);
    }
    memcpy(buf, r->s->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

double theirs(const std::vector<uint8_t> &s, Count *c)
{
    auto t0 = std::chrono::steady_clock::now();
    Reader r{&s, 0};
    // With a 1316-byte AVIO buffer, size in read_packet is never above 1316.
    auto *iobuf = static_cast<uint8_t *>(av_malloc(1316));
    AVIOContext *io = avio_alloc_context(iobuf, 1316, 0, &r, read_packet, nullptr, nullptr);
    AVFormatContext *fc = avformat_alloc_context();
    fc->pb = io;
    // No file name; mpegts is named as the input format, and the timing includes opening the
    // input.
    if (avformat_open_input(&fc, nullptr, av_find_input_format("mpegts"), nullptr) == 0) {
        AVPacket *pkt = av_packet_alloc();
        while (av_read_frame(fc, pkt) >= 0) {
            c->payloads++;
            c->bytes += pkt->size;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fc);
    }
    // Freed through io->buffer rather than iobuf, since libavformat may have replaced the buffer.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main()
{
    // Both logs are silenced so that no messages go into the timings.
    log_set_level(VLOG_FATAL);
    av_log_set_level(AV_LOG_QUIET);
    auto s = make_stream();
    if (s.empty()) {
        fprintf(stderr, "bench_ts_demux: ffmpeg could not make the input\n");
        return 1;
    }
    double mb = static_cast<double>(s.size()) / 1e6;
    // Best of five rounds for each side; the counts are reset every round, so those printed come
    // from the last round.
    double best_ours = 1e9, best_theirs = 1e9;
    Count co, ct;
    for (int round = 0; round < 5; round++) {
        co = Count();
        ct = Count();
        best_ours = std::min(best_ours, ours(s, &co));
        best_theirs = std::min(best_theirs, theirs(s, &ct));
    }
    printf("input: %.1f MB of 1080p H.264 + AAC transport stream, 1316-byte pieces\n", mb);
    printf("ts_parser:          %8.1f MB/s (%ld payloads)\n", mb / best_ours, co.payloads);
    printf("libavformat mpegts: %8.1f MB/s (%ld packets)\n", mb / best_theirs, ct.payloads);
    // Above 1 means ts_parser is faster: 0.2 s for libavformat and 0.1 s for ours gives 2.00.
    printf("ratio ts_parser / libavformat: %.2f\n", best_theirs / best_ours);
    return 0;
}
