// Start-code scan, NAL walking and emulation-byte removal over arbitrary
// bytes, checked against a plain byte-by-byte scan.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media_util.h"

// Reference scan: returns the first 00 00 01 at or after p, moved back one byte to a four-byte
// start code when a zero precedes it inside the range, and returns end when there is none.
static const uint8_t *slow_find(const uint8_t *p, const uint8_t *end)
{
    // The loop needs one byte after the 00 00 01, so a start code in the last three bytes is not
    // found: for the three bytes 00 00 01 alone the loop never runs and end is returned.
    for (const uint8_t *q = p; q + 3 < end; q++) {
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) {
            return (q > p && q[-1] == 0) ? q - 1 : q;
        }
    }
    return end;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Own copy, so that reads past the end are caught.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t *p = buf.data();
    const uint8_t *end = p + size;
    int len = static_cast<int>(size);

    // find_start_code must return the same pointer as the reference from each of the first eight
    // offsets, so starts inside and just after a start code are compared too.
    for (size_t from = 0; from < size && from < 8; from++) {
        if (find_start_code(p + from, end) != slow_find(p + from, end)) {
            abort();
        }
    }

    const uint8_t *cur = p;
    int walked = 0;
    // Each step must move strictly forward, stay within end and report a NAL length no shorter
    // than its start code. More than len+1 steps aborts, which catches a walk that never reaches
    // null or end.
    while (cur != nullptr && cur < end) {
        int sc = 0;
        int nal_len = 0;
        const uint8_t *next = next_nal_unit(cur, static_cast<int>(end - cur), &sc, &nal_len);
        if (next != nullptr && (next <= cur || next > end || nal_len < sc)) {
            abort();
        }
        cur = next;
        if (++walked > len + 1) {
            abort();
        }
    }
    h264_nal_type(p, len);
    h265_nal_type(p, len);

    std::vector<uint8_t> out(size);
    // The output is sized to the input, so the returned length must lie between zero and size.
    int n = remove_emulation_bytes(out.data(), static_cast<unsigned>(size), p, static_cast<unsigned>(size));
    if (n < 0 || static_cast<size_t>(n) > size) {
        abort();
    }

    // The fmtp builders take the input as parameter sets.
    char line[512];
    // The halves are the two H.264 sets, and H.265 splits the first half again: len 10 gives half
    // 5 and pieces of 2, 3 and 5 bytes. AAC gets at most the first 64 bytes.
    int half = len / 2;
    build_h264_fmtp(line, sizeof(line), 96, p, half, p + half, len - half);
    build_h265_fmtp(line, sizeof(line), 96, p, half / 2, p + half / 2, half - half / 2, p + half, len - half);
    build_aac_fmtp(line, sizeof(line), 97, p, len < 64 ? len : 64);
    // Only the last builder's output is checked here: it must end with a NUL inside the 512 bytes.
    if (strnlen(line, sizeof(line)) >= sizeof(line)) {
        abort();
    }
    return 0;
}
