// RTSP over HTTP and HTTPS tunnels: the two listeners (instances of the HTTP
// server), the GET half that binds a new session and carries everything the
// server sends, and the POST half whose base64 text is decoded into the
// session's receive stream.
//
// Binding rules: a GET must bring a cookie that is not empty, not longer
// than the session field and not in use; a POST binds only to the tunnel
// session of that cookie on the same listener that has no POST yet. The two
// halves may come from different addresses (proxies split them).
#pragma once

struct RUA;
struct HTTPCLN;
struct HTTPMSG;

int rtsp_http_start();   // plain listener when configured; always 1
int rtsp_https_start();  // TLS listener when configured; always 1
int rtsp_http_listening(int tls);  // 1 when that listener has a socket open
// Stops the listeners' threads; tunnels still open end. Before sessions
// are released.
void rtsp_http_stop();
void rtsp_https_stop();
// Frees the listeners; after every session was released.
void rtsp_http_free();

int rtsp_http_msg_cb(HTTPCLN *cln, HTTPMSG *msg, void *user);
int rtsp_http_data_cb(HTTPCLN *cln, char *data, int len, void *user);
int rtsp_http_msg_process(HTTPCLN *cln, HTTPMSG *msg);
int rtsp_http_data_process(HTTPCLN *cln, const char *data, int len);

// A session that a connection carries takes a reference on it and receives
// its bytes (raw mode); kind 0 tunnel half, 1 WebSocket.
void rtsp_http_attach(HTTPCLN *cln, RUA *rua, int kind);
// The session's address is the connection's peer (notifications, SDP), and
// it counts as active now.
void rtsp_http_take_peer(RUA *rua, HTTPCLN *cln);

// Session side (task thread and the close path).
void rtsp_http_conn_shutdown(RUA *rua);  // wakes both halves; no lock taken
void rtsp_http_release(RUA *rua);        // detaches both halves, frees the buffer

constexpr int RTSP_HTTP_MAX_CLN = 8;
constexpr int RTSP_HTTP_B64_SIZE = 10000;
