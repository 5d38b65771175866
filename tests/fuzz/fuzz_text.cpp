// Peer text through the scanners: tokens, parameter lists, lines and URLs.
// Every loop must make progress; a stuck loop aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys_text.h"

namespace {

// Each token starts where the last one ended. Every step must advance the position and leave a
// string shorter than dest_size, or the target aborts.
void tokens(const char *text, int limit, int dest_size, int mode)
{
    std::vector<char> dest(static_cast<size_t>(dest_size));
    int start = 0;
    int next = 0;
    while (get_token(text, start, limit, dest.data(), dest_size, &next, mode)) {
        if (next <= start || strlen(dest.data()) >= static_cast<size_t>(dest_size)) {
            abort();
        }
        start = next;
    }
}

// get_line walks a NUL-terminated copy by the bytes it reports used, and a step that uses nothing
// while more is still set aborts. get_line_len then walks the original bytes by offset and must
// also move forward each time.
void lines(const char *data, int len)
{
    std::vector<char> buf(data, data + len);
    buf.push_back('\0');
    char *p = buf.data();
    int left = len;
    int more = 1;
    while (more) {
        int used = 0;
        if (!get_line(p, left, &used, &more)) {
            break;
        }
        if (used == 0 && more) {
            abort();
        }
        p += used;
        left -= used;
    }
    int start = 0;
    int line_len = 0;
    int next = 0;
    while (get_line_len(data, start, len, &line_len, &next)) {
        if (next <= start) {
            abort();
        }
        start = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Empty input has no knob byte. Inputs above 64 KiB are skipped.
    if (size == 0 || size > 65536) {
        return 0;
    }
    // The first byte picks sizes, so that short destinations and limits
    // inside the text are reached too.
    uint8_t knob = data[0];
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    int len = static_cast<int>(size - 1);
    // With the top bit set, the limit is the low six bits taken modulo len+1, so it lands inside
    // the text: knob 0xC5 with len 3 gives 5 % 4 = 1. Otherwise the limit is the whole length. The
    // destination size runs from 1 to 32, taken from the low five bits.
    int limit = (knob & 0x80) != 0 && len > 0 ? (knob & 0x3F) % (len + 1) : len;
    int dest_size = 1 + (knob & 0x1F);

    tokens(text.data(), limit, dest_size, TOKEN_ANY);
    // A second pass covers the whole length, with a 64-byte destination in digit mode.
    tokens(text.data(), len, 64, TOKEN_DIGITS);

    char value[64];
    // An empty name and a comma are among the keys, so degenerate lookups run as well.
    static const char *names[] = {"realm", "nonce", "uri", "a", "", ","};
    for (const char *name : names) {
        // The destination size is capped at the 64 bytes value holds.
        get_param_value(text.data(), limit, name, value, dest_size < 64 ? dest_size : 64);
    }

    lines(text.data(), len);

    char scheme[8], user[16], password[16], host[32], path[64];
    int port = 0;
    url_split(text.data(), scheme, sizeof(scheme), user, sizeof(user), password, sizeof(password), host,
              sizeof(host), &port, path, sizeof(path));
    // Null is passed for the unwanted parts, and the knob's small size is used for host and path,
    // so truncation is reached.
    url_split(text.data(), nullptr, 0, nullptr, 0, nullptr, 0, host, dest_size, nullptr, path, dest_size);

    std::vector<char> decoded(static_cast<size_t>(len) + 1);
    // Decoding must never lengthen the text, so a result above len aborts.
    int n = url_decode(decoded.data(), text.data(), len);
    if (n > len) {
        abort();
    }
    // The output has 4 to 128 bytes, and a returned length equal to or above that size aborts.
    std::vector<char> encoded(static_cast<size_t>(dest_size) * 4);
    int m = url_encode(text.data(), len, encoded.data(), static_cast<int>(encoded.size()));
    if (m >= static_cast<int>(encoded.size())) {
        abort();
    }
    return 0;
}
