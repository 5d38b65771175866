// A pull client for the fuzz targets: message pools made once, requests the
// answers call for going into a socket pair nobody reads, the session
// waiting for its OPTIONS answer.
#pragma once

#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

#include "rtsp_client.h"
#include "rtsp_msg.h"
#include "sys_buf.h"

struct FuzzClient {
    CRtspClient c;
    int sv[2] = {-1, -1};

    FuzzClient()
    {
        static bool pools = [] {
            sys_buf_init(8);
            rtsp_msg_buf_init(8);
            return true;
        }();
        (void)pools;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            c.rcua.fd = sv[0];  // closed by the client's close
        }
        snprintf(c.rcua.auth.username, sizeof(c.rcua.auth.username), "%s", "user");
        snprintf(c.rcua.url, sizeof(c.rcua.url), "%s", "rtsp://127.0.0.1:554/live");
        c.rcua.state = RCUA_STATE_OPTIONS;
    }
    ~FuzzClient()
    {
        c.rtsp_close();
        if (sv[1] >= 0) {
            close(sv[1]);
        }
    }
    bool ok() const
    {
        return sv[0] >= 0;
    }
};
