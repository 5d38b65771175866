#include "hp_widgets.h"

#include "hp_theme.h"

namespace {

// Signs that only a colour emoji font draws keep their own colours whatever
// the label's colour is: a disabled button shows a plain sign of the same
// meaning instead, greyed with its label.
std::string monochrome_icon(const std::string& icon)
{
    if (icon == "⏹")
        return "■";
    return icon;
}

} // namespace

void hp_apply_theme(TkHost& host)
{
    // Tk's own message boxes and menus take their looks from the option
    // database and the ttk style, not from the widgets of the window: both
    // are given the dark theme.
    const std::string bg = hp_color("bg"), text = hp_color("text");
    const std::pair<const char*, std::string> options[] = {
        {"*Menu.background", hp_color("surface")},
        {"*Menu.foreground", text},
        {"*Menu.activeBackground", hp_color("accent")},
        {"*Menu.activeForeground", "#ffffff"},
        {"*Menu.disabledForeground", hp_color("text_muted")},
        {"*Menu.selectColor", hp_color("accent")},
        {"*Menu.font", hp_font(10)},
        {"*Menu.relief", "solid"},
        {"*Menu.borderWidth", "1"},
        {"*Menu.activeBorderWidth", "0"},
        {"*Dialog.background", bg},
        {"*Dialog.msg.font", hp_font(10)},
        {"*Dialog.dtl.font", hp_font(9)},
        // Wide enough for the longest line of the manager's messages: a
        // line that wrapped would leave its last word alone.
        {"*Dialog.msg.wrapLength", "5i"},
        {"*Dialog.dtl.wrapLength", "5i"},
    };
    for (const auto& [pattern, value] : options)
        host.call({"option", "add", pattern, value});
    host.call({"ttk::style", "configure", ".", "-background", bg, "-foreground", text,
               "-font", hp_font(10), "-focuscolor", hp_color("accent")});
    host.call({"ttk::style", "configure", "TButton", "-background", hp_color("surface2"),
               "-foreground", text, "-bordercolor", hp_color("border"), "-lightcolor",
               hp_color("border"), "-darkcolor", hp_color("border"), "-relief", "flat",
               "-padding", "10 4"});
    host.call({"ttk::style", "map", "TButton", "-background",
               "active " + hp_color("accent") + " pressed " + hp_color("accent_hover"),
               "-foreground", "active #ffffff pressed #ffffff"});
    // The buttons of Tk's dialogs ("Да", "Нет", "ОК") speak the window's
    // language whatever the session's locale is.
    host.call({"namespace", "eval", "::tk",
               "::msgcat::mclocale ru; ::msgcat::mcload [file join $::tk_library msgs]"});
}

RoundedButton::RoundedButton(TkHost& host, const std::string& p, const RoundedButtonOptions& opt)
    : path(p), host_(host)
{
    std::string parent = path.substr(0, path.find_last_of('.'));
    if (parent.empty())
        parent = std::string(1, '.');
    std::string parent_bg;
    if (!host_.call({parent, "cget", "-bg"}, &parent_bg))
        parent_bg = hp_color("surface");
    TkArgs create = {"canvas", path, "-width", std::to_string(opt.width), "-height",
                     std::to_string(opt.height), "-bg", parent_bg, "-highlightthickness", "0"};
    create.insert(create.end(), opt.options.begin(), opt.options.end());
    host_.call(create);

    command = opt.command;
    bg = opt.bg.empty() ? hp_color("accent") : opt.bg;
    fg = opt.fg;
    hover_bg = opt.hover_bg.empty() ? hp_color("accent_hover") : opt.hover_bg;
    w = opt.width;
    h = opt.height;
    r = opt.radius;
    text = opt.text;
    icon_text = opt.icon_text;
    font_size = opt.font_size;
    _disabled = false;

    _draw(bg);
    commands_.push_back(host_.command("btn_enter", [this](const TkArgs&) { _on_enter(); }));
    host_.call({"bind", path, "<Enter>", commands_.back()});
    commands_.push_back(host_.command("btn_leave", [this](const TkArgs&) { _on_leave(); }));
    host_.call({"bind", path, "<Leave>", commands_.back()});
    commands_.push_back(host_.command("btn_click", [this](const TkArgs&) { _on_click(); }));
    host_.call({"bind", path, "<ButtonPress-1>", commands_.back()});
}

RoundedButton::~RoundedButton()
{
    for (const std::string& c : commands_)
        host_.remove_command(c);
}

std::string RoundedButton::_round_rect(int x1, int y1, int x2, int y2, int rr, const TkArgs& options)
{
    const int pts[24] = {x1 + rr, y1,      x2 - rr, y1,      x2,      y1,      x2,      y1 + rr,
                         x2,      y2 - rr, x2,      y2,      x2 - rr, y2,      x1 + rr, y2,
                         x1,      y2,      x1,      y2 - rr, x1,      y1 + rr, x1,      y1};
    TkArgs args = {path, "create", "polygon"};
    for (int v : pts)
        args.push_back(std::to_string(v));
    args.insert(args.end(), {"-smooth", "1"});
    args.insert(args.end(), options.begin(), options.end());
    return host_.eval(args);
}

void RoundedButton::_draw(const std::string& color, bool glow)
{
    host_.call({path, "delete", "all"});
    if (!_disabled)
        _round_rect(1, 2, w - 1, h, r, {"-fill", "#08090f", "-outline", ""});
    _round_rect(0, 0, w - 1, h - 2, r, {"-fill", color, "-outline", ""});
    if (!_disabled && !glow)
        _round_rect(1, 1, w - 2, 3, 2, {"-fill", hover_bg, "-outline", ""});
    std::string label_color = _disabled ? hp_color("text_muted") : fg;
    std::string icon = _disabled ? monochrome_icon(icon_text) : icon_text;
    std::string label = icon.empty() ? text : icon + "  " + text;
    // Floor division, as the label's centre is given for odd sizes too.
    auto floordiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    host_.call({path, "create", "text", std::to_string(floordiv(w, 2)),
                std::to_string(floordiv(h - 2, 2)), "-text", label, "-fill", label_color, "-font",
                hp_font(fitting_font_size(label), "bold")});
}

int RoundedButton::fitting_font_size(const std::string& label)
{
    // The substitute fonts run wider than the ones the sizes were chosen
    // for: a label that would touch the rounded edges is set smaller.
    const int room = w - 16;
    int size = font_size;
    while (size > 6 && host_.eval_int({"font", "measure", hp_font(size, "bold"), label}) > room)
        size--;
    return size;
}

void RoundedButton::_on_enter()
{
    if (_disabled)
        return;
    _draw(hover_bg, true);
}

void RoundedButton::_on_leave()
{
    if (_disabled)
        _draw(hp_color("surface2"));
    else
        _draw(bg);
}

void RoundedButton::_on_click()
{
    if (!_disabled && command)
        command();
}

void RoundedButton::set_disabled(bool disabled)
{
    _disabled = disabled;
    if (disabled)
        _draw(hp_color("surface2"));
    else
        _draw(bg);
}

void RoundedButton::configure_bg(const std::string& parent_bg)
{
    host_.call({path, "configure", "-bg", parent_bg});
}

ModernEntry::ModernEntry(TkHost& host, const std::string& p, const std::string& textvariable, int width,
                         const std::string& show)
    : path(p), entry(p + ".entry"), host_(host)
{
    host_.call({"frame", path, "-bg", hp_color("entry_border"), "-highlightthickness", "0", "-padx",
                "1", "-pady", "1"});
    TkArgs create = {"entry", entry};
    if (!textvariable.empty())
        create.insert(create.end(), {"-textvariable", textvariable});
    create.insert(create.end(),
                  {"-width", std::to_string(width), "-font", hp_font(10), "-show", show, "-bg",
                   hp_color("entry_bg"), "-fg", hp_color("text"), "-insertbackground",
                   hp_color("accent"), "-relief", "flat", "-bd", HP_ENTRY_INSET,
                   "-highlightthickness", "0"});
    host_.call(create);
    // The flat border pads the text; the height stays as before.
    host_.call({"pack", entry, "-padx", "0", "-pady", "0", "-ipady", "2"});
    std::string frame = path;
    commands_.push_back(host_.command("entry_focus_in", [&host, frame](const TkArgs&) {
        host.call({frame, "configure", "-bg", hp_color("accent")});
    }));
    host_.call({"bind", entry, "<FocusIn>", commands_.back()});
    commands_.push_back(host_.command("entry_focus_out", [&host, frame](const TkArgs&) {
        host.call({frame, "configure", "-bg", hp_color("entry_border")});
    }));
    host_.call({"bind", entry, "<FocusOut>", commands_.back()});
}

ModernEntry::~ModernEntry()
{
    for (const std::string& c : commands_)
        host_.remove_command(c);
}
