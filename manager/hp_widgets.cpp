#include "hp_widgets.h"

#include "hp_theme.h"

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
    std::string label = icon_text.empty() ? text : icon_text + "  " + text;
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
                   hp_color("accent"), "-relief", "flat", "-bd", "0", "-highlightthickness", "0"});
    host_.call(create);
    host_.call({"pack", entry, "-padx", "0", "-pady", "0", "-ipady", "6"});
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
