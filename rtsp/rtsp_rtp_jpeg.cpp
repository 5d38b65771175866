// RFC 2435 JPEG over RTP: the JPEG header is read for its quantization
// tables, sampling and Huffman tables, and the scan data is sent in
// fragments behind the JPEG main header (and, in the first packet, the
// in-band quantization tables of Q 255). A picture the payload cannot
// describe (other sampling, its own Huffman tables, not baseline) is
// re-encoded first, so every JPEG source plays.
#include <cstring>
#include <new>

#include "jpeg_tables.h"
#include "recode_chain.h"
#include "rtsp_rsua.h"
#include "rtsp_rtp.h"
#include "sys_bytes.h"
#include "sys_log.h"

namespace {

constexpr int k_max_tables = 4;

// What a picture's header allows: sent as it is, sent after re-encoding
// (a picture RFC 2435 cannot describe), or not at all (cut short).
enum class Fit { Send, Recode, Broken };

struct JpegHeader {
    const uint8_t *qtables[k_max_tables];
    int qtable_num;
    int type;  // RFC 2435 type: 0 for 4:2:2, 1 for 4:2:0
    int header_len;
    int width;   // of the frame header, whatever its kind; 0 none
    int height;
    int restart_interval;  // MCUs between restart markers (DRI); 0 none
    const char *why;  // the first thing RFC 2435 cannot carry
};

const char *const k_fn = "rtp_jpeg_video_tx";

// Marks the standard tables that the DHT segment holds, up to the first
// other table.
void scan_dht(const uint8_t *seg, int len, int *found)
{
    int j = 0;
    while (j + 17 <= len) {
        int n = 0;
        for (int k = 1; k <= 16; k++) {
            n += seg[j + k];
        }
        int tlen = 17 + n;
        if (j + tlen > len) {
            return;
        }
        bool matched = false;
        for (int s = 0; s < 4; s++) {
            if (jpeg_std_tables[s].len == tlen && memcmp(jpeg_std_tables[s].bytes, seg + j, (size_t)tlen) == 0) {
                *found |= 1 << s;
                matched = true;
            }
        }
        if (!matched) {
            return;
        }
        j += tlen;
    }
}

bool is_frame_header(uint8_t m)
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

void unfit(JpegHeader *h, const char *why)
{
    if (h->why == nullptr) {
        h->why = why;
    }
}

// Quantization tables of one DQT segment; false when a table is cut short.
bool read_dqt(const uint8_t *seg, int body, JpegHeader *h)
{
    int j = 0;
    while (j < body) {
        int size = (seg[j] >> 4) != 0 ? 129 : 65;
        if (j + size > body) {
            return false;
        }
        if (size != 65) {
            unfit(h, "Only 8-bit precision is supported");
        } else if (h->qtable_num >= k_max_tables) {
            unfit(h, "Invalid number of quantisation tables");
        } else {
            h->qtables[h->qtable_num++] = seg + j + 1;
        }
        j += size;
    }
    return true;
}

// Baseline frame header: three components, luma sampling 2x1 is 4:2:2
// (type 0), 2x2 is 4:2:0 (type 1); chroma must be 1x1.
void read_baseline(const uint8_t *seg, JpegHeader *h)
{
    if (seg[5] != 3 || seg[10] != 0x11 || seg[13] != 0x11) {
        unfit(h, "Only 1x1 chroma blocks are supported");
    } else if (seg[7] == 0x21) {
        h->type = 0;
    } else if (seg[7] == 0x22) {
        h->type = 1;
    } else {
        unfit(h, "Only 4:2:0 and 4:2:2 sampling are supported");
    }
}

Fit parse_header(const uint8_t *data, int len, JpegHeader *h)
{
    memset(h, 0, sizeof(*h));
    h->type = -1;
    bool has_dht = false;
    int std_found = 0;
    int i = 0;
    while (i + 1 < len) {
        if (data[i] != 0xFF) {
            i++;
            continue;
        }
        uint8_t m = data[i + 1];
        if (m == 0xD8 || m == 0xFF || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            i += m == 0xFF ? 1 : 2;
            continue;
        }
        if (i + 4 > len) {
            log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
            return Fit::Broken;
        }
        int seg_len = get_u16_be(data + i + 2);
        int seg_end = i + 2 + seg_len;
        const uint8_t *seg = data + i + 4;
        int body = seg_len - 2;
        if (seg_len < 2) {
            log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
            return Fit::Broken;
        }
        if (m == 0xDA) {
            if (seg_end > len) {
                log_print(VLOG_ERROR, "%s, Insufficient data. Aborted!\r\n", k_fn);
                return Fit::Broken;
            }
            h->header_len = seg_end;
            break;
        }
        if (seg_end > len) {
            log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
            return Fit::Broken;
        }
        if (m == 0xDB) {
            if (!read_dqt(seg, body, h)) {
                log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
                return Fit::Broken;
            }
        } else if (is_frame_header(m)) {
            if (body < 6 || body < 6 + 3 * seg[5]) {
                log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
                return Fit::Broken;
            }
            h->height = get_u16_be(seg + 1);
            h->width = get_u16_be(seg + 3);
            if (m == 0xC0) {
                read_baseline(seg, h);
            }
        } else if (m == 0xC4) {
            has_dht = true;
            scan_dht(seg, body, &std_found);
        } else if (m == 0xDD && body >= 2) {
            h->restart_interval = get_u16_be(seg);
        }
        i = seg_end;
    }
    if (h->header_len == 0) {
        log_print(VLOG_ERROR, "%s, Insufficient data. Aborted!\r\n", k_fn);
        return Fit::Broken;
    }
    if (has_dht && std_found != 0xF) {
        unfit(h, "RFC 2435 requires standard Huffman tables for jpeg");
    }
    if (h->type < 0) {
        unfit(h, "no baseline frame header");
    }
    if (h->why != nullptr) {
        return Fit::Recode;
    }
    // Luma and chroma share one table when the encoder's two are equal; the
    // RTP header carries them in pairs, so the one table stands for both.
    if (h->qtable_num == 1) {
        h->qtables[h->qtable_num++] = h->qtables[0];
    }
    return Fit::Send;
}

// The picture re-encoded into one RFC 2435 can carry, by the session's
// re-encoder (made, and said once, for the first such picture).
bool recode(RUA *rua, const JpegHeader &h, const uint8_t *data, int len, const uint8_t **out, int *out_len)
{
    if (rua->jpeg_recode == nullptr) {
        rua->jpeg_recode = new (std::nothrow) CJpegRecode();
        if (rua->jpeg_recode == nullptr) {
            log_print(VLOG_ERROR, "%s, new JPEG re-encoder failed\r\n", k_fn);
            return false;
        }
        log_print(VLOG_INFO, "%s, %s: such pictures are re-encoded to baseline 4:2:0 with the standard tables\r\n",
                  k_fn, h.why);
    }
    int width = h.width > 0 ? h.width : rua->video.width;
    int height = h.height > 0 ? h.height : rua->video.height;
    return rua->jpeg_recode->recode(data, len, width, height, rua->video.fps, out, out_len) != 0;
}

}  // namespace

int rtp_jpeg_blocks(int pixels)
{
    return (pixels + 7) / 8;
}

void rtp_jpeg_video_end(RUA *rua)
{
    delete rua->jpeg_recode;
    rua->jpeg_recode = nullptr;
}

int rtp_jpeg_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    if (data == nullptr) {
        return -1;
    }
    JpegHeader h;
    const uint8_t *pic = data;
    Fit fit = parse_header(pic, len, &h);
    if (fit == Fit::Recode) {
        if (!recode(rua, h, data, len, &pic, &len)) {
            return -1;
        }
        fit = parse_header(pic, len, &h);
        if (fit == Fit::Recode) {
            log_print(VLOG_ERROR, "%s, re-encoded picture still unfit: %s\r\n", k_fn, h.why);
        }
    }
    if (fit != Fit::Send) {
        return -1;
    }
    int wb = rtp_jpeg_blocks(rua->video.width);
    int hb = rtp_jpeg_blocks(rua->video.height);
    if (wb > 255 || hb > 255) {
        wb = 0;
        hb = 0;
    }
    // Types 64 and up say that a restart marker header follows the main
    // header; without the interval a receiver cannot decode past the first
    // restart marker.
    int type = h.restart_interval != 0 ? h.type + 64 : h.type;
    const uint8_t *scan = pic + h.header_len;
    int scan_len = len - h.header_len;
    for (int k = len - 2; k >= h.header_len; k--) {
        if (pic[k] == 0xFF && pic[k + 1] == 0xD9) {
            scan_len = k - h.header_len;
            break;
        }
    }

    uint8_t buf[RTP_FRAME_HEADROOM + RTP_MAX_PAYLOAD];
    uint8_t *payload = buf + RTP_FRAME_HEADROOM;
    int off = 0;
    int ret = 0;
    while (off < scan_len) {
        uint8_t *p = payload;
        p[0] = 0;
        p[1] = (uint8_t)((off >> 16) & 0xFF);
        p[2] = (uint8_t)((off >> 8) & 0xFF);
        p[3] = (uint8_t)(off & 0xFF);
        p[4] = (uint8_t)type;
        p[5] = 255;
        p[6] = (uint8_t)wb;
        p[7] = (uint8_t)hb;
        p += 8;
        if (h.restart_interval != 0) {
            // Fragments are cut by size, not at restart markers: F and L
            // set and the count 0x3FFF tell the receiver to rebuild the
            // whole picture before decoding.
            put_u16_be(p, (uint16_t)h.restart_interval);
            put_u16_be(p + 2, 0xFFFF);
            p += 4;
        }
        if (off == 0 && h.qtable_num > 0) {
            p[0] = 0;
            p[1] = 0;
            put_u16_be(p + 2, (uint16_t)(64 * h.qtable_num));
            p += 4;
            for (int t = 0; t < h.qtable_num; t++) {
                memcpy(p, h.qtables[t], 64);
                p += 64;
            }
        }
        int room = RTP_MAX_PAYLOAD - (int)(p - payload);
        int n = scan_len - off > room ? room : scan_len - off;
        memcpy(p, scan + off, (size_t)n);
        p += n;
        off += n;
        if (rtp_build(rua, RUA_TRACK_VIDEO, payload, (int)(p - payload), ts, off >= scan_len ? 1 : 0) < 0) {
            return -1;
        }
        ret = off;
    }
    return ret;
}
