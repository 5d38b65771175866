// Base64 text (RFC 4648 alphabet, '=' padding) and lower-case hex text, as
// used for Basic credentials, tunnel bodies, WebSocket keys and SDP
// parameter sets.
#pragma once

// Writes 4 * ceil(len / 3) characters and a terminating zero; returns that
// length, or 0 (nothing written) when dst_size - 1 is smaller than it.
unsigned base64_encode(const unsigned char *src, unsigned len, char *dst, unsigned dst_size);

// Decodes at most len characters of src (stopping early at a zero byte).
// Characters outside the alphabet are skipped; '=' closes the current group.
// Returns the number of bytes written, or -1 when dst filled up while src
// still held characters.
int base64_decode(const char *src, unsigned len, unsigned char *dst, unsigned dst_size);

int is_base64_char(char c);              // 1 for A-Z a-z 0-9 + /
int base64_check(const char *text, int len);  // 1: non-empty, even length, at most two trailing '='

// Three bytes to four alphabet characters; no padding, no terminator.
void base64_encode_group(const unsigned char src[3], char dst[4]);

// Two lower-case hex digits per byte and a terminating zero. len at most
// 65535; returns 1, or 0 when out_size <= 2 * len.
int bin_to_hex_str(const unsigned char *bin, int len, char *out, int out_size);
