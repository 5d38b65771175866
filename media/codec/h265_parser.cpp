/*
 * Reads an H.265 sequence parameter set into an h265_parser. The payload is first copied, without
 * emulation-prevention bytes, into a stack buffer; bit_reader then walks past profile_tier_level
 * to the identifier, chroma format, picture size, conformance window and bit depths. Fields are
 * written as they are read, so a -1 return can leave some of them updated.
 */
#include "h265_parser.h"

#include <cstring>

#include "bit_reader.h"
#include "sys_log.h"

namespace {

// Bounds the stack buffer; longer units are rejected rather than read.
const int kMaxSpsLen = 512;
const uint32_t kMaxDimension = 65535;

int clamp_int(uint32_t v)
{
    // Keeps a saturated 0xFFFFFFFF from bit_read_ue from turning negative in an int field.
    return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v);
}

}  // namespace

void h265_parser_init(h265_parser *h)
{
    if (h != nullptr) {
        memset(h, 0, sizeof(*h));
    }
}

// Copies src to out without the 03 of each 00 00 03, and stops at a 00 00 01 or 00 00 02. The
// output is never longer than the input, so out needs len bytes. Worked: 00 00 03 01 becomes 00 00
// 01.
int h265_nal_to_rbsp(const uint8_t *src, int len, uint8_t *out)
{
    if (src == nullptr || out == nullptr || len <= 0) {
        return 0;
    }
    int i = 0;
    int j = 0;
    while (i < len) {
        if (i + 2 < len && src[i] == 0 && src[i + 1] == 0) {
            if (src[i + 2] == 3) {
                out[j++] = 0;
                out[j++] = 0;
                i += 3;
                continue;
            }
            if (src[i + 2] == 1 || src[i + 2] == 2) {
                break;  // a start code: the unit ended before it
            }
        }
        out[j++] = src[i++];
    }
    return j;
}

int h265_parser_parse(h265_parser *h, const uint8_t *data, int len)
{
    // data must start after the two-byte NAL header, since the first field read is the 4-bit VPS
    // identifier.
    if (h == nullptr || data == nullptr || len <= 0 || len > kMaxSpsLen) {
        return -1;
    }
    uint8_t rbsp[kMaxSpsLen];
    int rbsp_len = h265_nal_to_rbsp(data, len, rbsp);
    bit_reader br;
    bit_reader_init(&br, rbsp, rbsp_len);

    bit_skip(&br, 4);  // VPS identifier
    int max_sub_layers_minus1 = static_cast<int>(bit_read(&br, 3));
    if (max_sub_layers_minus1 > 6) {
        log_print(VLOG_ERROR, "%s, sps_max_sub_layers_minus1[%d]>6!!!\r\n", "h265_parser_parse",
                  max_sub_layers_minus1);
        return -1;
    }
    h->sps_max_sub_layers_minus1 = max_sub_layers_minus1;
    bit_skip(&br, 1);  // temporal id nesting

    // profile_tier_level
    bit_skip(&br, 2 + 1);
    h->general_profile_idc = static_cast<int>(bit_read(&br, 5));
    // Skips 32 compatibility flags, four source flags and 44 reserved bits.
    bit_skip(&br, 32 + 4 + 44);
    h->general_level_idc = static_cast<int>(bit_read(&br, 8));
    int profile_present[8] = {0};
    int level_present[8] = {0};
    for (int k = 0; k < max_sub_layers_minus1; k++) {
        profile_present[k] = static_cast<int>(bit_read(&br, 1));
        level_present[k] = static_cast<int>(bit_read(&br, 1));
    }
    // When sub-layers are present, the flag pairs are padded with 2 bits each up to eight entries.
    if (max_sub_layers_minus1 > 0) {
        for (int k = max_sub_layers_minus1; k < 8; k++) {
            bit_skip(&br, 2);
        }
    }
    for (int k = 0; k < max_sub_layers_minus1; k++) {
        if (profile_present[k]) {
            // Each present sub-layer profile takes 88 bits and each level 8.
            bit_skip(&br, 88);
        }
        if (level_present[k]) {
            bit_skip(&br, 8);
        }
    }

    h->sps_seq_parameter_set_id = clamp_int(bit_read_ue(&br));
    uint32_t chroma = bit_read_ue(&br);
    if (chroma > 3) {
        log_print(VLOG_ERROR, "%s, chroma_format_idc[%d]!!!\r\n", "h265_parser_parse", clamp_int(chroma));
        return -1;
    }
    h->chroma_format_idc = static_cast<int>(chroma);
    if (chroma == 3) {
        // Written only for 4:4:4; otherwise the field keeps whatever init or an earlier parse
        // left.
        h->separate_colour_plane_flag = static_cast<int>(bit_read(&br, 1));
    }
    uint32_t width = bit_read_ue(&br);
    uint32_t height = bit_read_ue(&br);
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        return -1;  // no picture has this size: the bits were misread
    }
    // The size is stored uncropped; the window offsets below are kept beside it.
    h->pic_width_in_luma_samples = static_cast<int>(width);
    h->pic_height_in_luma_samples = static_cast<int>(height);
    h->conformance_window_flag = static_cast<int>(bit_read(&br, 1));
    if (h->conformance_window_flag) {
        h->conf_win_left_offset = clamp_int(bit_read_ue(&br));
        h->conf_win_right_offset = clamp_int(bit_read_ue(&br));
        h->conf_win_top_offset = clamp_int(bit_read_ue(&br));
        h->conf_win_bottom_offset = clamp_int(bit_read_ue(&br));
    }
    h->bit_depth_luma_minus8 = clamp_int(bit_read_ue(&br));
    h->bit_depth_chroma_minus8 = clamp_int(bit_read_ue(&br));
    return 0;
}
