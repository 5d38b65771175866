// Transport-stream bytes from a peer, cut into messages of fuzzer-chosen
// sizes, through the demultiplexer and the SRT client's stream handler
// (parameter-set walk, ADTS frame split).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "srt_client.h"
#include "sys_log.h"
#include "ts_parser.h"

namespace {

void on_payload(const uint8_t *p, int len, int type, uint64_t pts, void *user)
{
    static_cast<CSrtClient *>(user)->on_stream(p, len, type, pts);
}

void on_frame(uint8_t *data, int len, uint32_t, void *)
{
    // Every byte handed on must be readable.
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    log_set_level(VLOG_FATAL);
    size_t chunk = 1 + data[0] * 8;  // 1 to 2041 bytes per message
    std::vector<uint8_t> buf(data + 1, data + size);
    static CSrtClient *client = [] {
        auto *c = new CSrtClient();
        c->set_video_cb(on_frame);
        c->set_audio_cb(on_frame);
        return c;
    }();
    TS_PARSER ts;
    ts_parser_init(&ts);
    ts_parser_set_callback(&ts, on_payload, client);
    for (size_t off = 0; off < buf.size(); off += chunk) {
        size_t n = chunk < buf.size() - off ? chunk : buf.size() - off;
        // Each message in its own allocation, so reads past it are caught.
        std::vector<uint8_t> msg(buf.begin() + off, buf.begin() + off + n);
        ts_parser_parse(&ts, msg.data(), static_cast<int>(n));
    }
    ts_parser_flush_all(&ts);
    if (ts.nprograms > TS_MAX_PROGRAMS || ts.nstreams > TS_MAX_STREAMS || ts.nbuffers > TS_MAX_BUFFERS) {
        abort();
    }
    ts_parser_deinit(&ts);
    return 0;
}
