// RFC 6455 frame layer for RTSP over WebSocket, on both sides: the server
// decodes masked client frames and sends unmasked ones, the pull client the
// reverse. Decoding works in place on the caller's receive buffer; encoding
// writes the header into headroom the caller left before the payload.
#pragma once

#include <cstdint>

#define WS_OP_TEXT   1
#define WS_OP_BINARY 2
#define WS_OP_CLOSE  8
#define WS_OP_PING   9
#define WS_OP_PONG   10

// Largest payload a decoded frame may carry.
#define WS_MAX_PAYLOAD 1048576
// Headroom an encoder needs in front of the payload (10-byte length + key).
#define WS_MAX_HEADER 14

struct WS_FRAME {
    uint32_t flags;        // bit 0 FIN, bits 1-4 opcode
    uint8_t mask[4];       // masking key of the current frame
    uint32_t header_len;   // 2, 4 or 10, plus 4 when masked
    uint32_t buf_size;     // capacity of data (kept by the caller)
    uint32_t rcv_len;      // bytes held in data, starting with the current frame
    uint32_t payload_len;  // payload length of the current frame
    uint8_t *data;         // the current frame starts here
};

inline int ws_opcode(const WS_FRAME *f) { return (int)((f->flags >> 1) & 15); }

// 1: a whole frame is held at data, its payload (unmasked in place) at
// data + header_len; 0: more bytes are needed; -1: the frame is too large
// (the caller drops the connection).
int ws_decode_data(WS_FRAME *frame);

// Writes the header of a final frame of opcode `opcode` ending right before
// `payload` (masking the payload in place with a random key when `mask` is
// set) and returns the header length; the frame starts at payload - result.
// The caller reserves WS_MAX_HEADER bytes before the payload. -1 when no
// random key could be drawn.
int ws_encode_data(uint8_t *payload, uint32_t len, int opcode, int mask);
