// Request dispatch on the task thread: CSeq and Digest checks, the method
// table, the common responses, sending a response on the session's
// connection, the Date text and the HTTP event notifications.
#pragma once

#include <cstdint>

struct RUA;
struct RTSPMSG;

int rtsp_process_request(RUA *rua, RTSPMSG *msg);  // 0 handled, -1 the session was closed
int rtsp_check_auth(RUA *rua, RTSPMSG *msg);       // non-zero: verified; 0: the 401 was sent

// A response with the status line and the Server, CSeq, Date (and Session)
// lines every answer carries; caller names the builder in failure logs.
RTSPMSG *rsua_build_head(RUA *rua, const char *status, const char *caller, bool with_session);
RTSPMSG *rsua_build_response(RUA *rua, const char *status);
// Builds, sends and frees a common response; 0 when no message record was free.
int rtsp_answer(RUA *rua, const char *status);
RTSPMSG *rsua_build_options_response(RUA *rua);
RTSPMSG *rsua_build_security_response(RUA *rua);
int rsua_send_rtsp_msg(RUA *rua, RTSPMSG *msg);  // bytes sent or -1; the caller frees msg

const char *rtsp_get_date_string();
int rtsp_format_date(int64_t utc_seconds, char *buf, int size);

enum {
    RTSP_NOTIFY_CONNECT = 0,
    RTSP_NOTIFY_PLAY = 1,
    RTSP_NOTIFY_PUBLISH = 2,
    RTSP_NOTIFY_DONE = 3,
};
int rtsp_http_notify(RUA *rua, int event);  // 1 admitted (or nothing to ask), 0 refused

// Method handlers of the later request paths (DESCRIBE, SETUP, PLAY,
// ANNOUNCE, RECORD): 1 handled and answered, 0 failed (the session closes).
typedef int (*rtsp_req_handler)(RUA *rua, RTSPMSG *msg);
void rtsp_set_req_handler(int method, rtsp_req_handler handler);

// Copies text for the log with the secrets in it masked: Authorization
// values and the keys of a=crypto lines. Returns out.
char *rtsp_mask_secrets(const char *text, char *out, int size);

#define RTSP_AUTH_REALM "quorbeline"

// Status lines of the requests the server cannot serve.
#define RTSP_STATUS_NOT_FOUND   "404 Not Found"
#define RTSP_STATUS_WRONG_STATE "455 Method Not Valid in This State"
#define RTSP_STATUS_INVALID_RANGE "457 Invalid Range"
#define RTSP_STATUS_SERVER_ERROR "500 Internal Server Error"
#define RTSP_STATUS_UNAVAILABLE "503 Service Unavailable"
