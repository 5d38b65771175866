// The pull client's receive side over peer bytes: answers (with SDP bodies
// that set up tracks, codecs, SRTP keys and 401 challenges) and interleaved
// packets, split as they arrive on the RTSP connection. The requests the
// answers call for go into a socket pair nobody reads.
#include <cstddef>
#include <cstdint>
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
    // The first byte picks the chunk size the bytes arrive in.
    size_t chunk = (size_t)data[0] * 8 + 1;
    data++;
    size--;
    while (size > 0) {
        size_t room = (size_t)RCUA_RX_BUF - (size_t)c.rcua.rx_len;
        size_t n = size < chunk ? size : chunk;
        if (n > room) {
            n = room;
        }
        if (n == 0) {
            break;
        }
        memcpy(c.rcua.rx_buf + c.rcua.rx_len, data, n);
        c.rcua.rx_len += (int)n;
        c.rcua.rx_buf[c.rcua.rx_len] = '\0';
        data += n;
        size -= n;
        if (c.rcua.rtp_buf != nullptr) {
            // A long interleaved packet is collected elsewhere; stop here.
            break;
        }
        if (c.rtsp_tcp_data_rx() < 0) {
            break;
        }
    }
    return 0;
}
