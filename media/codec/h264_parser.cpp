#include "h264_parser.h"

#include <vector>

#include "bit_reader.h"
#include "media_util.h"

namespace {

// Sizes above this are not pictures but misread bits.
const int64_t kMaxDimension = 65535;

void skip_scaling_list(bit_reader *br, int size)
{
    int64_t next = 8;
    for (int k = 0; k < size; k++) {
        int64_t delta = bit_read_se(br);
        next = ((next + delta) % 256 + 256) % 256;
        if (next == 0) {
            break;
        }
    }
}

}  // namespace

void h264_parser_init(h264_parser *h)
{
    if (h == nullptr) {
        return;
    }
    h->width = 0;
    h->height = 0;
    h->log2_max_frame_num = -1;
    h->poc_type = -1;
    h->log2_max_poc_lsb = -1;
}

int h264_parser_parse(h264_parser *h, const h264_nal_info *nal, int *new_picture)
{
    if (h == nullptr || nal == nullptr || nal->nal_type != 7 || nal->data == nullptr || nal->len <= 0) {
        return -1;
    }
    if (new_picture != nullptr) {
        *new_picture = 1;
    }
    // The fields are read from the unescaped payload: an emulation-prevention
    // byte inside the SPS would otherwise shift every later field.
    std::vector<uint8_t> rbsp(nal->len);
    int rbsp_len = remove_emulation_bytes(rbsp.data(), nal->len, nal->data, nal->len);
    bit_reader br;
    bit_reader_init(&br, rbsp.data(), rbsp_len);

    uint32_t profile = bit_read(&br, 8);
    bit_skip(&br, 16);
    bit_read_ue(&br);  // SPS identifier
    uint32_t chroma = 1;  // 4:2:0 unless the profile can say otherwise
    if (profile >= 100) {
        chroma = bit_read_ue(&br);
        if (chroma == 3) {
            bit_skip(&br, 1);  // separate colour planes
        }
        bit_read_ue(&br);  // luma bit depth - 8
        bit_read_ue(&br);  // chroma bit depth - 8
        bit_skip(&br, 1);  // transform bypass
        if (bit_read(&br, 1)) {
            int lists = chroma == 3 ? 12 : 8;  // 4:4:4 has 8x8 lists for Cb and Cr too
            for (int list = 0; list < lists; list++) {
                if (bit_read(&br, 1)) {
                    skip_scaling_list(&br, list < 6 ? 16 : 64);
                }
            }
        }
    }
    int64_t log2_max_frame_num = int64_t(bit_read_ue(&br)) + 4;
    uint32_t poc_type = bit_read_ue(&br);
    int64_t log2_max_poc_lsb = -1;
    if (poc_type == 0) {
        log2_max_poc_lsb = int64_t(bit_read_ue(&br)) + 4;
    } else if (poc_type == 1) {
        bit_skip(&br, 1);
        bit_read_se(&br);
        bit_read_se(&br);
        uint32_t cycle = bit_read_ue(&br);
        for (uint32_t k = 0; k < cycle && k < 256; k++) {
            bit_read_se(&br);
        }
    }
    bit_read_ue(&br);  // reference frames
    bit_skip(&br, 1);  // gaps allowed
    int64_t width = (int64_t(bit_read_ue(&br)) + 1) * 16;
    int64_t height_map_units = int64_t(bit_read_ue(&br)) + 1;
    int frame_mbs_only = static_cast<int>(bit_read(&br, 1));
    if (!frame_mbs_only) {
        bit_skip(&br, 1);  // adaptive frame/field
    }
    // Field-coded streams count map units of two macroblock rows.
    int64_t height = height_map_units * 16 * (2 - frame_mbs_only);
    bit_skip(&br, 1);  // direct 8x8 inference
    if (bit_read(&br, 1)) {
        int64_t left = bit_read_ue(&br);
        int64_t right = bit_read_ue(&br);
        int64_t top = bit_read_ue(&br);
        int64_t bottom = bit_read_ue(&br);
        // Crop units follow the chroma subsampling (none for monochrome).
        int64_t unit_x = (chroma == 1 || chroma == 2) ? 2 : 1;
        int64_t unit_y = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
        width -= unit_x * (left + right);
        height -= unit_y * (top + bottom);
    }
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
        return -1;
    }
    h->width = static_cast<int>(width);
    h->height = static_cast<int>(height);
    h->log2_max_frame_num = log2_max_frame_num > 16 ? 16 : static_cast<int>(log2_max_frame_num);
    h->poc_type = poc_type > 2 ? 2 : static_cast<int>(poc_type);
    h->log2_max_poc_lsb = log2_max_poc_lsb > 16 ? 16 : static_cast<int>(log2_max_poc_lsb);
    return 0;
}
