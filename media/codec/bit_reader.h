// Most-significant-bit-first reader over a byte range, with Exp-Golomb
// codes. Reads never go past the end: bits beyond it count as 0.
#pragma once

#include <cstdint>

struct bit_reader {
    const uint8_t *start;
    const uint8_t *cur;
    const uint8_t *end;
    int left;  // unread bits of *cur, 8 at a byte boundary
};

void bit_reader_init(bit_reader *br, const uint8_t *data, int len);
uint32_t bit_read(bit_reader *br, int n);  // n from 0 to 32
void bit_skip(bit_reader *br, int n);
uint32_t bit_read_ue(bit_reader *br);  // saturates at 0xFFFFFFFF
int64_t bit_read_se(bit_reader *br);
int bit_at_end(const bit_reader *br);
