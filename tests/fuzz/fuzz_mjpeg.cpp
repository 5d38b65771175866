// An MJPEG camera's answer through the MJPEG client's parser: the response
// head, part heads and bodies, cut into reads of a size the input picks, and
// one part head alone.
#include <cstdint>
#include <cstring>
#include <vector>

#include "http_mjpeg.h"
#include "http_msg.h"
#include "sys_buf.h"
#include "sys_log.h"

namespace {

void on_jpeg(uint8_t *data, int len, void *)
{
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = sys_buf_init(8) && http_msg_buf_init(8);
    if (!ready || size < 1 || size > 65536) {
        return 0;
    }
    log_set_level(VLOG_FATAL);
    // A copy of its own, NUL behind it, so reads past the end are caught.
    std::vector<char> text(reinterpret_cast<const char *>(data) + 1, reinterpret_cast<const char *>(data) + size);
    text.push_back('\0');
    int len = static_cast<int>(size - 1);

    int head_len = 0;
    size_t body_len = 0;
    mjpeg_parse_part_head(text.data(), len, "b", &head_len, &body_len);

    CHttpMjpeg client;
    client.set_video_cb(on_jpeg);
    int chunk = 1 + data[0] % 64;
    if (data[0] >= 192) {
        chunk = len > 0 ? len : 1;
    }
    for (int off = 0; off < len; off += chunk) {
        int n = len - off < chunk ? len - off : chunk;
        int r = client.mjpeg_feed(text.data() + off, n);
        if (r < 0 || r == MJPEG_RX_RECONNECT) {
            break;
        }
    }
    return 0;
}
