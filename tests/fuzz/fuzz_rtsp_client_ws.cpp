// The pull client's WebSocket receive side over peer bytes: frames of any
// opcode and length whose payloads (answers, SDP, interleaved packets cut
// anywhere) go through the client's stream splitter. The requests the
// answers call for go into a socket pair nobody reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_client_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    FuzzClient fc;
    if (!fc.ok()) {
        return 0;
    }
    CRtspClient &c = fc.c;
    WS_FRAME &f = c.rcua.ws_frame;
    f.buf_size = 65536;
    f.data = static_cast<uint8_t *>(malloc(f.buf_size));  // freed by the close
    // The first byte picks the chunk size the bytes arrive in.
    size_t chunk = (size_t)data[0] * 8 + 1;
    data++;
    size--;
    while (size > 0 && f.data != nullptr) {
        size_t room = f.buf_size - f.rcv_len;
        size_t n = size < chunk ? size : chunk;
        if (n > room) {
            break;
        }
        memcpy(f.data + f.rcv_len, data, n);
        f.rcv_len += (uint32_t)n;
        data += n;
        size -= n;
        if (!c.rtsp_ws_data_process()) {
            break;
        }
    }
    return 0;
}
