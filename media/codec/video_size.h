// Picture size from stream headers: H.264/H.265 SPS, JPEG frame header,
// MPEG-4 video object layer.
#pragma once

#include <cstdint>

// codec: VIDEO_CODEC_H264, _MP4, _JPEG or _H265. Returns 0 with *width and
// *height stored, or -1 with both untouched.
int avc_parse_video_size(int codec, const uint8_t *data, int len, int *width, int *height);
