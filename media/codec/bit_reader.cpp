/*
 * Reads bits most significant first from a byte range, keeping its position as a byte pointer plus
 * the bits left in that byte. Reads and skips past the end leave the reader at the end and yield
 * zero bits.
 */
#include "bit_reader.h"

void bit_reader_init(bit_reader *br, const uint8_t *data, int len)
{
    br->start = data;
    br->cur = data;
    // A null pointer or a non-positive length gives an empty range.
    br->end = (data != nullptr && len > 0) ? data + len : data;
    br->left = 8;
}

uint32_t bit_read(bit_reader *br, int n)
{
    uint32_t v = 0;
    for (int k = 0; k < n; k++) {
        uint32_t bit = 0;
        if (br->cur < br->end) {
            bit = (*br->cur >> (br->left - 1)) & 1;
            if (--br->left == 0) {
                br->cur++;
                br->left = 8;
            }
        }
        v = (v << 1) | bit;
    }
    return v;
}

void bit_skip(bit_reader *br, int n)
{
    if (n <= 0 || br->cur >= br->end) {
        return;
    }
    int64_t pos = (br->cur - br->start) * 8 + (8 - br->left) + n;
    int64_t total = (br->end - br->start) * 8;
    if (pos >= total) {
        br->cur = br->end;
        br->left = 8;
        return;
    }
    br->cur = br->start + pos / 8;
    br->left = 8 - static_cast<int>(pos % 8);
}

uint32_t bit_read_ue(bit_reader *br)
{
    int zeros = 0;
    while (zeros < 32 && br->cur < br->end && bit_read(br, 1) == 0) {
        zeros++;
    }
    // Worked: bits 00101 give 2 zeros, then 01, so 3 + 1 = 4. Thirty-two zeros would exceed 32
    // bits, hence the saturation.
    uint64_t v = (uint64_t(1) << zeros) - 1 + bit_read(br, zeros);
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

int64_t bit_read_se(bit_reader *br)
{
    uint32_t k = bit_read_ue(br);
    if (k & 1) {
        // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
        return (int64_t(k) + 1) / 2;
    }
    return -(int64_t(k) / 2);
}

int bit_at_end(const bit_reader *br)
{
    return br->cur >= br->end;
}
