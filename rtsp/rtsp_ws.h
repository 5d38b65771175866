// RTSP over WebSocket on the HTTP and HTTPS listeners: after the RFC 6455
// upgrade, requests, answers and interleaved packets travel in binary (or
// text) frames both ways. The server's frames are final and unmasked.
#pragma once

struct RUA;
struct HTTPCLN;
struct HTTPMSG;

constexpr int RTSP_WS_BUF_SIZE = 1048576;
constexpr int RTSP_WS_VERSION = 13;

// The upgrade request: 1 upgraded (a session is bound to the connection),
// 0 refused (the HTTP server closes the connection).
int rtsp_ws_msg_process(HTTPCLN *cln, HTTPMSG *msg);
// Bytes that came on an upgraded connection; 0 ends the connection.
int rtsp_ws_data_process(HTTPCLN *cln, const char *data, int len);
// One message payload into the session's receive path.
int rtsp_ws_rtsp_process(RUA *rua, const char *payload, int len);
// Sends the payload as one frame of that opcode; header and payload go out
// as one unit, so frames of other threads never land inside it. 1 / 0.
int rtsp_ws_send_msg(RUA *rua, int opcode, const char *payload, int len);
// The accept value of a key (base64 of SHA-1 of key + the RFC's GUID).
int rtsp_ws_accept_value(const char *key, char *out, int size);
