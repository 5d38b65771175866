// RFC 2435 JPEG over RTP: the JPEG header is read for its quantization
// tables, sampling and Huffman tables, and the scan data is sent in
// fragments behind the JPEG main header (and, in the first packet, the
// in-band quantization tables of Q 255).
#include <cstring>

#include "rtsp_rsua.h"
#include "rtsp_rtp.h"
#include "sys_bytes.h"
#include "sys_log.h"

namespace {

// The standard Huffman tables of ITU-T T.81 Annex K.3, each as its DHT entry
// (class/id, 16 code counts, values).
const uint8_t k_dc_lum[29] = {
    0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
};
const uint8_t k_dc_chr[29] = {
    0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
};
const uint8_t k_ac_lum[179] = {
    0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01,
    0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1,
    0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
    0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4,
    0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
    0xf8, 0xf9, 0xfa,
};
const uint8_t k_ac_chr[179] = {
    0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02,
    0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52,
    0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4,
    0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9,
    0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
    0xf8, 0xf9, 0xfa,
};

struct StdTable {
    const uint8_t *bytes;
    int len;
};
const StdTable k_std_tables[4] = {
    {k_dc_lum, sizeof(k_dc_lum)},
    {k_dc_chr, sizeof(k_dc_chr)},
    {k_ac_lum, sizeof(k_ac_lum)},
    {k_ac_chr, sizeof(k_ac_chr)},
};

constexpr int k_max_tables = 4;

struct JpegHeader {
    const uint8_t *qtables[k_max_tables];
    int qtable_num;
    int type;  // RFC 2435 type: 0 for 4:2:2, 1 for 4:2:0
    int header_len;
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
            if (k_std_tables[s].len == tlen && memcmp(k_std_tables[s].bytes, seg + j, (size_t)tlen) == 0) {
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

bool parse_header(const uint8_t *data, int len, JpegHeader *h)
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
            return false;
        }
        int seg_len = get_u16_be(data + i + 2);
        int seg_end = i + 2 + seg_len;
        const uint8_t *seg = data + i + 4;
        int body = seg_len - 2;
        if (seg_len < 2) {
            log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
            return false;
        }
        if (m == 0xDA) {
            if (seg_end > len) {
                log_print(VLOG_ERROR, "%s, Insufficient data. Aborted!\r\n", k_fn);
                return false;
            }
            h->header_len = seg_end;
            break;
        }
        if (seg_end > len) {
            log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
            return false;
        }
        if (m == 0xDB) {
            int count = seg_len / 65;
            for (int t = 0; t < count; t++) {
                const uint8_t *tab = seg + t * 65;
                if (tab + 65 > data + seg_end) {
                    log_print(VLOG_ERROR, "%s, Too short JPEG header. Aborted!\r\n", k_fn);
                    return false;
                }
                if ((tab[0] >> 4) != 0) {
                    log_print(VLOG_WARN, "%s, Only 8-bit precision is supported\r\n", k_fn);
                }
                if (h->qtable_num >= k_max_tables) {
                    log_print(VLOG_ERROR, "%s, Invalid number of quantisation tables\r\n", k_fn);
                    return false;
                }
                h->qtables[h->qtable_num++] = tab + 1;
            }
        } else if (m == 0xC0) {
            // Three components: luma sampling 2x1 is 4:2:2 (type 0), 2x2 is
            // 4:2:0 (type 1); chroma must be 1x1.
            if (body < 15 || seg[5] != 3 || seg[10] != 0x11 || seg[13] != 0x11) {
                log_print(VLOG_ERROR, "%s, Only 1x1 chroma blocks are supported. Aborted!\r\n", k_fn);
                return false;
            }
            if (seg[7] == 0x21) {
                h->type = 0;
            } else if (seg[7] == 0x22) {
                h->type = 1;
            } else {
                log_print(VLOG_ERROR, "%s, Only 4:2:0 and 4:2:2 sampling are supported. Aborted!\r\n", k_fn);
                return false;
            }
        } else if (m == 0xC4) {
            has_dht = true;
            scan_dht(seg, body, &std_found);
        }
        i = seg_end;
    }
    if (h->header_len == 0) {
        log_print(VLOG_ERROR, "%s, Insufficient data. Aborted!\r\n", k_fn);
        return false;
    }
    if (has_dht && std_found != 0xF) {
        log_print(VLOG_ERROR, "%s, RFC 2435 requires standard Huffman tables for jpeg\r\n", k_fn);
        return false;
    }
    if (h->type < 0) {
        log_print(VLOG_ERROR, "%s, no baseline frame header. Aborted!\r\n", k_fn);
        return false;
    }
    // Luma and chroma share one table when the encoder's two are equal; the
    // RTP header carries them in pairs, so the one table stands for both.
    if (h->qtable_num == 1) {
        h->qtables[h->qtable_num++] = h->qtables[0];
    }
    return true;
}

}  // namespace

int rtp_jpeg_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    JpegHeader h;
    if (data == nullptr || !parse_header(data, len, &h)) {
        return -1;
    }
    // A size that does not fit the 8-bit field (2048 and more) is sent as 0
    // and described by a=x-dimensions instead.
    int wb = rua->video.width / 8;
    int hb = rua->video.height / 8;
    if (wb > 255 || hb > 255) {
        wb = 0;
        hb = 0;
    }
    const uint8_t *scan = data + h.header_len;
    int scan_len = len - h.header_len;
    for (int k = len - 2; k >= h.header_len; k--) {
        if (data[k] == 0xFF && data[k + 1] == 0xD9) {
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
        p[4] = (uint8_t)h.type;
        p[5] = 255;
        p[6] = (uint8_t)wb;
        p[7] = (uint8_t)hb;
        p += 8;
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
