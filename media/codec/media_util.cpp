/*
 * Scans Annex-B byte streams for start codes, reads NAL headers and leading slice-header fields to
 * classify access units, strips emulation-prevention bytes and formats SDP a=fmtp lines.
 * find_start_code is the primitive: next_nal_unit and unit_access_by_nal walk a buffer by calling
 * it again past each code. The fmtp builders unescape a parameter set only to read its profile
 * fields, and base64-encode it as given.
 */
#include "media_util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/base64.h>
}

#include "bit_reader.h"

namespace {

inline bool is_start3(const uint8_t *q)
{
    return q[0] == 0 && q[1] == 0 && q[2] == 1;
}

// Non-zero when the 32-bit word has a zero byte.
inline uint32_t has_zero_byte(uint32_t w)
{
    // Example: w = 0x11002233 gives 0x0FFF2132 & 0xEEFFDDCC & 0x80808080 = 0x00800000, non-zero.
    return (w - 0x01010101u) & ~w & 0x80808080u;
}

// Base64 text of a byte range, with room for the padding of short input.
bool base64_text(const uint8_t *data, int len, std::string &out)
{
    // Null data is accepted only with len 0.
    if (len < 0 || (len > 0 && data == nullptr)) {
        return false;
    }
    std::vector<char> text(AV_BASE64_SIZE(len));
    if (av_base64_encode(text.data(), static_cast<int>(text.size()), data, len) == nullptr) {
        return false;
    }
    out.assign(text.data());
    return true;
}

// Appends formatted text within buf, keeping it terminated.
void append_text(char *buf, int size, const char *text)
{
    // strnlen bounds the scan if buf holds no terminator. A full buffer takes nothing more, and
    // snprintf cuts text to what fits.
    int used = static_cast<int>(strnlen(buf, size));
    if (used >= size - 1) {
        return;
    }
    snprintf(buf + used, size - used, "%s", text);
}

}  // namespace

const uint8_t *find_start_code(const uint8_t *p, const uint8_t *end)
{
    // Fewer than 4 bytes cannot hold a 3-byte code plus the byte after it.
    if (p == nullptr || end == nullptr || end - p < 4) {
        return end;
    }
    // A start code at q needs q + 3 < end: candidates are [p, last).
    const uint8_t *last = end - 3;
    const uint8_t *q = p;
    const uint8_t *found = nullptr;

    // Byte steps until q is 4-aligned, so the word loop reads aligned words.
    while (q < last && (reinterpret_cast<uintptr_t>(q) & 3) != 0) {
        if (is_start3(q)) {
            found = q;
            break;
        }
        q++;
    }
    // Whole words: without a zero byte in [q, q + 4) no start code can begin
    // there, since its first two bytes are zero.
    while (found == nullptr && q + 4 <= last) {
        uint32_t w;
        memcpy(&w, q, 4);
        // is_start3(q + k) reads up to q + 5, which q + 4 <= last keeps below end.
        if (has_zero_byte(w)) {
            for (int k = 0; k < 4; k++) {
                if (is_start3(q + k)) {
                    found = q + k;
                    break;
                }
            }
        }
        q += 4;
    }
    while (found == nullptr && q < last) {
        if (is_start3(q)) {
            found = q;
            break;
        }
        q++;
    }
    if (found == nullptr) {
        return end;
    }
    // A zero just before 00 00 01 makes a 4-byte code. In 00 00 00 01 the match is at the second
    // zero, and the first zero is returned. found > p keeps the result inside the range.
    if (found > p && found[-1] == 0) {
        return found - 1;
    }
    return found;
}

const uint8_t *next_nal_unit(const uint8_t *data, int len, int *start_code_len, int *nal_len)
{
    int sc_dummy = 0;
    int len_dummy = 0;
    // Null outputs are redirected to locals, so a caller may ask for either value alone.
    int &sc = start_code_len ? *start_code_len : sc_dummy;
    int &nl = nal_len ? *nal_len : len_dummy;
    sc = 0;
    nl = 0;
    if (data == nullptr || len <= 0) {
        return nullptr;
    }
    const uint8_t *end = data + len;
    const uint8_t *s = find_start_code(data, end);
    if (s == end) {
        nl = len;
        return nullptr;
    }
    // find_start_code leaves at least one byte after the 01.
    if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 1) {
        sc = 4;
    } else {
        sc = 3;
    }
    const uint8_t *payload = s + sc;
    const uint8_t *next = find_start_code(payload, end);
    // Counted from the start code to the next code's first byte: a 4-byte code and 10 payload
    // bytes give 14.
    nl = sc + static_cast<int>(next - payload);
    return next;
}

// Skips a 4- or 3-byte start code and returns the header byte after it; without a start code, p[0]
// is the header. Empty input gives -1.
static int first_nal_header(const uint8_t *p, int len)
{
    if (p == nullptr || len <= 0) {
        return -1;
    }
    if (len >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        return p[4];
    }
    if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        return p[3];
    }
    return p[0];
}

// Empty input gives 0. The H.264 type is the low five bits of the header byte, and the H.265 type
// is bits 1 to 6.
int h264_nal_type(const uint8_t *p, int len)
{
    int h = first_nal_header(p, len);
    return h < 0 ? 0 : (h & 0x1F);
}

int h265_nal_type(const uint8_t *p, int len)
{
    int h = first_nal_header(p, len);
    return h < 0 ? 0 : ((h >> 1) & 0x3F);
}

int h264_is_key_nal(int nal_type)
{
    return nal_type == 5 || nal_type == 6;
}

int h265_is_key_nal(int nal_type)
{
    return (nal_type >= 16 && nal_type <= 23) || nal_type == 39 || nal_type == 40;
}

namespace {

// Calls fn(nal, nal_len) for each NAL unit (without start code) until fn
// gives something other than -1: how the access unit stands, decided by
// its first picture; VIDEO_UNIT_NO_PICTURE when no unit decides.
template <class Fn>
int unit_access_by_nal(const uint8_t *data, int len, Fn fn)
{
    if (data == nullptr || len <= 0) {
        return VIDEO_UNIT_NO_PICTURE;
    }
    const uint8_t *end = data + len;
    const uint8_t *p = find_start_code(data, end);
    // find_start_code points at the code's first zero; the zeros and then the 01 are skipped.
    while (p < end) {
        while (p < end && *p == 0) {
            p++;
        }
        p++;  // the 01
        const uint8_t *next = find_start_code(p, end);
        // The unit ends at the next code's first zero; when next is end, this is the last call.
        int r = fn(p, static_cast<int>(next - p));
        if (r != -1) {
            return r;
        }
        p = next;
    }
    return VIDEO_UNIT_NO_PICTURE;
}

// slice_type of an H.264 slice header (after the NAL header byte), or -1.
int h264_slice_type(const uint8_t *rbsp, int len)
{
    // Unescapes only as much of the slice header as fits in 16 bytes, and the reader is bounded to
    // what was written.
    uint8_t head[16];
    int n = remove_emulation_bytes(head, sizeof(head), rbsp, static_cast<unsigned>(len));
    bit_reader br;
    bit_reader_init(&br, head, n);
    bit_read_ue(&br);  // first_mb_in_slice
    uint32_t type = bit_read_ue(&br);
    return type <= 9 ? static_cast<int>(type) : -1;
}

}  // namespace

int h264_unit_access(const uint8_t *data, int len)
{
    return unit_access_by_nal(data, len, [](const uint8_t *nal, int n) {
        // Shorter units hold no slice data and are passed over.
        if (n < 2) {
            return -1;
        }
        int type = nal[0] & 0x1F;
        if (type == 5) {
            return static_cast<int>(VIDEO_UNIT_START);
        }
        if (type >= 1 && type <= 4) {
            // An I slice outside an IDR: what closed-GOP cameras without IDR
            // and open-GOP streams offer as their entry points.
            int slice = h264_slice_type(nal + 1, n - 1);
            return static_cast<int>(slice == 2 || slice == 7 ? VIDEO_UNIT_START : VIDEO_UNIT_DEPENDENT);
        }
        // Parameter sets, SEI and other non-slice units leave the decision to the next unit.
        return -1;
    });
}

int h265_unit_access(const uint8_t *data, int len)
{
    return unit_access_by_nal(data, len, [](const uint8_t *nal, int n) {
        // Needs the two-byte header plus at least one byte.
        if (n < 3) {
            return -1;
        }
        int type = (nal[0] >> 1) & 0x3F;
        if (type >= 16 && type <= 23) {
            return static_cast<int>(VIDEO_UNIT_START);
        }
        if (type == 8 || type == 9) {
            return static_cast<int>(VIDEO_UNIT_LEADING);
        }
        // Other types below 32 are slices that depend on earlier pictures. Types 32 and up are
        // non-slice units and defer to the next unit.
        return type < 32 ? static_cast<int>(VIDEO_UNIT_DEPENDENT) : -1;
    });
}

int mpeg4_unit_access(const uint8_t *data, int len)
{
    if (data == nullptr) {
        return VIDEO_UNIT_NO_PICTURE;
    }
    // i + 4 < len keeps the byte after the VOP start code 00 00 01 B6 in range, and a negative len
    // scans nothing. The first VOP found decides.
    for (int i = 0; i + 4 < len; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            // vop_coding_type, the first two bits: 0 is an intra VOP.
            return (data[i + 4] >> 6) == 0 ? VIDEO_UNIT_START : VIDEO_UNIT_DEPENDENT;
        }
    }
    return VIDEO_UNIT_NO_PICTURE;
}

int remove_emulation_bytes(uint8_t *dst, unsigned dst_size, const uint8_t *src, unsigned src_size)
{
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    unsigned i = 0;
    unsigned j = 0;
    while (i < src_size && j < dst_size) {
        // Each 00 00 03 loses its 03 and scanning resumes after it, so 00 00 03 01 becomes 00 00
        // 01.
        if (i + 2 < src_size && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 3) {
            // Both zeros must fit, or the copy stops instead of writing half a pair.
            if (j + 2 > dst_size) {
                break;
            }
            dst[j++] = 0;
            dst[j++] = 0;
            i += 3;
        } else {
            dst[j++] = src[i++];
        }
    }
    return static_cast<int>(j);
}

int make_aac_config(int samplerate, int channels, uint8_t *out, int out_size)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    if (out == nullptr || out_size < 2) {
        return 0;
    }
    // Rates not in the table fall back to index 4, 44100 Hz.
    int index = 4;
    for (int k = 0; k < static_cast<int>(sizeof(rates) / sizeof(rates[0])); k++) {
        if (rates[k] == samplerate) {
            index = k;
            break;
        }
    }
    const int object_type = 2;  // AAC LC
    // The fields are 5 bits of object type, 4 of rate index, 4 of channels and 3 zero bits. For
    // example, 48000 Hz stereo has index 3 and gives 0x11 0x90.
    out[0] = static_cast<uint8_t>((object_type << 3) | (index >> 1));
    out[1] = static_cast<uint8_t>(((index & 1) << 7) | ((channels & 0x0F) << 3));
    return 2;
}

void build_aac_fmtp(char *buf, int size, int payload_type, const uint8_t *config, int config_len)
{
    if (buf == nullptr || size <= 0 || (config == nullptr && config_len > 0)) {
        return;
    }
    // snprintf cuts the prefix to size. append_text then adds each config byte as two upper-case
    // hex digits and stops once buf is full.
    snprintf(buf, size,
             "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=",
             payload_type);
    for (int k = 0; k < config_len; k++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", config[k]);
        append_text(buf, size, hex);
    }
}

void build_h264_fmtp(char *buf, int size, int payload_type, const uint8_t *sps, int sps_len,
                     const uint8_t *pps, int pps_len)
{
    if (buf == nullptr || size <= 0 || sps == nullptr || sps_len <= 0) {
        return;
    }
    std::vector<uint8_t> raw(sps_len);
    // Unescaped only to read the three bytes after the header byte: 42 C0 1F there gives
    // profile-level-id 42C01F.
    if (remove_emulation_bytes(raw.data(), sps_len, sps, sps_len) < 4) {
        return;
    }
    unsigned profile_level_id = raw[1] << 16 | raw[2] << 8 | raw[3];
    std::string sps_text, pps_text;
    // A negative pps_len counts as empty; a null pps with a positive length drops the line.
    if (!base64_text(sps, sps_len, sps_text) || !base64_text(pps, pps_len < 0 ? 0 : pps_len, pps_text)) {
        return;
    }
    snprintf(buf, size, "a=fmtp:%d packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=%s,%s",
             payload_type, profile_level_id, sps_text.c_str(), pps_text.c_str());
}

void build_h265_fmtp(char *buf, int size, int payload_type, const uint8_t *sps, int sps_len,
                     const uint8_t *pps, int pps_len, const uint8_t *vps, int vps_len)
{
    if (buf == nullptr || size <= 0 || vps == nullptr || vps_len <= 6) {
        return;
    }
    std::vector<uint8_t> raw(vps_len);
    // 18 unescaped bytes reach the level byte: two header bytes and four VPS bytes come before the
    // profile fields, which start at byte 6.
    if (remove_emulation_bytes(raw.data(), vps_len, vps, vps_len) < 18) {
        return;
    }
    // Byte 6 packs profile space (2 bits), tier (1 bit) and profile (5 bits). Bytes 7 to 10 are
    // skipped, 11 to 16 become interop-constraints, and byte 17 is the level.
    unsigned profile_space = raw[6] >> 6;
    unsigned tier_flag = (raw[6] >> 5) & 1;
    unsigned profile_id = raw[6] & 0x1F;
    unsigned level_id = raw[17];
    // Twelve hex digits and the terminator.
    char interop[13];
    snprintf(interop, sizeof(interop), "%02X%02X%02X%02X%02X%02X", raw[11], raw[12], raw[13], raw[14],
             raw[15], raw[16]);
    std::string vps_text, sps_text, pps_text;
    if (!base64_text(vps, vps_len, vps_text) || !base64_text(sps, sps_len < 0 ? 0 : sps_len, sps_text) ||
        !base64_text(pps, pps_len < 0 ? 0 : pps_len, pps_text)) {
        return;
    }
    snprintf(buf, size,
             "a=fmtp:%d profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;interop-constraints=%s;"
             "sprop-vps=%s;sprop-sps=%s;sprop-pps=%s",
             payload_type, profile_space, profile_id, tier_flag, level_id, interop, vps_text.c_str(),
             sps_text.c_str(), pps_text.c_str());
}
