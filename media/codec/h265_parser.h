// H.265 sequence parameter set reader (profile, tier, level and luma size).
#pragma once

#include <cstdint>

struct h265_parser {
    int general_profile_idc;
    int general_level_idc;
    int separate_colour_plane_flag;
    int pic_width_in_luma_samples;
    int pic_height_in_luma_samples;
    int sps_max_sub_layers_minus1;
    int sps_seq_parameter_set_id;
    int chroma_format_idc;
    int conformance_window_flag;
    int conf_win_left_offset;
    int conf_win_right_offset;
    int conf_win_top_offset;
    int conf_win_bottom_offset;
    int bit_depth_luma_minus8;
    int bit_depth_chroma_minus8;
};

void h265_parser_init(h265_parser *h);
// data: SPS bytes after the two-byte NAL header. 0 read, -1 refused.
int h265_parser_parse(h265_parser *h, const uint8_t *data, int len);
// Copies the NAL bytes without emulation-prevention bytes, stopping before an
// embedded start code; returns the bytes written (out holds len bytes).
int h265_nal_to_rbsp(const uint8_t *src, int len, uint8_t *out);
