// The borderless main window: frame, title bar, scrolling body and header.
#include "hubpanel.h"

#include "hp_desktop.h"
#include "hp_theme.h"

#include <cmath>

namespace {

std::string C(const char* key)
{
    return hp_color(key);
}

} // namespace

// Builds the window top-down: the title bar, a canvas that scrolls the main_ frame, the header
// rows, then the body cards. content_frame has to exist before the build_* calls, because they
// place their widgets inside it.
void HubPanel::setup_gui()
{
    TkHost& t = root;
    // Frame and title bar.
    t.call({"frame", ".outer", "-bg", C("bg")});
    // The one-pixel padding lets the root background show as a thin border around the borderless
    // window.
    t.call({"pack", ".outer", "-fill", "both", "-expand", "1", "-padx", "1", "-pady", "1"});
    const std::string bar = ".outer.title_bar";
    t.call({"frame", bar, "-bg", C("header_bg"), "-height", "38"});
    t.call({"pack", bar, "-fill", "x", "-side", "top"});
    // With propagation turned off, the bar keeps its 38-pixel height instead of shrinking to fit
    // its children.
    t.call({"pack", "propagate", bar, "0"});
    t.call({"frame", bar + ".accent", "-bg", C("accent"), "-height", "2"});
    t.call({"pack", bar + ".accent", "-fill", "x", "-side", "top"});
    t.call({"label", bar + ".bullet", "-text", "●", "-bg", C("header_bg"), "-fg", C("accent"),
            "-font", hp_font(9)});
    t.call({"pack", bar + ".bullet", "-side", "left", "-padx", "12 4"});
    t.call({"label", bar + ".title", "-text", WINDOW_TITLE, "-bg", C("header_bg"), "-fg",
            C("text_sec"), "-font", hp_font(9, "bold")});
    t.call({"pack", bar + ".title", "-side", "left"});

    // Options shared by both title buttons; they are appended after each button's own options.
    const TkArgs btn_kw = {"-bg", C("header_bg"), "-bd", "0", "-relief", "flat",
                           "-activebackground", C("surface2"), "-cursor", "hand2",
                           "-width", "4", "-height", "1",
                           // X11 draws a focus ring by default; the design has none.
                           "-highlightthickness", "0"};
    const std::string close_btn = bar + ".close_btn";
    // The close glyph hides the window to the tray and does not end the program. Each command name
    // is kept in commands_.
    std::string close_cmd = t.command("close_btn", [this](const TkArgs&) { minimize_to_tray(); });
    commands_.push_back(close_cmd);
    // On X11 a button under the pointer is drawn in its active colours: the
    // glyph keeps its colour and the hover background is the one shown.
    TkArgs close_args = {"button", close_btn, "-text", "✕", "-fg", C("red"), "-font", hp_font(11),
                         "-activeforeground", C("red"), "-command", close_cmd};
    close_args.insert(close_args.end(), btn_kw.begin(), btn_kw.end());
    t.call(close_args);
    t.call({"pack", close_btn, "-side", "right", "-padx", "0 4"});
    // The red hover background applies only while the pointer is over the button; drop_hover
    // restores the bar colours.
    bind_hover(close_btn, "red_bg");

    const std::string min_btn = bar + ".min_btn";
    std::string min_cmd = t.command("min_btn", [this](const TkArgs&) { _minimize_window(); });
    commands_.push_back(min_cmd);
    TkArgs min_args = {"button", min_btn, "-text", "─", "-fg", C("text_dim"), "-font", hp_font(11),
                       "-activeforeground", C("text_dim"), "-command", min_cmd};
    min_args.insert(min_args.end(), btn_kw.begin(), btn_kw.end());
    t.call(min_args);
    t.call({"pack", min_btn, "-side", "right"});
    bind_hover(min_btn, "surface2");

    // The bar and every child of it that is not a button start a window drag. Buttons are left out
    // so that a press on them still runs their command.
    std::string children;
    t.call({"winfo", "children", bar}, &children);
    std::vector<std::string> drag_targets = {bar};
    // winfo returns a space-separated list, walked word by word; the last word has no trailing
    // space, so npos moves pos to the end. Example: ".a .b" yields ".a", then ".b".
    for (size_t pos = 0; pos < children.size();) {
        size_t end = children.find(' ', pos);
        std::string w = children.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? children.size() : end + 1;
        if (!w.empty() && t.eval({"winfo", "class", w}) != "Button")
            drag_targets.push_back(w);
    }
    for (const std::string& w : drag_targets) {
        // %X %Y are screen coordinates; an event that does not supply exactly two values is
        // ignored.
        command_bind(w, "<ButtonPress-1>", [this](const TkArgs& a) {
            if (a.size() == 2)
                _on_drag_start(std::stoi(a[0]), std::stoi(a[1]));
        }, "%X %Y");
        command_bind(w, "<B1-Motion>", [this](const TkArgs& a) {
            if (a.size() == 2)
                _on_drag_motion(std::stoi(a[0]), std::stoi(a[1]));
        }, "%X %Y");
    }

    // Scrolling body.
    const std::string area = ".outer.content_area";
    t.call({"frame", area, "-bg", C("bg")});
    t.call({"pack", area, "-fill", "both", "-expand", "1"});
    // Weight 1 on row and column 0 lets the canvas take all spare space, while the scrollbar in
    // column 1 keeps its own width.
    t.call({"grid", "rowconfigure", area, "0", "-weight", "1"});
    t.call({"grid", "columnconfigure", area, "0", "-weight", "1"});
    canvas_ = area + ".canvas";
    const std::string scrollbar = area + ".scrollbar";
    // The canvas reports its view to the scrollbar through "set", and the scrollbar moves it back
    // through "yview", which links the two both ways.
    t.call({"canvas", canvas_, "-bg", C("bg"), "-highlightthickness", "0", "-yscrollcommand",
            scrollbar + " set"});
    t.call({"grid", canvas_, "-row", "0", "-column", "0", "-sticky", "nsew"});
    t.call({"scrollbar", scrollbar, "-orient", "vertical", "-command", canvas_ + " yview", "-bg",
            C("surface"), "-troughcolor", C("bg")});
    dark_scrollbar(scrollbar);
    t.call({"grid", scrollbar, "-row", "0", "-column", "1", "-sticky", "ns"});
    main_ = canvas_ + ".main";
    t.call({"frame", main_, "-bg", C("bg")});
    t.call({"grid", "columnconfigure", main_, "0", "-weight", "1"});
    // main_ is placed in the canvas as a window item anchored at its top-left; the returned item
    // id is kept so the item can be resized later.
    canvas_frame_ = t.eval({canvas_, "create", "window", "0", "0", "-window", main_, "-anchor", "nw"});

    // Whenever main_ changes size, the scroll region is reset to the bounding box of all items, so
    // scrolling reaches the whole content.
    command_bind(main_, "<Configure>", [this](const TkArgs&) {
        std::string box = root.eval({canvas_, "bbox", "all"});
        root.call({canvas_, "configure", "-scrollregion", box});
    });
    // Keeps the embedded frame as wide as the canvas (%w), so the frame's weighted column
    // stretches with the window.
    command_bind(canvas_, "<Configure>", [this](const TkArgs& a) {
        if (a.size() == 1)
            root.call({canvas_, "itemconfigure", canvas_frame_, "-width", a[0]});
    }, "%w");
    bind_wheel(canvas_);
    bind_wheel(main_);
    // Widgets made while the window is built are bound once it is complete.
    root.after(100, [this]() { _bind_mousewheel(main_); });

    // Header, status, subtitle, divider, body frame.
    const std::string hdr = main_ + ".hdr";
    t.call({"frame", hdr, "-bg", C("bg")});
    t.call({"grid", hdr, "-row", "0", "-column", "0", "-columnspan", "2", "-pady", "24 4",
            "-sticky", "ew"});
    t.call({"frame", hdr + ".title_frame", "-bg", C("bg")});
    t.call({"pack", hdr + ".title_frame", "-side", "left", "-padx", "24"});
    t.call({"label", hdr + ".title_frame.name", "-text", "Kestrava", "-bg", C("bg"), "-fg",
            C("text"), "-font", hp_font(22, "bold")});
    t.call({"pack", hdr + ".title_frame.name", "-side", "left"});
    t.call({"label", hdr + ".title_frame.version", "-text", " 2.0", "-bg", C("bg"), "-fg",
            C("accent"), "-font", hp_font(22, "bold")});
    t.call({"pack", hdr + ".title_frame.version", "-side", "left"});
    const std::string status_frame = hdr + ".status_frame";
    t.call({"frame", status_frame, "-bg", C("bg")});
    t.call({"pack", status_frame, "-side", "right", "-padx", "22"});
    status_dot = status_frame + ".status_dot";
    t.call({"canvas", status_dot, "-width", "12", "-height", "12", "-bg", C("bg"),
            "-highlightthickness", "0"});
    t.call({"pack", status_dot, "-side", "left", "-padx", "0 8"});
    // The dot starts in the muted colour, matching the stopped label next to it.
    _draw_dot(C("text_muted"));
    status_label = status_frame + ".status_label";
    t.call({"label", status_label, "-text", "Остановлен", "-bg", C("bg"), "-fg", C("text_muted"),
            "-font", hp_font(10, "bold")});
    t.call({"pack", status_label, "-side", "left"});

    t.call({"label", main_ + ".subtitle", "-text", "Управление ONVIF / RTSP серверами", "-bg",
            C("bg"), "-fg", C("text_dim"), "-font", hp_font(10)});
    t.call({"grid", main_ + ".subtitle", "-row", "1", "-column", "0", "-columnspan", "2", "-pady",
            "0 8", "-sticky", "w", "-padx", "24"});
    t.call({"frame", main_ + ".divider", "-bg", C("divider"), "-height", "1"});
    t.call({"grid", main_ + ".divider", "-row", "2", "-column", "0", "-columnspan", "2", "-sticky",
            "ew", "-padx", "20", "-pady", "0 14"});
    content_frame = main_ + ".content";
    t.call({"frame", content_frame, "-bg", C("bg")});
    t.call({"grid", "columnconfigure", content_frame, "0", "-weight", "1"});
    t.call({"grid", content_frame, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky",
            "nsew", "-padx", "18"});

    // Rows 0-3 of the body take the settings cards, 5 and 6 the action
    // buttons and the stream addresses, 8 the footer; the event log is row 7.
    build_settings_cards();
    build_action_buttons();
    build_url_panel();
    build_log_card();
    build_footer();

    // The first log line shows once every card, including the log card, has been built.
    log_status("Готов к запуску", "success");
}

// On Enter, both -bg and -activebackground take the hover colour, because X11 paints the active
// one while the pointer is there; on Leave, drop_hover restores them.
void HubPanel::bind_hover(const std::string& button, const char* hover_key)
{
    // The pointer over the button shows its active background: both follow
    // the hover colour while it is there.
    command_bind(button, "<Enter>", [this, button, hover_key](const TkArgs&) {
        root.call({button, "configure", "-bg", hp_color(hover_key), "-activebackground",
                   hp_color(hover_key)});
    });
    command_bind(button, "<Leave>", [this, button](const TkArgs&) { drop_hover(button); });
}

void HubPanel::drop_hover(const std::string& button)
{
    // -state normal clears any active state left behind. -activebackground returns to surface2
    // whatever hover_key was, so the close button shows red only while hovered.
    root.call({button, "configure", "-state", "normal", "-bg", hp_color("header_bg"),
               "-activebackground", hp_color("surface2")});
}

void HubPanel::dark_scrollbar(const std::string& scrollbar)
{
    // X11's classic scroll bar has a light focus ring, raised bevels and a
    // light colour under the pointer; on the dark window it is kept flat.
    root.call({scrollbar, "configure", "-activebackground", hp_color("surface2"),
               "-highlightthickness", "0", "-bd", "0", "-elementborderwidth", "0",
               "-relief", "flat", "-activerelief", "flat"});
}

void HubPanel::_draw_dot(const std::string& color)
{
    root.call({status_dot, "delete", "all"});
    // The dashed outer ring is drawn only when the colour string equals the theme green exactly.
    // Any other colour gets just the filled centre dot.
    if (color == hp_color("green"))
        root.call({status_dot, "create", "oval", "0", "0", "12", "12", "-fill", "", "-outline",
                   color, "-width", "1", "-dash", "2 2"});
    // The inner oval, 2..10 inside the 12-pixel canvas, gives an 8-pixel dot centred under the
    // ring.
    root.call({status_dot, "create", "oval", "2", "2", "10", "10", "-fill", color, "-outline", ""});
}

void HubPanel::_on_mousewheel(int delta)
{
    // One wheel notch is 120. A delta of 120 gives n = -1 (up one unit) and -240 gives 2 (down
    // two). Truncation makes a delta of 60 give 0, which scrolls nothing.
    int n = static_cast<int>(std::trunc(-(static_cast<double>(delta) / 120.0)));
    root.call({canvas_, "yview", "scroll", std::to_string(n), "units"});
}

void HubPanel::bind_wheel(const std::string& widget)
{
    auto wheel = [this](const TkArgs& a) {
        if (a.size() == 1)
            _on_mousewheel(std::stoi(a[0]));
    };
    // %D supplies the delta on platforms that report <MouseWheel>; a handler that receives no
    // single value does nothing.
    command_bind(widget, "<MouseWheel>", wheel, "%D");
    // X11 reports the wheel as buttons 4 and 5, one notch each.
    command_bind(widget, "<Button-4>", [this](const TkArgs&) { _on_mousewheel(120); });
    command_bind(widget, "<Button-5>", [this](const TkArgs&) { _on_mousewheel(-120); });
}

// Binds the wheel on the widget and then, recursively, on each of its descendants, so the canvas
// scrolls whatever widget is under the pointer. Widgets created after this call are not covered.
void HubPanel::_bind_mousewheel(const std::string& widget)
{
    bind_wheel(widget);
    std::string children;
    // If winfo fails, for example because the widget no longer exists, the recursion stops at this
    // widget.
    if (!root.call({"winfo", "children", widget}, &children))
        return;
    for (size_t pos = 0; pos < children.size();) {
        size_t end = children.find(' ', pos);
        std::string w = children.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? children.size() : end + 1;
        if (!w.empty())
            _bind_mousewheel(w);
    }
}

// Stores the pointer's offset from the window's top-left corner at the press, so the window does
// not jump. Example: a press at 500,300 on a window at 400,250 gives 100,50; the pointer at
// 600,320 then places the window at +500+270.
void HubPanel::_on_drag_start(int x_root, int y_root)
{
    _drag_x = x_root - root.eval_int({"winfo", "x", "."});
    _drag_y = y_root - root.eval_int({"winfo", "y", "."});
}

void HubPanel::_on_drag_motion(int x_root, int y_root)
{
    int x = x_root - _drag_x;
    int y = y_root - _drag_y;
    // A geometry of only +x+y moves the window and leaves its size unchanged.
    root.call({"wm", "geometry", ".", "+" + std::to_string(x) + "+" + std::to_string(y)});
}

// Called on restore, so the window keeps no task-bar button while it is shown.
void HubPanel::keep_off_taskbar()
{
    hp_desktop_set_skip_taskbar(root, ".", true);
}

void HubPanel::_minimize_window()
{
    // Minimised, the window gets a task-bar button to come back by.
    hp_desktop_set_skip_taskbar(root, ".", false);
    // The pointer leaves the button with the window: no <Leave> comes, and
    // the button would come back in its hover colour.
    drop_hover(".outer.title_bar.min_btn");
    root.call({"wm", "iconify", "."});
    // One <Map> handler at a time: the new binding replaces the old one.
    if (!restore_cmd_.empty())
        root.remove_command(restore_cmd_);
    // On the next <Map>, the window leaves the task bar again and is deiconified.
    restore_cmd_ = root.command("restore", [this](const TkArgs&) {
        keep_off_taskbar();
        root.call({"wm", "deiconify", "."});
    });
    // The <Map> binding on "." is how a restore from the task-bar button is noticed.
    root.call({"bind", ".", "<Map>", restore_cmd_});
}
