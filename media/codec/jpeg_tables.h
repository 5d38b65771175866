// The standard Huffman tables of ITU-T T.81 Annex K.3, shared by the JPEG
// packetizer (which checks a picture uses them) and the depacketizer (which
// writes them into rebuilt headers).
#pragma once

#include <cstdint>

// Each as its DHT entry: class/id byte, 16 code counts, values.
extern const uint8_t jpeg_std_dc_lum[29];
extern const uint8_t jpeg_std_dc_chr[29];
extern const uint8_t jpeg_std_ac_lum[179];
extern const uint8_t jpeg_std_ac_chr[179];

struct JPEG_STD_TABLE {
    const uint8_t *bytes;
    int len;
};
// Luminance DC, chrominance DC, luminance AC, chrominance AC.
extern const JPEG_STD_TABLE jpeg_std_tables[4];
