// MJPEG over HTTP pull client: one GET to an http or https URL that answers
// "multipart/x-mixed-replace", each JPEG part handed whole, as it arrives, to
// the frame callback. One receive thread per instance.
//
// Safety rules kept here: a part's Content-Length must be there and at most
// MJPEG_MAX_PART (a missing or larger one ends the stream before anything is
// allocated); a part head or response head that does not fit the receive
// buffer ends the stream; the socket is replaced and closed only under the
// lock that mjpeg_close takes to wake the thread, so a stop never shuts down
// a descriptor number that was closed and reused; Digest is preferred, and
// a camera that takes only Basic gets it (over plain HTTP with one WARN per
// camera).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client_event.h"
#include "http_cln.h"
#include "sys_os.h"

// One JPEG image (the body of one part, as the source sent it), valid only
// during the call.
typedef client_plain_frame_cb mjpeg_frame_cb;

constexpr size_t MJPEG_MAX_PART = 16u * 1024 * 1024;

// Results of mjpeg_rx.
enum {
    MJPEG_RX_MORE = 1,         // go on (0 too)
    MJPEG_RX_RECONNECT = 2,    // a challenge was taken: connect again with credentials
    MJPEG_RX_READ_FAIL = -1,
    MJPEG_RX_PROTOCOL = -2,
    MJPEG_RX_REFUSED = -3,
    MJPEG_RX_NO_MEMORY = -4,
};

// Reads the head of one part from text[0, len) (readable and NUL at len):
// CR and LF before it are skipped, a line that after its leading '-'
// characters begins with boundary is the delimiter, the lines after it are
// headers. 1 with *head_len (skipped bytes and head) and *body_len; 0 when
// the head is not all here; -2 when it is refused (no delimiter, bad
// headers, not image/jpeg, Content-Length missing, zero or above
// MJPEG_MAX_PART).
int mjpeg_parse_part_head(const char *text, int len, const char *boundary, int *head_len, size_t *body_len);

class CHttpMjpeg {
public:
    CHttpMjpeg();
    ~CHttpMjpeg();
    CHttpMjpeg(const CHttpMjpeg &) = delete;
    CHttpMjpeg &operator=(const CHttpMjpeg &) = delete;

    // 1 when the URL was taken and the receive thread started, else 0.
    int mjpeg_start(const char *url, const char *user, const char *pass);
    int mjpeg_stop();
    // Stops the thread (no callback runs after it returns) and frees the
    // connection; 1.
    int mjpeg_close();

    void set_notify_cb(client_event_cb cb, void *user);
    void set_video_cb(mjpeg_frame_cb cb);
    void set_nodata_timeout(int seconds) { nodata_rounds = seconds; }

    // Takes bytes as if read from the connection, in reads as large as the
    // buffer has room for; the last mjpeg_rx result (a negative one or 2
    // stops it). For the fuzz target and tests: no connection is needed.
    int mjpeg_feed(const char *data, int len);

    void rx_thread();

private:
    int mjpeg_conn();
    int mjpeg_send_request();
    int mjpeg_rx();
    int mjpeg_rx_data(int n);
    int mjpeg_parse_header();
    int mjpeg_parse_part();
    void rx_between_parts();
    void drop_connection();
    void notify(int event);

    HTTPREQ req{};
    std::atomic<uint32_t> running{0};
    SYS_THREAD thread = nullptr;
    int header_done = 0;
    char url[512] = {};

    CLIENT_CALLBACKS cb{};    // notify_cb and user; its mutex guards video_cb too
    mjpeg_frame_cb video_cb = nullptr;
    // Guards req.sock against mjpeg_close's shutdown while the thread closes
    // or replaces the connection.
    SYS_MUTEX sock_mutex = nullptr;
    int nodata_rounds = 10;
};
