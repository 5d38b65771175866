// Stateless helpers on H.264/H.265 Annex-B byte streams and AAC
// configuration, and the SDP a=fmtp lines built from them.
#pragma once

#include <cstdint>

// First start code (00 00 01 or 00 00 00 01, with at least one byte after
// the 01) in [p, end), or end. A 4-byte code is returned from its first zero
// unless that zero would lie before p.
const uint8_t *find_start_code(const uint8_t *p, const uint8_t *end);

// Start code of the NAL unit after the first one in [data, data + len), or
// the end of the range for the last unit; NULL when the range holds no start
// code (then *nal_len = len). *start_code_len is 3 or 4 and *nal_len counts
// the first unit from its start code.
const uint8_t *next_nal_unit(const uint8_t *data, int len, int *start_code_len, int *nal_len);

// NAL type of the first unit of an access unit; 0 for an empty range.
int h264_nal_type(const uint8_t *p, int len);
int h265_nal_type(const uint8_t *p, int len);

// Parameter sets go in front of access units whose first NAL unit has one of
// these types (IDR or SEI for H.264; IRAP or SEI for H.265).
int h264_is_key_nal(int nal_type);
int h265_is_key_nal(int nal_type);

// How an access unit (Annex-B for H.264 and H.265, one VOP with its headers
// for MPEG-4 part 2) stands for a decoder that has seen nothing before it;
// decided by its first picture.
enum {
    VIDEO_UNIT_NO_PICTURE = 0,  // parameter sets, SEI or other data only
    VIDEO_UNIT_DEPENDENT = 1,   // refers to pictures sent before it
    VIDEO_UNIT_START = 2,       // decoding can start here (IDR, IRAP, intra picture)
    VIDEO_UNIT_LEADING = 3,     // H.265 RASL: may refer to pictures before the IRAP it follows
};
int h264_unit_access(const uint8_t *data, int len);
int h265_unit_access(const uint8_t *data, int len);
int mpeg4_unit_access(const uint8_t *data, int len);

// Copies src to dst without emulation-prevention bytes (00 00 03 -> 00 00);
// returns the number of bytes written, at most dst_size.
int remove_emulation_bytes(uint8_t *dst, unsigned dst_size, const uint8_t *src, unsigned src_size);

// 2-byte AAC-LC AudioSpecificConfig; returns 2, or 0 when out is too small.
int make_aac_config(int samplerate, int channels, uint8_t *out, int out_size);

// Each writes one a=fmtp line into buf (cut to size, always terminated), or
// leaves buf untouched when the input gives no line. Parameter sets are whole
// NAL units without start code, escaped as they travel in the stream.
void build_aac_fmtp(char *buf, int size, int payload_type, const uint8_t *config, int config_len);
void build_h264_fmtp(char *buf, int size, int payload_type, const uint8_t *sps, int sps_len,
                     const uint8_t *pps, int pps_len);
void build_h265_fmtp(char *buf, int size, int payload_type, const uint8_t *sps, int sps_len,
                     const uint8_t *pps, int pps_len, const uint8_t *vps, int vps_len);
