/*
 * Depacketizes RTP for one track: each *_rtp_rx entry checks the RTP header with rtp_data_rx,
 * which records marker, loss, payload type and sequence in ctx->state and points ctx->payload into
 * the packet, then hands that payload to a format-specific *_data_rx. Those functions collect
 * bytes in ctx->data, which starts RTP_RX_HEADROOM bytes into ctx->buf, with ctx->fill as the
 * write position, and pass each finished frame to the callback through deliver, usually at the RTP
 * marker. H.264 and H.265 share the aggregation, append and loss helpers through a NalFormat
 * record. MJPEG writes rebuilt JFIF headers in front of the scan data. An init call must come
 * before any packet, and AAC also needs aac_rx_set_lengths first.
 */
#include "rtp_rx.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bit_reader.h"
#include "jpeg_tables.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_text.h"

namespace {

// Annex B start code written in front of every NAL unit in a frame and in every parameter-set
// slot.
const uint8_t k_start_code[4] = {0, 0, 0, 1};

// Bits of ctx->state: marker (bit 0) is set again for every packet, and loss (bit 1) is set on a
// sequence gap and stays set until a depacketizer resynchronises.
constexpr uint32_t k_marker = 0x1;
constexpr uint32_t k_loss = 0x2;
// State bit 10: a change of sender was logged for this track already.
constexpr uint32_t k_sender_told = 0x400;

// block is the whole allocation, of which the first RTP_RX_HEADROOM bytes stay unused ahead of
// data. For example, 8192 gives a capacity of 8160. The context is zeroed before malloc, so a
// failed allocation still leaves it in a state rx_deinit accepts.
int rx_init(rtp_rx_ctx *ctx, uint32_t block, rtp_rx_cb cb, void *user)
{
    if (ctx == nullptr) {
        return 0;
    }
    // Zeroing empties every parameter-set slot and leaves ssrc, payload type and last sequence at
    // 0, which rtp_data_rx treats as nothing seen yet.
    memset(ctx, 0, sizeof(*ctx));
    ctx->buf = static_cast<uint8_t *>(malloc(block));
    if (ctx->buf == nullptr) {
        return 0;
    }
    ctx->data = ctx->buf + RTP_RX_HEADROOM;
    ctx->capacity = block - RTP_RX_HEADROOM;
    ctx->cb = cb;
    ctx->user = user;
    return 1;
}

void rx_deinit(rtp_rx_ctx *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    free(ctx->buf);
    // buf becomes null again, so the entry functions refuse packets and a second deinit frees only
    // a null pointer.
    memset(ctx, 0, sizeof(*ctx));
}

// Every frame carries the timestamp and sequence of the packet that completed it. Empty frames are
// never passed on, and nothing is passed on without a callback.
void deliver(rtp_rx_ctx *ctx, uint8_t *data, uint32_t len)
{
    if (ctx->cb != nullptr && len > 0) {
        ctx->cb(data, (int)len, ctx->ts, rtp_rx_seq(ctx), ctx->user);
    }
}

void deliver_fill(rtp_rx_ctx *ctx)
{
    deliver(ctx, ctx->data, ctx->fill);
    // fill is reset even when deliver sent nothing, so the next frame always starts at data[0].
    ctx->fill = 0;
}

void clear_loss(rtp_rx_ctx *ctx)
{
    ctx->state &= ~k_loss;
}

// Only the first set of each kind is kept, and only for 1..252 bytes. len counts the start code,
// so a 20-byte SPS gives len 24.
void save_slot(RTP_PS_SLOT *slot, const uint8_t *nal, int len)
{
    if (slot->len != 0 || len <= 0 || len > 252) {
        return;
    }
    memcpy(slot->bytes, k_start_code, 4);
    memcpy(slot->bytes + 4, nal, (size_t)len);
    slot->len = len + 4;
}

void h264_save_parameter_set(rtp_rx_ctx *ctx, const uint8_t *nal, int len)
{
    // Once both slots are full, the NAL type is not examined. The H.264 type is the low five bits,
    // where 7 means SPS and 8 means PPS.
    if (len <= 0 || (ctx->sps.len != 0 && ctx->pps.len != 0)) {
        return;
    }
    int type = nal[0] & 0x1F;
    if (type == 7) {
        save_slot(&ctx->sps, nal, len);
    } else if (type == 8) {
        save_slot(&ctx->pps, nal, len);
    }
}

void h265_save_parameter_set(rtp_rx_ctx *ctx, const uint8_t *nal, int len)
{
    if (len <= 0 || (ctx->vps.len != 0 && ctx->sps.len != 0 && ctx->pps.len != 0)) {
        return;
    }
    // The H.265 type is bits 1..6 of the first header byte, so a first byte of 0x40 gives type 32
    // (VPS). 33 is SPS and 34 is PPS.
    int type = (nal[0] >> 1) & 0x3F;
    if (type == 32) {
        save_slot(&ctx->vps, nal, len);
    } else if (type == 33) {
        save_slot(&ctx->sps, nal, len);
    } else if (type == 34) {
        save_slot(&ctx->pps, nal, len);
    }
}

// The H.264 and H.265 payload formats differ in their header sizes and NAL
// type fields; reassembly is the same.
struct NalFormat {
    // Function names used only as the prefix of log messages.
    const char *data_fn;
    const char *agg_fn;
    void (*save)(rtp_rx_ctx *, const uint8_t *, int);
    bool (*is_slice)(const uint8_t *nal, int len);
};

// Types 1..5 are coded slices. An empty unit reads as type 0 and is not a slice.
bool h264_is_slice(const uint8_t *nal, int len)
{
    int type = len > 0 ? (nal[0] & 0x1F) : 0;
    return type >= 1 && type <= 5;
}

bool h265_is_slice(const uint8_t *nal, int len)
{
    // Types 0..31 are the H.265 slice (VCL) types.
    return len > 0 && ((nal[0] >> 1) & 0x3F) <= 31;
}

const NalFormat k_h264 = {"h264_data_rx", "h264_handle_aggregated_packet", h264_save_parameter_set, h264_is_slice};
const NalFormat k_h265 = {"h265_data_rx", "h265_handle_aggregated_packet", h265_save_parameter_set, h265_is_slice};

// Aggregation packet from off: 16-bit sizes and units, with skip extra bytes
// (the DOND of H.265) after each unit while a byte remains. A packet holding
// slices joins the access unit and is delivered at the marker; one holding
// only parameter sets and SEI is delivered at once.
int handle_aggregated(rtp_rx_ctx *ctx, const NalFormat &f, const uint8_t *p, int len, int off, int skip)
{
    bool slice = false;
    // Fewer than three remaining bytes cannot hold a size field and a byte of unit, so they are
    // ignored.
    while (len - off > 2) {
        int size = get_u16_be(p + off);
        off += 2;
        // Units appended before a bad size stay in fill.
        if (size > len - off) {
            log_print(VLOG_ERROR, "%s, nal size exceeds length: %d %d\n", f.agg_fn, size, len - off);
            return 0;
        }
        if (size > 0) {
            f.save(ctx, p + off, size);
            // The start code is counted too, and >= keeps at least one byte free. The partial
            // access unit is thrown away only when this packet carries the marker.
            if ((uint64_t)ctx->fill + (uint32_t)size + 4 >= ctx->capacity) {
                if (rtp_rx_marker(ctx)) {
                    ctx->fill = 0;
                }
                log_print(VLOG_ERROR, "%s, packet too big %d!!!", f.agg_fn, (int)(ctx->fill + size + 4));
                return 0;
            }
            memcpy(ctx->data + ctx->fill, k_start_code, 4);
            memcpy(ctx->data + ctx->fill + 4, p + off, (size_t)size);
            ctx->fill += (uint32_t)size + 4;
            slice = slice || f.is_slice(p + off, size);
        }
        off += size;
        // The extra bytes are skipped only while data follows, so the last unit never moves off
        // past len.
        if (skip > 0 && off < len) {
            off += skip;
        }
    }
    // An aggregation packet never continues a fragment, so any open fragment is abandoned.
    ctx->frag_open = 0;
    // For example, a STAP-A holding only an SPS and a PPS becomes a frame of its own at once,
    // while one with a slice waits for the marker.
    if (!slice || rtp_rx_marker(ctx)) {
        deliver_fill(ctx);
    }
    return 1;
}

// A NAL unit or a fragment of one: src/n are the bytes to copy, starts adds
// a start code in front, ends closes the unit.
int append_nal_piece(rtp_rx_ctx *ctx, const NalFormat &f, const uint8_t *src, int n, bool starts, bool ends,
                     bool fragment)
{
    // Only units that arrive whole are offered as parameter sets. A fragmented SPS is never saved.
    if (starts && ends) {
        f.save(ctx, src, n);
    }
    // The sum is taken in 64 bits so a large fill cannot wrap. Four bytes are counted even for a
    // continuation, which has no start code.
    uint64_t need = (uint64_t)ctx->fill + (uint32_t)n + 4;
    if (need >= ctx->capacity) {
        if (rtp_rx_marker(ctx)) {
            ctx->fill = 0;
        }
        // With frag_open cleared, nal_may_take refuses the remaining continuations of this unit
        // until a new start arrives.
        ctx->frag_open = 0;
        log_print(VLOG_ERROR, "%s, fragment packet too big %d!!!", f.data_fn, (int)need);
        return 0;
    }
    if (starts) {
        memcpy(ctx->data + ctx->fill, k_start_code, 4);
        ctx->fill += 4;
    }
    memcpy(ctx->data + ctx->fill, src, (size_t)n);
    ctx->fill += (uint32_t)n;
    // frag_open stays set only while a fragmented unit has begun and not yet ended.
    ctx->frag_open = fragment && !ends;
    // Units that do not end the access unit accumulate in fill. Delivery happens only when a unit
    // ends in a packet that carries the marker.
    if (ends && rtp_rx_marker(ctx)) {
        deliver_fill(ctx);
    }
    return 1;
}

// Loss and continuation rules shared by both formats: after a gap only a
// packet that starts a NAL unit resynchronises; a continuation fragment
// needs an open start.
bool nal_may_take(rtp_rx_ctx *ctx, bool starts)
{
    // The callers have already emptied fill and closed any fragment on loss. Here loss is cleared
    // only by a packet that starts a unit.
    if (rtp_rx_loss(ctx)) {
        if (!starts) {
            return false;
        }
        clear_loss(ctx);
    }
    // Whole NAL units always pass starts as true, so after loss handling they are always taken.
    return starts || ctx->frag_open;
}

// Base tables that mjpeg_make_tables scales by Q. This one fills the first 64 output bytes (DQT
// table 0) and k_chroma_q fills the next 64.
const uint8_t k_luma_q[64] = {
    16, 11, 12, 14, 12, 10,  16,  14,  13,  14,  18,  17,  16,  19,  24,  40,  26,  24,  22,  22, 24, 49,
    35, 37, 29, 40, 58, 51,  61,  60,  57,  51,  56,  55,  64,  72,  92,  78,  64,  68,  87,  69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};
const uint8_t k_chroma_q[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// The length field counts itself and the body, not the marker. A 14-byte body gets length 16, and
// 18 bytes are written and returned.
int put_segment(uint8_t *p, uint8_t marker, const uint8_t *body, int len)
{
    p[0] = 0xFF;
    p[1] = marker;
    put_u16_be(p + 2, (uint16_t)(len + 2));
    memcpy(p + 4, body, (size_t)len);
    return 4 + len;
}

}  // namespace

// Audio tracks get an RTP_RX_AUDIO_BLOCK allocation and video tracks get RTP_RX_VIDEO_BLOCK.
int aac_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user)
{
    return rx_init(ctx, RTP_RX_AUDIO_BLOCK, cb, user);
}
int h264_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user)
{
    return rx_init(ctx, RTP_RX_VIDEO_BLOCK, cb, user);
}
int h265_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user)
{
    return rx_init(ctx, RTP_RX_VIDEO_BLOCK, cb, user);
}
int video_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user)
{
    return rx_init(ctx, RTP_RX_VIDEO_BLOCK, cb, user);
}
int pcm_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user)
{
    return rx_init(ctx, RTP_RX_AUDIO_BLOCK, cb, user);
}
void aac_rx_deinit(rtp_rx_ctx *ctx)
{
    rx_deinit(ctx);
}
void h264_rx_deinit(rtp_rx_ctx *ctx)
{
    rx_deinit(ctx);
}
void h265_rx_deinit(rtp_rx_ctx *ctx)
{
    rx_deinit(ctx);
}
void video_rx_deinit(rtp_rx_ctx *ctx)
{
    rx_deinit(ctx);
}
void pcm_rx_deinit(rtp_rx_ctx *ctx)
{
    rx_deinit(ctx);
}

int aac_rx_set_lengths(rtp_rx_ctx *ctx, int size_length, int index_length, int index_delta_length)
{
    // A refused call leaves the stored widths unchanged. After init they are all 0, and
    // aac_data_rx refuses every packet while the size width is 0.
    if (size_length < 1 || size_length > 32 || index_length < 0 || index_length > 32 || index_delta_length < 0 ||
        index_delta_length > 32) {
        log_print(VLOG_ERROR, "%s, AU header lengths refused: %d %d %d\r\n", "aac_rx_set_lengths", size_length,
                  index_length, index_delta_length);
        return 0;
    }
    ctx->size_length = size_length;
    ctx->index_length = index_length;
    ctx->index_delta_length = index_delta_length;
    return 1;
}

int mpeg4_rx_set_config(rtp_rx_ctx *ctx, const uint8_t *config, int len)
{
    // The configuration sits at the start of data, and mpeg4_data_rx appends each frame after it,
    // so it is copied once and not per frame. It may take at most half the capacity, and len 0
    // clears it.
    if (ctx->buf == nullptr || len < 0 || (uint32_t)len >= ctx->capacity / 2) {
        return 0;
    }
    if (len > 0) {
        memcpy(ctx->data, config, (size_t)len);
    }
    ctx->config_len = len;
    return 1;
}

int rtp_is_rtcp(const uint8_t *p, int len)
{
    // In RTP this byte is the marker bit plus the payload type. The RTCP packet types correspond
    // to a set marker with payload types 64-67 or 72-82.
    return len >= 2 && ((p[1] >= 192 && p[1] <= 195) || (p[1] >= 200 && p[1] <= 210));
}

int rtp_data_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len)
{
    // The fixed RTP header is 12 bytes, and the top two bits must give version 2.
    if (ctx == nullptr || packet == nullptr || len < 12) {
        return 0;
    }
    uint8_t b0 = packet[0];
    if ((b0 >> 6) != 2) {
        return 0;
    }
    // The low four bits count 4-byte CSRC entries. For example, b0 0x82 puts the payload past the
    // header plus two CSRCs, at offset 20.
    int off = 12 + 4 * (b0 & 0x0F);
    if (off > len) {
        return 0;
    }
    // The header extension is a 4-byte header whose bytes 2-3 give the number of 32-bit words that
    // follow it.
    if (b0 & 0x10) {
        if (len - off < 4) {
            return 0;
        }
        int words = get_u16_be(packet + off + 2);
        if (len - off - 4 < 4 * words) {
            return 0;
        }
        off += 4 + 4 * words;
    }
    int end = len;
    if (b0 & 0x20) {
        if (end - off < 1) {
            return 0;
        }
        // The last byte counts the padding bytes, itself included. A count larger than what
        // follows the headers refuses the packet.
        int pad = packet[len - 1];
        if (pad > end - off) {
            return 0;
        }
        end -= pad;
    }
    uint32_t pt = packet[1] & 0x7F;
    // A stored payload type of 0 counts as not locked, so the first packet's type is recorded and
    // later packets must match it. A stream of type 0 never locks and accepts any type.
    uint32_t locked = (uint32_t)rtp_rx_pt(ctx);
    if (locked != 0 && pt != locked) {
        return 0;
    }
    uint32_t ssrc = get_u32_be(packet + 8);
    bool new_sender = ctx->ssrc != 0 && ctx->ssrc != ssrc;
    // Only the marker and the sequence are cleared. A pending loss bit, the payload type and the
    // sender-told bit carry over into this packet's state.
    uint32_t state = ctx->state & ~(k_marker | (0xFFFFu << 16));
    if (new_sender && !(state & k_sender_told)) {
        // Told once: a sender that restarts its stream, or two that take
        // turns, would otherwise fill the log with every packet.
        state |= k_sender_told;
        log_print(VLOG_WARN, "%s, prev ssrc[%u], cur ssrc[%u]!!!\r\n", "rtp_data_rx", ctx->ssrc, ssrc);
    }
    ctx->ssrc = ssrc;
    uint16_t seq = get_u16_be(packet + 2);
    uint16_t last = rtp_rx_seq(ctx);
    // A previous sequence of 0 skips the check, so the first packet never counts as a gap. The
    // 16-bit addition makes 65535 followed by 0 continuous.
    if (last != 0 && seq != (uint16_t)(last + 1)) {
        // Another sender's numbers do not follow the last one's: that is
        // no loss to report, though what was being put together is lost.
        state |= k_loss;
        if (!new_sender) {
            log_print(VLOG_WARN, "%s, prev seq[%u], cur seq[%u]!!!\r\n", "rtp_data_rx", last, seq);
        }
    }
    if (locked == 0) {
        // Bits 2-9 receive the payload type only while unlocked, which in practice means the first
        // accepted packet.
        state = (state & ~(0xFFu << 2)) | (pt << 2);
    }
    state |= (uint32_t)seq << 16;
    if (packet[1] & 0x80) {
        state |= k_marker;
    }
    ctx->state = state;
    // payload points into the caller's packet, so it stays valid only as long as that buffer does.
    ctx->ts = get_u32_be(packet + 4);
    ctx->payload = packet + off;
    ctx->payload_len = (uint32_t)(end - off);
    return 1;
}

int h264_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len)
{
    if (len < 1) {
        return 0;
    }
    // A gap discards the partial access unit and any open fragment before this packet is examined.
    if (rtp_rx_loss(ctx)) {
        ctx->fill = 0;
        ctx->frag_open = 0;
    }
    int type = p[0] & 0x1F;
    // Type 24 is STAP-A: after its one-byte header, each unit follows its 16-bit size.
    if (type == 24) {
        return handle_aggregated(ctx, k_h264, p, len, 1, 0);
    }
    if (type >= 25 && type <= 27) {
        // STAP-B and MTAP carry decoding-order numbers this receiver does
        // not reorder by: dropped.
        return 0;
    }
    // Types 28 and 29 carry an FU header in the second byte: bit 7 starts the unit and bit 6 ends
    // it.
    if (type == 28 || type == 29) {
        if (len < 2) {
            return 0;
        }
        uint8_t fu = p[1];
        bool starts = (fu & 0x80) != 0;
        bool ends = (fu & 0x40) != 0;
        if (!nal_may_take(ctx, starts)) {
            return 0;
        }
        if (starts) {
            // The NAL header is rebuilt over the FU header: F and NRI come from the indicator and
            // the type from the FU header. For example, indicator 0x7C with FU header 0x85 gives
            // 0x65.
            p[1] = (uint8_t)((p[0] & 0xE0) | (fu & 0x1F));
            return append_nal_piece(ctx, k_h264, p + 1, len - 1, true, ends, true);
        }
        // A continuation copies only the fragment data after the indicator and the FU header.
        return append_nal_piece(ctx, k_h264, p + 2, len - 2, false, ends, true);
    }
    if (!nal_may_take(ctx, true)) {
        return 0;
    }
    // Every other type is taken as a single whole NAL unit.
    return append_nal_piece(ctx, k_h264, p, len, true, true, false);
}

int h265_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len)
{
    // The H.265 payload header is two bytes.
    if (len < 2) {
        return 0;
    }
    if (rtp_rx_loss(ctx)) {
        ctx->fill = 0;
        ctx->frag_open = 0;
    }
    int type = (p[0] >> 1) & 0x3F;
    if (type == 48) {
        int off = 2;
        // With DONL, a 2-byte decoding-order number follows the payload header before the first
        // size. The one-byte DOND after each later unit is skipped.
        if (ctx->donl) {
            if (len < 4) {
                return 0;
            }
            off += 2;
        }
        return handle_aggregated(ctx, k_h265, p, len, off, ctx->donl ? 1 : 0);
    }
    if (type == 49) {
        if (len < 3) {
            return 0;
        }
        // The FU header is the third byte. The fragment data starts after the payload header, the
        // FU header and, when present, the DONL.
        uint8_t fu = p[2];
        bool starts = (fu & 0x80) != 0;
        bool ends = (fu & 0x40) != 0;
        int skip = ctx->donl ? 5 : 3;
        if (len < skip) {
            return 0;
        }
        if (!nal_may_take(ctx, starts)) {
            return 0;
        }
        if (!starts) {
            return append_nal_piece(ctx, k_h265, p + skip, len - skip, false, ends, true);
        }
        // The two-byte NAL header is rebuilt from the F bit and top LayerId bit of the payload
        // header (0x81) plus the FU type, with the second byte unchanged. For example, 0x62 with
        // an FU header of 0x93 gives 0x26.
        uint8_t h0 = (uint8_t)((p[0] & 0x81) | ((fu & 0x3F) << 1));
        uint8_t h1 = p[1];
        int at = ctx->donl ? 3 : 1;
        // The header is written directly in front of the fragment data (at p[1] without DONL, or
        // p[3] with it), so p + at is the whole unit.
        p[at] = h0;
        p[at + 1] = h1;
        return append_nal_piece(ctx, k_h265, p + at, len - at, true, ends, true);
    }
    if (!nal_may_take(ctx, true)) {
        return 0;
    }
    return append_nal_piece(ctx, k_h265, p, len, true, true, false);
}

void mjpeg_make_tables(int q, uint8_t tables[128])
{
    // Q is clamped to 1..99. Q 50 gives scale 100, which leaves the base tables as they are. Q 80
    // gives scale 40, turning a 16 into (640 + 50) / 100 = 6.
    int factor = q < 1 ? 1 : (q > 99 ? 99 : q);
    int scale = factor < 50 ? 5000 / factor : 200 - 2 * factor;
    for (int i = 0; i < 64; i++) {
        int lq = (scale * k_luma_q[i] + 50) / 100;
        int cq = (scale * k_chroma_q[i] + 50) / 100;
        // Every rounded entry is clamped to 1..255 so it fits a byte and is never 0.
        tables[i] = (uint8_t)(lq < 1 ? 1 : (lq > 255 ? 255 : lq));
        tables[64 + i] = (uint8_t)(cq < 1 ? 1 : (cq > 255 ? 255 : cq));
    }
}

int mjpeg_make_headers(uint8_t *buf, int type, int width, int height, const uint8_t *tables, int table_len,
                       int restart_interval)
{
    static const uint8_t k_app0[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    uint8_t *p = buf;
    *p++ = 0xFF;
    *p++ = 0xD8;
    // Segments follow in this order: SOI, APP0 JFIF, an optional DRI when the interval is nonzero,
    // the DQT tables, SOF0, four DHT segments and SOS.
    p += put_segment(p, 0xE0, k_app0, sizeof(k_app0));
    if (restart_interval != 0) {
        uint8_t dri[2];
        put_u16_be(dri, (uint16_t)restart_interval);
        p += put_segment(p, 0xDD, dri, 2);
    }
    // 128 bytes become two tables with ids 0 and 1. Up to 64 bytes become one table with id 0,
    // which the chrominance components then share.
    int tables_n = table_len > 64 ? 2 : 1;
    int first = table_len > 64 ? table_len / 2 : table_len;
    for (int t = 0; t < tables_n; t++) {
        int len = t == 0 ? first : table_len - first;
        *p++ = 0xFF;
        *p++ = 0xDB;
        // The DQT length counts the 2-byte length field, the id byte and the table.
        p += put_u16_be(p, (uint16_t)(len + 3));
        *p++ = (uint8_t)t;
        memcpy(p, tables + (t == 0 ? 0 : first), (size_t)len);
        p += len;
    }
    uint8_t chroma_table = tables_n == 2 ? 1 : 0;
    // SOF0 body: 8-bit precision, height, width and three components. The first component is
    // sampled 2x2 when the type's low bit is set and 2x1 otherwise, and the other two are 1x1 with
    // quantization table chroma_table.
    uint8_t sof[15] = {8, 0, 0, 0, 0, 3, 1, (uint8_t)((type & 1) ? 0x22 : 0x21), 0, 2, 0x11, chroma_table, 3, 0x11,
                       chroma_table};
    put_u16_be(sof + 1, (uint16_t)height);
    put_u16_be(sof + 3, (uint16_t)width);
    p += put_segment(p, 0xC0, sof, sizeof(sof));
    // Luminance DC, luminance AC, chrominance DC, chrominance AC.
    for (int idx : {0, 2, 1, 3}) {
        p += put_segment(p, 0xC4, jpeg_std_tables[idx].bytes, jpeg_std_tables[idx].len);
    }
    // SOS for three components: component 1 uses Huffman tables 0/0 and the others 1/1, with
    // spectral range 0..63 and no successive approximation.
    static const uint8_t k_sos[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    p += put_segment(p, 0xDA, k_sos, sizeof(k_sos));
    return (int)(p - buf);
}

int mjpeg_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len)
{
    if (len < 8) {
        return 0;
    }
    // Byte 0 is not read. Bytes 1-3 give the 24-bit offset of this fragment's scan data within the
    // picture.
    uint32_t offset = ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    int type = p[4];
    int q = p[5];
    // Sizes come in units of 8 pixels. A 0 falls back to the SDP size and then to 2048.
    int width = p[6] != 0 ? p[6] * 8 : (ctx->width != 0 ? ctx->width : 2048);
    int height = p[7] != 0 ? p[7] * 8 : (ctx->height != 0 ? ctx->height : 2048);
    int hdr = 8;
    int restart = 0;
    // Types 64 and above carry a 4-byte restart header whose first two bytes give the restart
    // interval.
    if (type >= 64) {
        if (len < 12) {
            return 0;
        }
        restart = get_u16_be(p + 8);
        hdr = 12;
    }
    if (offset == 0) {
        const uint8_t *tables = nullptr;
        int table_len = 0;
        uint8_t made[128];
        // For Q of 128 and above, tables may come in-band after a 4-byte header with a zero first
        // byte and a 16-bit length at bytes 2-3. With no tables taken, they are computed from Q,
        // which is clamped to 99.
        if (q >= 128) {
            if (len - hdr < 4) {
                return 0;
            }
            if (p[hdr] == 0) {
                int qlen = get_u16_be(p + hdr + 2);
                hdr += 4;
                if (len - hdr < qlen) {
                    return 0;
                }
                if (qlen != 0) {
                    // Only whole 8-bit tables make a valid DQT.
                    if (qlen != 64 && qlen != 128) {
                        ctx->jpeg_open = 0;
                        return 0;
                    }
                    tables = p + hdr;
                    table_len = qlen;
                    hdr += qlen;
                }
            }
        }
        if (tables == nullptr) {
            mjpeg_make_tables(q, made);
            tables = made;
            table_len = 128;
        }
        // The rebuilt headers open the picture at the start of data. jpeg_offset counts only scan
        // bytes, so it must equal the next fragment's offset.
        ctx->fill = (uint32_t)mjpeg_make_headers(ctx->data, type, width, height, tables, table_len, restart);
        ctx->jpeg_offset = 0;
        ctx->jpeg_open = 1;
    } else if (!ctx->jpeg_open || offset != ctx->jpeg_offset) {
        // A lost fragment: the picture cannot be completed.
        ctx->fill = 0;
        ctx->jpeg_open = 0;
        return 0;
    }
    uint32_t n = (uint32_t)(len - hdr);
    // Two bytes are kept free for the EOI marker that may be appended at the marker.
    if ((uint64_t)ctx->fill + n + 2 >= ctx->capacity) {
        log_print(VLOG_ERROR, "%s, fragment packet too big %d!!!", "mjpeg_data_rx", (int)(ctx->fill + n));
        ctx->fill = 0;
        ctx->jpeg_open = 0;
        return 0;
    }
    memcpy(ctx->data + ctx->fill, p + hdr, n);
    ctx->fill += n;
    ctx->jpeg_offset += n;
    if (!rtp_rx_marker(ctx)) {
        return 1;
    }
    // The marker closes the picture: EOI is added unless the scan already ends with FF D9.
    if (!(ctx->data[ctx->fill - 2] == 0xFF && ctx->data[ctx->fill - 1] == 0xD9)) {
        ctx->data[ctx->fill++] = 0xFF;
        ctx->data[ctx->fill++] = 0xD9;
    }
    ctx->jpeg_open = 0;
    deliver_fill(ctx);
    return 1;
}

int mpeg4_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len)
{
    // A payload starting with 00 00 01 begins a new frame and discards what was collected.
    bool starts = len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1;
    if (starts) {
        ctx->fill = 0;
    }
    if (rtp_rx_loss(ctx)) {
        ctx->fill = 0;
        if (!starts) {
            return 0;
        }
        clear_loss(ctx);
    }
    // The configuration in front is counted as well, because frame bytes are written after it.
    uint64_t need = (uint64_t)(uint32_t)ctx->config_len + ctx->fill + (uint32_t)len;
    if (need >= ctx->capacity) {
        log_print(VLOG_ERROR, "%s, fragment packet too big %d!!!", "mpeg4_data_rx", (int)need);
        return 0;
    }
    memcpy(ctx->data + ctx->config_len + ctx->fill, p, (size_t)len);
    ctx->fill += (uint32_t)len;
    if (rtp_rx_marker(ctx)) {
        // The frame is delivered with the configuration bytes in front of it.
        deliver(ctx, ctx->data, (uint32_t)ctx->config_len + ctx->fill);
        ctx->fill = 0;
    }
    return 1;
}

int aac_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len)
{
    int sl = ctx->size_length;
    int il = ctx->index_length;
    int dl = ctx->index_delta_length;
    // The widths are checked again because the context may never have had aac_rx_set_lengths
    // applied.
    if (sl < 1 || sl > 32 || il < 0 || il > 32 || dl < 0 || dl > 32 || len < 2) {
        return 0;
    }
    // The first 16 bits give the AU-headers length in bits, and the headers are rounded up to
    // whole bytes. For example, widths 13/3/3 with 48 bits give 8 header bytes and (48 - 16) / 16
    // + 1 = 3 units.
    int bits = get_u16_be(p);
    int hdr_bytes = 2 + (bits + 7) / 8;
    if (len < hdr_bytes) {
        return 0;
    }
    // Too few bits for even one AU header: the packet is accepted but nothing is delivered.
    if (bits < sl + il) {
        return 1;
    }
    int count = (bits - sl - il) / (sl + dl) + 1;
    if (count > RTP_RX_MAX_AU_HEADERS) {
        return 0;
    }
    uint32_t sizes[RTP_RX_MAX_AU_HEADERS];
    bit_reader br;
    bit_reader_init(&br, p + 2, hdr_bytes - 2);
    for (int i = 0; i < count; i++) {
        sizes[i] = bit_read(&br, sl);
        // The first header is followed by an index field and each later one by an index delta.
        bit_skip(&br, i == 0 ? il : dl);
    }
    const uint8_t *unit = p + hdr_bytes;
    uint32_t left = (uint32_t)(len - hdr_bytes);
    // A single unit announced larger than the data present is a fragment. Fragments are collected
    // until the marker and delivered only when the collected length equals the announced size.
    // Otherwise they are dropped and 0 is returned.
    if (count == 1 && left < sizes[0]) {
        if (sizes[0] > ctx->capacity) {
            return 0;
        }
        if ((uint64_t)ctx->fill + left > ctx->capacity) {
            log_print(VLOG_ERROR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "aac_data_rx",
                      (int)ctx->fill, (int)left, (int)ctx->capacity);
            ctx->fill = 0;
            return 0;
        }
        memcpy(ctx->data + ctx->fill, unit, left);
        ctx->fill += left;
        if (!rtp_rx_marker(ctx)) {
            return 1;
        }
        bool whole = ctx->fill == sizes[0];
        if (whole) {
            deliver_fill(ctx);
        }
        ctx->fill = 0;
        return whole ? 1 : 0;
    }
    ctx->fill = 0;
    // Each whole unit is copied to data and delivered separately with the same timestamp and
    // sequence. A unit larger than what remains stops the packet, but units already delivered stay
    // delivered.
    for (int i = 0; i < count; i++) {
        if (sizes[i] > left) {
            return 0;
        }
        if (sizes[i] > ctx->capacity) {
            log_print(VLOG_ERROR, "%s, buffer overflow! len=%d, buf_len=%d\r\n", "aac_data_rx", (int)sizes[i],
                      (int)ctx->capacity);
            return 0;
        }
        memcpy(ctx->data, unit, sizes[i]);
        deliver(ctx, ctx->data, sizes[i]);
        unit += sizes[i];
        left -= sizes[i];
    }
    return 1;
}

int pcm_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len)
{
    // When every packet is one frame, loss needs no resynchronising and the previous fill is not
    // used.
    if (ctx->frame_per_packet) {
        // Opus packets are whole frames; joined they would no longer decode.
        clear_loss(ctx);
        if ((uint32_t)len > ctx->capacity) {
            return 0;
        }
        memcpy(ctx->data, p, (size_t)len);
        deliver(ctx, ctx->data, (uint32_t)len);
        return 1;
    }
    // After a gap, the bytes collected before it go out as a frame of their own.
    if (rtp_rx_loss(ctx)) {
        deliver_fill(ctx);
        clear_loss(ctx);
    }
    // A packet that would not fit flushes the current run first, so it starts at data[0].
    if ((uint64_t)ctx->fill + (uint32_t)len >= ctx->capacity) {
        deliver_fill(ctx);
    }
    if ((uint32_t)len > ctx->capacity) {
        log_print(VLOG_ERROR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "pcm_data_rx",
                  (int)ctx->fill, len, (int)ctx->capacity);
        return 0;
    }
    memcpy(ctx->data + ctx->fill, p, (size_t)len);
    ctx->fill += (uint32_t)len;
    // The marker ends the run.
    if (rtp_rx_marker(ctx)) {
        deliver_fill(ctx);
    }
    return 1;
}

// Each entry refuses a null or uninitialised context and any packet whose header rtp_data_rx
// rejects. Otherwise it returns the payload function's result.
#define RTP_RX_ENTRY(name, payload_fn)                                                                  \
    int name(rtp_rx_ctx *ctx, uint8_t *packet, int len)                                                 \
    {                                                                                                   \
        if (ctx == nullptr || ctx->buf == nullptr || !rtp_data_rx(ctx, packet, len)) {                  \
            return 0;                                                                                   \
        }                                                                                               \
        return payload_fn(ctx, ctx->payload, (int)ctx->payload_len);                                    \
    }

RTP_RX_ENTRY(aac_rtp_rx, aac_data_rx)
RTP_RX_ENTRY(h264_rtp_rx, h264_data_rx)
RTP_RX_ENTRY(h265_rtp_rx, h265_data_rx)
RTP_RX_ENTRY(mjpeg_rtp_rx, mjpeg_data_rx)
RTP_RX_ENTRY(mpeg4_rtp_rx, mpeg4_data_rx)
RTP_RX_ENTRY(pcm_rtp_rx, pcm_data_rx)

uint8_t *hex_to_bin(const char *text, uint32_t *len)
{
    *len = 0;
    if (text == nullptr) {
        return nullptr;
    }
    size_t chars = strlen(text);
    // Text with an odd number of digits gets one byte more. For example, "abc" becomes 2 bytes: ab
    // and then c0.
    size_t n = (chars + 1) / 2;
    // An empty string still gets a one-byte allocation, returned with *len 0, and the caller must
    // free it as well.
    auto *out = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
    if (out == nullptr) {
        return nullptr;
    }
    size_t whole = chars / 2;
    // An odd last digit is the high nibble of the last byte.
    char last[2] = {chars % 2 ? text[chars - 1] : '0', '0'};
    // Each conversion must report exactly the number of bytes requested. Any other result frees
    // the buffer and returns null with *len 0.
    bool ok = (whole == 0 || hex_str_to_bin(text, (int)(2 * whole), out, (int)whole) == (int)whole) &&
              (chars % 2 == 0 || hex_str_to_bin(last, 2, out + whole, 1) == 1);
    if (!ok) {
        free(out);
        return nullptr;
    }
    *len = (uint32_t)n;
    return out;
}
