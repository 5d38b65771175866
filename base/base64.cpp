/*
 * Converts between bytes and Base64 text in the standard alphabet with '=' padding, and turns
 * bytes into lower-case hex text. Encoding works in three-byte groups through base64_encode_group
 * and pads the last partial group. Decoding goes one character at a time through b64_value and
 * carries the previous character's value from one step to the next. No state is kept between
 * calls, and the caller supplies every buffer and its size.
 */
#include "base64.h"

namespace {

const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, or -1.
int b64_value(unsigned char c)
{
    // Maps by range instead of searching k_alphabet, so 'a' gives 26 and '/' gives 63; every other
    // byte, '=' included, gives -1.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int is_base64_char(char c)
{
    return b64_value((unsigned char)c) >= 0 ? 1 : 0;
}

void base64_encode_group(const unsigned char src[3], char dst[4])
{
    // Splits the 24 bits into four 6-bit indexes, high bits first: "Man" (77, 97, 110) gives 19,
    // 22, 5, 46, which is "TWFu".
    dst[0] = k_alphabet[src[0] >> 2];
    dst[1] = k_alphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
    dst[2] = k_alphabet[((src[1] & 0x0F) << 2) | (src[2] >> 6)];
    dst[3] = k_alphabet[src[2] & 0x3F];
}

unsigned base64_encode(const unsigned char *src, unsigned len, char *dst, unsigned dst_size)
{
    // Computed in 64 bits so 4 * ceil(len / 3) cannot wrap; len 5 gives 4 * 2 = 8, so dst_size
    // must be at least 9 to hold the terminator as well.
    unsigned long long need = 4ULL * ((len + 2ULL) / 3);
    if (dst == nullptr || dst_size == 0 || (unsigned long long)dst_size - 1 < need) {
        return 0;
    }
    if (len > 0 && src == nullptr) {
        return 0;
    }

    unsigned o = 0;
    unsigned i = 0;
    for (; i + 3 <= len; i += 3) {
        base64_encode_group(src + i, dst + o);
        o += 4;
    }
    // rest is 0, 1 or 2. With len 5 the loop stops at i 3 and rest is 2, so the group is encoded
    // with a zero third byte and its last character becomes '='. With rest 1 the last two
    // characters become '='.
    unsigned rest = len - i;
    if (rest > 0) {
        unsigned char last[3] = {src[i], rest == 2 ? src[i + 1] : (unsigned char)0, 0};
        base64_encode_group(last, dst + o);
        dst[o + 3] = '=';
        if (rest == 1) {
            dst[o + 2] = '=';
        }
        o += 4;
    }
    dst[o] = '\0';
    return o;
}

int base64_decode(const char *src, unsigned len, unsigned char *dst, unsigned dst_size)
{
    if (src == nullptr || (dst == nullptr && dst_size > 0)) {
        return 0;
    }

    unsigned out = 0;
    unsigned i = 0;
    int group_pos = 0;     // characters of the current group seen
    unsigned bits = 0;     // value of the previous character in the group

    for (; i < len && src[i] != '\0'; i++) {
        // Checked before every character, including ones that are skipped or write nothing, so a
        // full dst followed by any leftover source, even a trailing newline, returns -1.
        if (out >= dst_size) {
            // Full while the source still has something to say.
            return -1;
        }
        unsigned char c = (unsigned char)src[i];
        // '=' only restarts the group count and does not stop decoding, so any text after padding
        // is decoded as a new group.
        if (c == '=') {
            group_pos = 0;
            continue;
        }
        int v = b64_value(c);
        if (v < 0) {
            continue;
        }
        // The first character of a group writes nothing, and each later one completes a byte from
        // the previous value's low bits and its own high bits. For "TWE=" (19, 22, 4), position 1
        // writes (19 << 2) | (22 >> 4) = 77, position 2 writes (6 << 4) | (4 >> 2) = 97, and '='
        // then ends the group, giving "Ma".
        switch (group_pos) {
        case 0:
            break;
        case 1:
            dst[out++] = (unsigned char)((bits << 2) | (v >> 4));
            break;
        case 2:
            dst[out++] = (unsigned char)(((bits & 0x0F) << 4) | (v >> 2));
            break;
        default:
            dst[out++] = (unsigned char)(((bits & 0x03) << 6) | v);
            break;
        }
        bits = (unsigned)v;
        group_pos = (group_pos + 1) & 3;
    }
    return (int)out;
}

int base64_check(const char *text, int len)
{
    if (text == nullptr || len <= 0 || (len & 1) != 0) {
        return 0;
    }
    int pad = 0;
    for (int i = len - 1; i >= 0 && text[i] == '='; i--) {
        pad++;
    }
    return pad <= 2 ? 1 : 0;
}

int bin_to_hex_str(const unsigned char *bin, int len, char *out, int out_size)
{
    static const char k_hex[] = "0123456789abcdef";
    // out needs 2 * len digits plus the terminator, so out_size must exceed 2 * len; capping len
    // at 65535 keeps 2 * len within int.
    if (bin == nullptr || out == nullptr || len < 0 || len > 65535 || out_size <= 2 * len) {
        return 0;
    }
    for (int i = 0; i < len; i++) {
        out[2 * i] = k_hex[bin[i] >> 4];
        out[2 * i + 1] = k_hex[bin[i] & 0x0F];
    }
    out[2 * len] = '\0';
    return 1;
}
