// The two drawn widgets of the dark theme: a rounded push button on a canvas
// and a single-line entry framed by a border that lights up on focus.
#pragma once

#include "tk_host.h"

#include <functional>
#include <string>
#include <vector>

// Gives Tk's own dialogs (message boxes) and menus the dark theme's
// colours and fonts, and their buttons Russian words.
void hp_apply_theme(TkHost& host);

// The flat border, in the field's colour, that keeps entry text off the
// field's edge.
inline constexpr const char* HP_ENTRY_INSET = "4";

struct RoundedButtonOptions {
    std::string text;
    std::function<void()> command;
    std::string bg;          // empty: accent
    std::string fg = "#ffffff";
    std::string hover_bg;    // empty: accent_hover
    int width = 160;
    int height = 40;
    int radius = 12;
    int font_size = 10;
    std::string icon_text;
    TkArgs options;          // further canvas options, passed unchanged
};

class RoundedButton {
public:
    // Creates the canvas at path (a child of an existing widget) and draws it.
    RoundedButton(TkHost& host, const std::string& path, const RoundedButtonOptions& opt);
    ~RoundedButton();
    RoundedButton(const RoundedButton&) = delete;
    RoundedButton& operator=(const RoundedButton&) = delete;

    void set_disabled(bool disabled);
    void configure_bg(const std::string& parent_bg);

    std::string _round_rect(int x1, int y1, int x2, int y2, int r, const TkArgs& options);
    void _draw(const std::string& color, bool glow = false);
    void _on_enter();
    void _on_leave();
    void _on_click();

    const std::string path;
    std::function<void()> command;
    std::string bg, fg, hover_bg;
    int w, h, r;
    std::string text, icon_text;
    int font_size;
    bool _disabled = false;

private:
    // The largest size up to font_size at which label fits between the
    // rounded ends.
    int fitting_font_size(const std::string& label);
    TkHost& host_;
    std::vector<std::string> commands_;
};

class ModernEntry {
public:
    // The frame at path with its inner entry at path + ".entry".
    ModernEntry(TkHost& host, const std::string& path, const std::string& textvariable,
                int width = 22, const std::string& show = "");
    ~ModernEntry();
    ModernEntry(const ModernEntry&) = delete;
    ModernEntry& operator=(const ModernEntry&) = delete;

    const std::string path;
    const std::string entry;

private:
    TkHost& host_;
    std::vector<std::string> commands_;
};
