// Colours, fonts and built-in texts of the manager.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct HpColor {
    const char* key;
    const char* value;
};

extern const std::array<HpColor, 21> COLORS;

// The colour of a theme key; an unknown key gives the empty string.
std::string hp_color(std::string_view key);

// Fonts are chosen here alone: the Windows families of the design map to the
// nearest families installed on every Debian desktop.
inline constexpr const char* HP_FONT_UI = "DejaVu Sans";       // for "Segoe UI"
inline constexpr const char* HP_FONT_MONO = "DejaVu Sans Mono"; // for "Cascadia Code"
// A Tk font description: family, size in points and style words.
std::string hp_font(int size, std::string_view style = "", bool mono = false);

// Built-in configuration texts, LF line ends; written with CR LF.
extern const char* const DEFAULT_ONVIF_CFG;
extern const char* const DEFAULT_RTSP_CFG;

// Strips leading and trailing white space, as the built-in texts are written.
std::string hp_strip(std::string_view s);
