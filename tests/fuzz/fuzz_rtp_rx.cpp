// Every depacketizer over one stream of peer packets: the first byte picks
// the payload format (and the H.265 DONL and AAC widths), the rest is split
// into packets by 16-bit lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp_rx.h"

namespace {

// Reads every 97th byte, so each handed-on frame is touched without summing every byte of a large
// frame.
void sink(uint8_t *data, int len, uint32_t, uint16_t, void *)
{
    volatile uint8_t x = 0;
    for (int i = 0; i < len; i += 97) {
        x ^= data[i];
    }
    (void)x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Byte 0 picks one of six depacketizers, and byte 1 becomes a setting whose meaning depends on
    // that choice.
    int kind = data[0] % 6;
    int extra = data[1];
    data += 2;
    size -= 2;
    rtp_rx_ctx ctx;
    using Init = int (*)(rtp_rx_ctx *, rtp_rx_cb, void *);
    using Rx = int (*)(rtp_rx_ctx *, uint8_t *, int);
    static const struct {
        Init init;
        Rx rx;
    } kinds[6] = {{h264_rx_init, h264_rtp_rx}, {h265_rx_init, h265_rtp_rx}, {video_rx_init, mjpeg_rtp_rx},
                  {video_rx_init, mpeg4_rtp_rx}, {aac_rx_init, aac_rtp_rx}, {pcm_rx_init, pcm_rtp_rx}};
    // When the chosen init returns zero, no packet is fed.
    if (!kinds[kind].init(&ctx, sink, nullptr)) {
        return 0;
    }
    if (kind == 1) {
        ctx.donl = extra & 1;
    } else if (kind == 2) {
        // The size scales with the byte: 255 gives 4080 by 8 times 255, that is 2040.
        ctx.width = extra * 16;
        ctx.height = extra * 8;
    } else if (kind == 3) {
        uint8_t config[8] = {0, 0, 1, 0xB0, 1, 2, 3, 4};
        // Passes 0 to 8 bytes of the fixed config, so empty and partial configs are reached.
        mpeg4_rx_set_config(&ctx, config, extra % 9);
    } else if (kind == 4) {
        // Each length takes a different shift of the byte, reduced to 0 to 33: byte 200 gives 30,
        // 16 and 25.
        aac_rx_set_lengths(&ctx, extra % 34, (extra >> 2) % 34, (extra >> 3) % 34);
    }
    std::vector<uint8_t> packet;
    while (size >= 2) {
        // Each packet is preceded by a big-endian 16-bit length. A length past the remaining data
        // is clipped, so the last packet takes whatever is left, and zero-length packets are fed
        // too.
        size_t n = ((size_t)data[0] << 8) | data[1];
        data += 2;
        size -= 2;
        if (n > size) {
            n = size;
        }
        // The copy gives the depacketizer an allocation of exactly n bytes, so a read past the
        // packet is caught.
        packet.assign(data, data + n);
        kinds[kind].rx(&ctx, packet.data(), (int)packet.size());
        data += n;
        size -= n;
    }
    pcm_rx_deinit(&ctx);
    return 0;
}
