/*
 * Decodes and encodes WebSocket frames in place. ws_decode_data reads the header at f->data and
 * returns 0 until rcv_len covers both header and payload, then unmasks the payload where it lies.
 * ws_encode_data masks the payload in place and copies the header into the headroom just before
 * it.
 */
#include "ws_frame.h"

#include <openssl/rand.h>

#include "sys_bytes.h"
#include "sys_log.h"

int ws_decode_data(WS_FRAME *f)
{
    if (f == nullptr || f->data == nullptr || f->rcv_len < 2) {
        return 0;
    }
    const uint8_t *p = f->data;
    bool masked = (p[1] & 0x80) != 0;
    uint32_t key_len = masked ? 4 : 0;
    uint32_t len7 = p[1] & 0x7F;
    // Example: a first byte of 0x81 (FIN, text) gives flags 1 | (1 << 1) = 3, and ws_opcode reads
    // 1 back.
    f->flags = (p[0] & 0x80) ? 1u : 0u;
    f->flags |= (uint32_t)(p[0] & 0x0F) << 1;

    // The header is as long as the MASK bit says: an unmasked 2-byte pong
    // or close frame is whole as soon as its two bytes are here.
    uint64_t length;
    uint32_t len_bytes;
    if (len7 < 126) {
        len_bytes = 0;
        length = len7;
    } else if (len7 == 126) {
        len_bytes = 2;
        if (f->rcv_len < 2 + len_bytes) {
            return 0;
        }
        length = get_u16_be(p + 2);
    } else {
        len_bytes = 8;
        if (f->rcv_len < 2 + len_bytes) {
            return 0;
        }
        length = get_u64_be(p + 2);
    }
    // A 7-bit length is at most 125, so only the extended forms can reach the limit; the logged
    // size is clamped to fit an int.
    if (len_bytes != 0 && length >= WS_MAX_PAYLOAD) {
        log_print(VLOG_ERROR, "%s, Message received (%d) was bigger than %d\r\n", "ws_decode_data",
                  length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, WS_MAX_PAYLOAD);
        return -1;
    }
    uint32_t header_len = 2 + len_bytes + key_len;
    if (f->rcv_len < header_len) {
        return 0;
    }
    f->header_len = header_len;
    f->payload_len = (uint32_t)length;
    if (masked) {
        for (int i = 0; i < 4; i++) {
            f->mask[i] = p[2 + len_bytes + i];
        }
    }
    // The mask is stored before this check, but the payload is unmasked only once every byte is
    // held. A second call on the same frame would XOR it back, so the caller moves past the frame
    // after a 1.
    if ((uint64_t)f->rcv_len < (uint64_t)header_len + length) {
        return 0;
    }
    if (masked) {
        uint8_t *payload = f->data + header_len;
        for (uint32_t i = 0; i < f->payload_len; i++) {
            payload[i] ^= f->mask[i & 3];
        }
    }
    return 1;
}

int ws_encode_data(uint8_t *payload, uint32_t len, int opcode, int mask)
{
    uint8_t key[4] = {0, 0, 0, 0};
    if (mask) {
        if (RAND_bytes(key, sizeof(key)) != 1) {
            log_print(VLOG_ERROR, "%s, RAND_bytes failed\r\n", "ws_encode_data");
            return -1;
        }
        for (uint32_t i = 0; i < len; i++) {
            payload[i] ^= key[i & 3];
        }
    }
    uint8_t head[WS_MAX_HEADER];
    int n = 0;
    head[n++] = (uint8_t)(0x80 | (opcode & 0x0F));
    uint8_t mbit = mask ? 0x80 : 0x00;
    if (len <= 125) {
        head[n++] = (uint8_t)(mbit | len);
    } else if (len <= 65535) {
        head[n++] = (uint8_t)(mbit | 126);
        // Example: len 300 takes this form, giving n = 4, or 8 with a key; the 127 form writes a
        // zero high word because len has only 32 bits.
        n += put_u16_be(head + n, (uint16_t)len);
    } else {
        head[n++] = (uint8_t)(mbit | 127);
        n += put_u32_be(head + n, 0);
        n += put_u32_be(head + n, len);
    }
    if (mask) {
        for (int i = 0; i < 4; i++) {
            head[n++] = key[i];
        }
    }
    uint8_t *start = payload - n;
    for (int i = 0; i < n; i++) {
        start[i] = head[i];
    }
    return n;
}
