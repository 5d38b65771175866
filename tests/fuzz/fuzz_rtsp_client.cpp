// The pull client's receive side over peer bytes: answers (with SDP bodies
// that set up tracks, codecs, SRTP keys and 401 challenges) and interleaved
// packets, split as they arrive on the RTSP connection. The requests the
// answers call for go into a socket pair nobody reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "rtsp_client.h"
#include "rtsp_msg.h"
#include "sys_buf.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool pools = [] {
        sys_buf_init(8);
        rtsp_msg_buf_init(8);
        return true;
    }();
    (void)pools;
    if (size < 1) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    CRtspClient c;
    c.rcua.fd = sv[0];  // closed by the client's close
    snprintf(c.rcua.auth.username, sizeof(c.rcua.auth.username), "%s", "user");
    snprintf(c.rcua.url, sizeof(c.rcua.url), "%s", "rtsp://127.0.0.1:554/live");
    c.rcua.state = RCUA_STATE_OPTIONS;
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
    c.rtsp_close();
    close(sv[1]);
    return 0;
}
