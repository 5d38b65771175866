// H.264 sequence parameter set reader: picture size of streams the server
// did not encode itself.
#pragma once

#include <cstdint>

struct h264_parser {
    int width;
    int height;
    // Kept from the SPS for slices that follow; -1 until an SPS was read.
    int log2_max_frame_num;
    int poc_type;
    int log2_max_poc_lsb;
};

struct h264_nal_info {
    int ref_idc;           // not used
    int nal_type;
    int len;               // bytes after the one-byte NAL header
    const uint8_t *data;   // first byte after the NAL header
};

void h264_parser_init(h264_parser *h);
// Reads an SPS (NAL type 7) into h and sets *new_picture to 1. Returns 0 when
// a size was read, -1 for other NAL types or an SPS without a usable size.
int h264_parser_parse(h264_parser *h, const h264_nal_info *nal, int *new_picture);
