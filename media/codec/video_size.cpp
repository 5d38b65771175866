/*
 * Reads a video picture's width and height from the first headers of a coded frame, with one
 * parser per codec behind avc_parse_video_size, which checks the arguments and switches on the
 * codec. H.264 and H.265 go through walk_nal_units, which splits the buffer at start codes and
 * hands each unit to a lambda that stops at the first sequence parameter set it can parse. JPEG
 * walks marker segments up to a frame header, and MPEG-4 reads the video object layer bit by bit.
 * Each parser logs the size and returns 0, or returns -1 when it finds no usable header.
 */
#include "video_size.h"

#include "bit_reader.h"
#include "h264_parser.h"
#include "h265_parser.h"
#include "media_codec.h"
#include "media_util.h"
#include "sys_log.h"

namespace {

// Calls visit(nal, len) for each NAL unit (header byte first) until it
// returns true; a buffer without start code is one unit.
template <typename Visit>
bool walk_nal_units(const uint8_t *data, int len, Visit visit)
{
    const uint8_t *end = data + len;
    const uint8_t *p = data;
    bool first = true;
    while (p < end) {
        int sc = 0;
        int nal_len = 0;
        const uint8_t *next = next_nal_unit(p, static_cast<int>(end - p), &sc, &nal_len);
        if (next == nullptr) {
            // A tail left over after earlier units is not visited. The whole rest counts as one
            // unit only when the very first search finds no start code.
            return first && visit(p, static_cast<int>(end - p));
        }
        first = false;
        // The unit is the nal_len bytes that end at next, minus the sc start-code bytes at their
        // front.
        const uint8_t *unit = next - nal_len + sc;
        if (visit(unit, nal_len - sc)) {
            return true;
        }
        p = next;
    }
    return false;
}

int parse_h264(const uint8_t *data, int len, int *width, int *height)
{
    bool found = walk_nal_units(data, len, [&](const uint8_t *nal, int n) {
        // Type 7 in the low five header bits is the sequence parameter set. Other units are passed
        // over, and so is an SPS too short to hold one payload byte.
        if (n < 2 || (nal[0] & 0x1F) != 7) {
            return false;
        }
        h264_parser h;
        h264_parser_init(&h);
        // The parser gets the two nal_ref_idc bits, type 7, and the payload after the one-byte
        // header.
        h264_nal_info info = {(nal[0] >> 5) & 3, 7, n - 1, nal + 1};
        int new_picture = 0;
        // A set that fails to parse does not end the walk, so a later SPS in the same buffer can
        // still give the size.
        if (h264_parser_parse(&h, &info, &new_picture) != 0) {
            return false;
        }
        *width = h.width;
        *height = h.height;
        return true;
    });
    if (!found) {
        return -1;
    }
    log_print(VLOG_INFO, "%s, H264 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
    return 0;
}

int parse_h265(const uint8_t *data, int len, int *width, int *height)
{
    bool found = walk_nal_units(data, len, [&](const uint8_t *nal, int n) {
        // The H.265 type sits in bits 1 to 6 of the first header byte, and 0x42 there is type 33,
        // the sequence parameter set. The two-byte header is skipped before parsing.
        if (n < 3 || (nal[0] & 0x7E) != 0x42) {
            return false;
        }
        h265_parser h;
        h265_parser_init(&h);
        if (h265_parser_parse(&h, nal + 2, n - 2) != 0) {
            return false;
        }
        // The conformance window crops the coded size to the shown one
        // (1920 x 1088 coded, 1920 x 1080 shown); its units follow chroma.
        int unit_x = (h.chroma_format_idc == 1 || h.chroma_format_idc == 2) ? 2 : 1;
        // With 4:2:0 (idc 1) both units are 2, so a bottom offset of 4 removes 8 rows: 1088 - 8 =
        // 1080. For 4:4:4 and monochrome the offsets count single samples.
        int unit_y = h.chroma_format_idc == 1 ? 2 : 1;
        // The size is worked out in 64 bits so that large offsets cannot overflow before the check
        // below.
        int64_t w = h.pic_width_in_luma_samples;
        int64_t ht = h.pic_height_in_luma_samples;
        if (h.conformance_window_flag) {
            w -= int64_t(unit_x) * (int64_t(h.conf_win_left_offset) + h.conf_win_right_offset);
            ht -= int64_t(unit_y) * (int64_t(h.conf_win_top_offset) + h.conf_win_bottom_offset);
        }
        // A window that crops the whole picture leaves no size, and that set is skipped.
        if (w <= 0 || ht <= 0) {
            return false;
        }
        *width = static_cast<int>(w);
        *height = static_cast<int>(ht);
        return true;
    });
    if (!found) {
        return -1;
    }
    log_print(VLOG_INFO, "%s, H265 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
    return 0;
}

int parse_jpeg(const uint8_t *data, int len, int *width, int *height)
{
    int off = 0;
    // Loops while at least nine bytes remain from off, enough for the size fields at off+5 to
    // off+8.
    while (off < len - 8) {
        // Every segment must start at a marker, so entropy-coded data or padding reached before a
        // frame header ends the search with -1.
        if (data[off] != 0xFF) {
            return -1;
        }
        // C4, C8 and CC share the C0-CF range but are not frame headers. In a frame header the
        // length and precision byte come first, so the big-endian height is at off+5 and the width
        // at off+7.
        uint8_t marker = data[off + 1];
        // Any frame header: a progressive or extended picture is re-encoded
        // for RTP, but its size is read the same way.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            *height = data[off + 5] << 8 | data[off + 6];
            *width = data[off + 7] << 8 | data[off + 8];
            log_print(VLOG_INFO, "%s, MJPEG width[%d],height[%d]\r\n", "avc_parse_video_size", *width,
                      *height);
            return 0;
        }
        // The start-of-image marker has no length field. Every other segment's big-endian length
        // counts its own two bytes, so the next marker is 2 + length past this one.
        if (marker == 0xD8) {
            off += 2;
        } else {
            off += 2 + (data[off + 2] << 8 | data[off + 3]);
        }
    }
    return -1;
}

// Number of bits needed to write v (0 for 0).
int bit_length(uint32_t v)
{
    // For 24 the loop runs five times (24 < 32), giving 5.
    int n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

int parse_mpeg4(const uint8_t *data, int len, int *width, int *height)
{
    int begin = -1;
    int stop = len;
    // Takes the first video object layer start code (00 00 01 20 to 2F) and ends the layer at the
    // next start code, or at the buffer end.
    for (int i = 0; i < len - 4; i++) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        uint8_t code = data[i + 3];
        if (code >= 0x20 && code <= 0x2F) {
            begin = i + 4;
        } else if (begin >= 0) {
            stop = i;
            break;
        }
    }
    if (begin < 0) {
        return -1;
    }
    bit_reader br;
    bit_reader_init(&br, data + begin, stop - begin);
    bit_skip(&br, 1 + 8);  // random access, object type
    if (bit_read(&br, 1)) {
        bit_read(&br, 4);  // version id
        bit_skip(&br, 3);  // priority
    }
    // Aspect ratio code 15 is the extended form, which carries its own width and height bytes.
    if (bit_read(&br, 4) == 15) {
        bit_skip(&br, 8 + 8);  // pixel aspect width and height
    }
    if (bit_read(&br, 1)) {
        bit_skip(&br, 2 + 1);  // chroma format, low delay
        if (bit_read(&br, 1)) {
            // The VBV parameters, fixed-width fields with their marker bits, are skipped as one
            // run of 79 bits.
            static const int vbv_bits[] = {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1};
            for (int n : vbv_bits) {
                bit_skip(&br, n);
            }
        }
    }
    uint32_t shape = bit_read(&br, 2);
    bit_skip(&br, 1);
    uint32_t resolution = bit_read(&br, 16);
    bit_skip(&br, 1);
    if (bit_read(&br, 1)) {
        // The fixed increment takes as many bits as resolution - 1 needs;
        // counted on integers, a logarithm is off by one at powers of two.
        int n = bit_length(resolution > 0 ? resolution - 1 : 0);
        bit_skip(&br, n < 1 ? 1 : n);
    }
    // Only rectangular layers (shape 0) carry the width and height read below.
    if (shape != 0) {
        return -1;
    }
    // A marker bit comes before each 13-bit size.
    bit_skip(&br, 1);
    int w = static_cast<int>(bit_read(&br, 13));
    bit_skip(&br, 1);
    int h = static_cast<int>(bit_read(&br, 13));
    *width = w;
    *height = h;
    log_print(VLOG_INFO, "%s, MPEG4 width[%d],height[%d]\r\n", "avc_parse_video_size", w, h);
    return 0;
}

}  // namespace

int avc_parse_video_size(int codec, const uint8_t *data, int len, int *width, int *height)
{
    // Fewer than five bytes are refused for every codec.
    if (data == nullptr || len < 5 || width == nullptr || height == nullptr) {
        return -1;
    }
    int w = 0;
    int h = 0;
    int ret = -1;
    switch (codec) {
    case VIDEO_CODEC_H264: ret = parse_h264(data, len, &w, &h); break;
    case VIDEO_CODEC_H265: ret = parse_h265(data, len, &w, &h); break;
    case VIDEO_CODEC_JPEG: ret = parse_jpeg(data, len, &w, &h); break;
    case VIDEO_CODEC_MP4: ret = parse_mpeg4(data, len, &w, &h); break;
    default: return -1;
    }
    if (ret == 0) {
        *width = w;
        *height = h;
    }
    return ret;
}
