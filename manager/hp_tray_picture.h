// The tray's default picture, drawn pixel by pixel: a dark tile with a rounded,
// outlined panel and a play sign on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int HP_TRAY_PICTURE_SIZE = 64;

// Opaque RGB, rows from the top, HP_TRAY_PICTURE_SIZE squared pixels.
std::vector<uint8_t> hp_tray_default_picture();

// The colour of one pixel as "#rrggbb".
std::string hp_tray_pixel_color(const std::vector<uint8_t>& rgb, int x, int y);

// A picture of w x h RGBA pixels fitted into a square of side pixels: scaled
// by the share of each source pixel that a target pixel covers, aspect kept,
// centred on transparent pixels. RGBA, rows from the top.
std::vector<uint8_t> hp_picture_scale(const std::vector<uint8_t>& rgba, int w, int h, int side);
