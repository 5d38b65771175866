// Peer bytes through the WebSocket frame decoder the way a connection feeds
// it: decode, consume the frame, move the rest to the front, repeat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size);
    WS_FRAME f;
    memset(&f, 0, sizeof(f));
    f.data = buf.data();
    f.buf_size = (uint32_t)buf.size();
    f.rcv_len = (uint32_t)buf.size();
    while (f.rcv_len >= 2) {
        int r = ws_decode_data(&f);
        if (r <= 0) {
            break;
        }
        uint64_t used = (uint64_t)f.header_len + f.payload_len;
        if (used == 0 || used > f.rcv_len) {
            abort();
        }
        memmove(f.data, f.data + used, f.rcv_len - used);
        f.rcv_len -= (uint32_t)used;
    }
    return 0;
}
