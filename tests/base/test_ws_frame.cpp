// WebSocket frames against the examples of RFC 6455 section 5.7, the size
// limits, partial buffers and an encode/decode round trip.
#include "ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes the first `held` bytes of `wire` (copied, since decoding unmasks in place).
int decode_prefix(const Bytes &wire, size_t held, WS_FRAME *f, Bytes *buf)
{
    *buf = Bytes(wire.begin(), wire.begin() + (long)held);
    // The frame starts zeroed so fields not set here are zero, and buf_size equals rcv_len, so the
    // decoder never has room past the bytes it was given.
    memset(f, 0, sizeof(*f));
    f->data = buf->data();
    f->buf_size = (uint32_t)buf->size();
    f->rcv_len = (uint32_t)held;
    // As the tests read it, the result is 0 while the frame is incomplete, 1 once it is whole, and
    // -1 when it is refused.
    return ws_decode_data(f);
}

// One frame on the wire and the fields expected from it; header_len counts the 4-byte mask key, so
// masked frames expect 6 where unmasked ones expect 2.
struct DecodeCase {
    const char *name;
    Bytes wire;
    int opcode;
    bool fin;
    uint32_t header_len;
    std::string payload;  // empty: payload_len checked only
    uint32_t payload_len;
};

TEST(WsFrame, DecodesRfcExamplesOnlyWhenWhole)
{
    Bytes ping = {0x89, 0x05, 'H', 'e', 'l', 'l', 'o'};
    // The length byte 0x7E is followed by a 16-bit length, here 0x0100 = 256, giving a 4-byte
    // header before the 256 filler bytes added next.
    Bytes big = {0x82, 0x7E, 0x01, 0x00};
    big.resize(4 + 256, 0xAB);
    // The length byte 0x7F is followed by a 64-bit big-endian length, here 0x10000 = 65536, giving
    // a 10-byte header.
    Bytes huge = {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0};
    huge.resize(10 + 65536, 0xCD);
    std::vector<DecodeCase> cases = {
        {"unmasked text", {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, WS_OP_TEXT, true, 2, "Hello", 5},
        {"masked text",
         {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
         WS_OP_TEXT, true, 6, "Hello", 5},
        {"fragment start", {0x01, 0x03, 0x48, 0x65, 0x6c}, WS_OP_TEXT, false, 2, "Hel", 3},
        {"ping", ping, WS_OP_PING, true, 2, "Hello", 5},
        {"unmasked pong, empty", {0x8A, 0x00}, WS_OP_PONG, true, 2, "", 0},
        {"unmasked close, empty", {0x88, 0x00}, WS_OP_CLOSE, true, 2, "", 0},
        {"16-bit length", big, WS_OP_BINARY, true, 4, "", 256},
        {"64-bit length", huge, WS_OP_BINARY, true, 10, "", 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WS_FRAME f;
        Bytes buf;
        // Every cut inside the header and the first payload bytes, and the
        // last byte missing.
        std::vector<size_t> cuts = {c.wire.size() - 1};
        // For the empty pong {0x8A, 0x00} the cuts are {1, 0}; for longer frames every prefix of
        // up to 15 bytes is tried.
        for (size_t held = 0; held < 16 && held + 1 < c.wire.size(); held++) {
            cuts.push_back(held);
        }
        for (size_t held : cuts) {
            // Each prefix must return 0 (wait for more), never a frame and never a refusal.
            ASSERT_EQ(decode_prefix(c.wire, held, &f, &buf), 0) << "held " << held;
        }
        ASSERT_EQ(decode_prefix(c.wire, c.wire.size(), &f, &buf), 1);
        EXPECT_EQ(ws_opcode(&f), c.opcode);
        // Bit 0 of flags holds FIN.
        EXPECT_EQ((f.flags & 1) != 0, c.fin);
        EXPECT_EQ(f.header_len, c.header_len);
        EXPECT_EQ(f.payload_len, c.payload_len);
        if (!c.payload.empty()) {
            // The payload is read back from the copy after the header, where a masked frame has
            // already been unmasked.
            EXPECT_EQ(std::string((const char *)buf.data() + f.header_len, f.payload_len), c.payload);
        }
    }
}

TEST(WsFrame, RefusesPayloadsOfOneMegabyteOrMore)
{
    struct {
        Bytes head;
        int result;
    } cases[] = {
        // 1048576 in 64 bits: refused as soon as the length is readable.
        {{0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0x00, 0x00}, -1},
        // 2^63 would wrap a 32-bit field: refused whole.
        {{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, -1},
        // 1048575: accepted, waits for the payload.
        {{0x82, 0x7F, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0xFF}, 0},
    };
    for (const auto &c : cases) {
        WS_FRAME f;
        Bytes buf;
        // Only the header is given: 0x100000 bytes and above is refused at once, while 0x0FFFFF
        // returns 0 because its payload has not arrived.
        EXPECT_EQ(decode_prefix(c.head, c.head.size(), &f, &buf), c.result);
    }
}

// ws_encode_data writes the header backwards into the room before the payload and returns its
// length: 2 up to 125 bytes, 4 up to 65535, 10 above, plus 4 for a mask key (300 masked: 4 + 4 =
// 8).
TEST(WsFrame, EncodesHeadersOfEachLengthAndRoundTripsMasked)
{
    struct {
        uint32_t len;
        int mask;
        int header_len;
    } cases[] = {{0, 0, 2}, {125, 0, 2}, {126, 0, 4}, {65535, 0, 4}, {65536, 0, 10},
                 {70000, 0, 10}, {5, 1, 6}, {300, 1, 8}, {70000, 1, 14}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes payload(c.len);
        for (uint32_t i = 0; i < c.len; i++) {
            payload[i] = (uint8_t)(i * 7 + 3);
        }
        Bytes buf(WS_MAX_HEADER + c.len);
        std::copy(payload.begin(), payload.end(), buf.begin() + WS_MAX_HEADER);
        int n = ws_encode_data(buf.data() + WS_MAX_HEADER, c.len, WS_OP_BINARY, c.mask);
        ASSERT_EQ(n, c.header_len);
        // The frame begins n bytes before the payload.
        Bytes wire(buf.begin() + WS_MAX_HEADER - n, buf.end());
        // 0x82 is FIN with opcode 2 (binary).
        EXPECT_EQ(wire[0], 0x82);
        EXPECT_EQ((wire[1] & 0x80) != 0, c.mask != 0);
        WS_FRAME f;
        Bytes back;
        ASSERT_EQ(decode_prefix(wire, wire.size(), &f, &back), 1);
        EXPECT_EQ(f.payload_len, c.len);
        // A masked frame's payload was masked in buf; decoding a copy unmasks it, so equality with
        // the original proves the round trip.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back.begin() + f.header_len));
    }
    // The RFC's 64-bit form for 70000 bytes, unmasked.
    Bytes buf(WS_MAX_HEADER + 70000);
    ASSERT_EQ(ws_encode_data(buf.data() + WS_MAX_HEADER, 70000, WS_OP_BINARY, 0), 10);
    // The slice 4..14 assumes WS_MAX_HEADER is 14, so the 10-byte header ends where the payload
    // begins; 70000 is 0x011170.
    Bytes head(buf.begin() + 4, buf.begin() + 14);
    EXPECT_EQ(head, (Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
}

}  // namespace
