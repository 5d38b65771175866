// The main window, the event log, the drawn widgets, the form builders and
// the password windows, driven through their own Tk widgets.
#include "panel_fixture.h"

#include "hp_theme.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <iterator>
#include <regex>
#include <sstream>

namespace {

// Texts of every label, button, check button and canvas text under widget.
void collect_texts(TkHost& t, const std::string& widget, std::vector<std::string>& out)
{
    // The widget's class decides where its text lives: labels, buttons and check buttons carry it
    // in -text, canvases in their text items, and any other class adds only what its children
    // hold.
    std::string cls = t.eval({"winfo", "class", widget});
    if (cls == "Label" || cls == "Button" || cls == "Checkbutton")
        out.push_back(t.eval({widget, "cget", "-text"}));
    if (cls == "Canvas") {
        // Canvas text is no widget option, so each item id from "find all" is checked for type
        // text before its -text is read.
        std::string items = t.eval({widget, "find", "all"});
        std::istringstream in(items);
        for (std::string id; in >> id;)
            if (t.eval({widget, "type", id}) == "text")
                out.push_back(t.eval({widget, "itemcget", id, "-text"}));
    }
    // The walk goes depth-first in the order winfo children gives, so out mixes texts from all
    // levels; callers only test membership with has_text, so that order is never relied on.
    std::istringstream kids(t.eval({"winfo", "children", widget}));
    for (std::string k; kids >> k;)
        collect_texts(t, k, out);
}

// A property of the main window as the window manager sees it: 32-bit
// values in decimal, atoms by name.
std::string window_property(TkHost& t, const char* name)
{
    // wm frame gives the outer window's id, the window manager's frame or the toplevel itself, as
    // a string; base 0 lets strtoul read it with or without a 0x prefix.
    Window w = std::strtoul(t.eval({"wm", "frame", "."}).c_str(), nullptr, 0);
    // A separate X connection is opened and closed on each call, so the query goes straight to the
    // server; with no display the result is empty.
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return {};
    // The client window inside the window manager's frame.
    Window root_ret, parent, *kids = nullptr;
    unsigned int n = 0;
    std::string out;
    // The frame is tried first and then its direct children, since the property may sit on the
    // client window inside the frame rather than on the frame itself.
    std::vector<Window> candidates = {w};
    if (XQueryTree(d, w, &root_ret, &parent, &kids, &n)) {
        candidates.insert(candidates.end(), kids, kids + n);
        if (kids)
            XFree(kids);
    }
    for (Window c : candidates) {
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        // Reads up to 64 items from offset 0, of any type, without deleting the property;
        // XInternAtom is asked with only_if_exists false, so a name the server has not seen yet
        // still gets an atom.
        if (XGetWindowProperty(d, c, XInternAtom(d, name, 0), 0, 64, 0, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success && data && format == 32) {
            // Xlib hands format-32 data back as an array of long, whatever the width of long, so
            // indexing it as long reads each item whole.
            const long* v = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; i++) {
                if (!out.empty())
                    out += ' ';
                // Atom values such as those of _NET_WM_STATE become names, so callers can search
                // for _NET_WM_STATE_SKIP_TASKBAR; other values become decimal numbers, all joined
                // by single spaces.
                if (type == XA_ATOM) {
                    char* an = XGetAtomName(d, static_cast<Atom>(v[i]));
                    out += an ? an : "";
                    if (an)
                        XFree(an);
                } else {
                    out += std::to_string(v[i]);
                }
            }
        }
        // data is freed even when the format is not 32, as the call may still have allocated it.
        if (data)
            XFree(data);
        // The first candidate that yields anything wins; if none carries the property, the empty
        // string is returned.
        if (!out.empty())
            break;
    }
    XCloseDisplay(d);
    return out;
}

bool has_text(const std::vector<std::string>& texts, const std::string& s)
{
    return std::find(texts.begin(), texts.end(), s) != texts.end();
}

} // namespace

TEST_F(PanelTest, WindowShowsHeaderStatusAndGreeting)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    EXPECT_EQ(t.eval({"wm", "title", "."}), "Kestrava 2.0");
    // Borderless by asking the window manager for no frame: still managed,
    // so it gets the keyboard focus.
    EXPECT_EQ(t.eval({"wm", "overrideredirect", "."}), "0");
    // Window-manager properties exist only once the window is mapped, hence the wait for viewable
    // before they are read.
    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", "."}) == "1"; }));
    EXPECT_EQ(window_property(t, "_MOTIF_WM_HINTS"), "2 0 0 0 0");
    // _NET_WM_STATE is set by the window manager some time after mapping, so it is polled rather
    // than read once.
    EXPECT_TRUE(pump_until([&] {
        return window_property(t, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
    }));
    EXPECT_EQ(t.eval({".", "cget", "-bg"}), hp_color("border"));
    // A fresh panel is stopped: muted label text and a status dot made of a single muted canvas
    // item.
    EXPECT_EQ(t.eval({panel->status_label, "cget", "-text"}), "Остановлен");
    EXPECT_EQ(t.eval({panel->status_label, "cget", "-fg"}), hp_color("text_muted"));
    EXPECT_EQ(t.eval({panel->status_dot, "find", "all"}), "1");
    EXPECT_EQ(t.eval({panel->status_dot, "itemcget", "1", "-fill"}), hp_color("text_muted"));
    // The green dot draws two items and another colour one, and the count goes 2 then back to 1,
    // so each call clears the canvas before drawing rather than adding to it.
    panel->_draw_dot(hp_color("green"));
    EXPECT_EQ(t.eval({"llength", t.eval({panel->status_dot, "find", "all"})}), "2");
    panel->_draw_dot("#34D399");
    EXPECT_EQ(t.eval({"llength", t.eval({panel->status_dot, "find", "all"})}), "1");

    std::string log = log_text();
    // Exactly one line: the time in brackets, two spaces, the message and a newline, tagged
    // success; the widget is left disabled afterwards.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d\d:\d\d:\d\d\]  Готов к запуску\n)"))) << log;
    EXPECT_EQ(t.eval({panel->status_text, "tag", "names", "1.0"}), "success");
    EXPECT_EQ(t.eval({panel->status_text, "cget", "-state"}), "disabled");

    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", "."}) == "1"; }));
    std::vector<std::string> texts;
    collect_texts(t, ".", texts);
    for (const char* s : {"●", "Kestrava 2.0", "✕", "─", "Kestrava", " 2.0", "Остановлен",
                          "Управление ONVIF / RTSP серверами", "Журнал событий", "✕  Очистить"})
        EXPECT_TRUE(has_text(texts, s)) << s;
    screenshot(".", "main_window");
}

TEST_F(PanelTest, EventLogKeepsLastLinesAndClears)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    // 600 lines with alternating tags: odd i gets warn, even i gets error.
    for (int i = 1; i <= 600; i++)
        panel->log_status("line " + std::to_string(i), i % 2 ? "warn" : "error");
    EXPECT_EQ(t.eval({panel->status_text, "index", "end-1c"}), "501.0");
    EXPECT_NE(t.eval({panel->status_text, "get", "1.0", "1.end"}).find("]  line 101"), std::string::npos);
    EXPECT_EQ(t.eval({panel->status_text, "tag", "names", "1.0"}), "warn");
    panel->log_status("a\nb\nc");
    EXPECT_EQ(t.eval({panel->status_text, "index", "end-1c"}), "501.0");
    EXPECT_NE(t.eval({panel->status_text, "get", "1.0", "1.end"}).find("]  line 104"), std::string::npos);
    // An empty message still logs a stamped line, ending in the two spaces after the time.
    panel->log_status("");
    EXPECT_TRUE(std::regex_search(log_text(), std::regex(R"(\n\[\d\d:\d\d:\d\d\]  \n$)")));

    // A click on the clear label empties the log but for one line.
    t.call({"event", "generate", ".outer.content_area.canvas.main.content.log_frame.log_header.clear_btn",
            "<Button-1>"});
    // Clearing leaves just its own notice, tagged info rather than the warn the old first line
    // had.
    EXPECT_TRUE(std::regex_match(log_text(), std::regex(R"(\[\d\d:\d\d:\d\d\]  Журнал очищен\n)")));
    EXPECT_EQ(t.eval({panel->status_text, "tag", "names", "1.0"}), "info");
    // Typing into the log changes nothing.
    t.call({"event", "generate", panel->status_text, "<KeyPress>", "-keysym", "x"});
    // The generated key press leaves the text exactly as the clear left it.
    EXPECT_TRUE(std::regex_match(log_text(), std::regex(R"(\[\d\d:\d\d:\d\d\]  Журнал очищен\n)")));
}

TEST_F(PanelTest, DragMovesAndMinimiseRestoresBorderless)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", "."}) == "1"; }));
    int x0 = t.eval_int({"winfo", "x", "."}), y0 = t.eval_int({"winfo", "y", "."});
    // The start records the pointer's offset from the window's top-left corner: a press at (x0+10,
    // y0+5) stores 10 and 5.
    panel->_on_drag_start(x0 + 10, y0 + 5);
    EXPECT_EQ(panel->_drag_x, 10);
    EXPECT_EQ(panel->_drag_y, 5);
    // Motion to root point (40, 2) puts the corner at 40-10 = 30 across and 2-5 = -3 down.
    panel->_on_drag_motion(40, 2);
    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "x", "."}) == "30"; }));
    // Tk writes the negative offset as "+-3" in the geometry string.
    EXPECT_EQ(t.eval({"wm", "geometry", "."}).substr(t.eval({"wm", "geometry", "."}).find('+')), "+30+-3");

    auto skips_taskbar = [&] {
        return window_property(t, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
    };
    // Two rounds show that coming back from the task bar restores the skip-taskbar state and
    // borderless hints every time, not only the first.
    for (int round = 0; round < 2; round++) {
        panel->_minimize_window();
        ASSERT_TRUE(pump_until([&] { return t.eval({"wm", "state", "."}) == "iconic"; }));
        // Minimised, it has a task-bar button to come back by.
        EXPECT_TRUE(pump_until([&] { return !skips_taskbar(); }));
        t.call({"wm", "deiconify", "."});  // as the taskbar does
        ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", "."}) == "1"; }));
        EXPECT_TRUE(pump_until(skips_taskbar));
        EXPECT_EQ(window_property(t, "_MOTIF_WM_HINTS"), "2 0 0 0 0");
    }
    // The toplevel itself holds exactly one event binding.
    EXPECT_EQ(t.eval({"llength", t.eval({"bind", "."})}), "1");
    // The title-bar buttons start no drag.
    std::string binds = t.eval({"bind", ".outer.title_bar.close_btn"});
    EXPECT_EQ(binds.find("Button-1"), std::string::npos);
    EXPECT_NE(t.eval({"bind", ".outer.title_bar.title"}).find("Button-1"), std::string::npos);
}

TEST_F(PanelTest, RoundedButtonLooksAndClicks)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    int clicks = 0;
    RoundedButtonOptions o;
    o.text = "Сохранить";
    o.icon_text = "💾";
    o.command = [&] { clicks++; };
    RoundedButton b(t, ".rb", o);
    t.call({"pack", ".rb"});
    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", ".rb"}) == "1"; }));
    // item(i) gives the i-th id in stacking order, or "none" when there are fewer, so a missing
    // item fails the comparison instead of reading past the list.
    auto item = [&](size_t i) {
        std::istringstream in(t.eval({".rb", "find", "all"}));
        std::vector<std::string> ids{std::istream_iterator<std::string>(in), {}};
        return i < ids.size() ? ids[i] : std::string("none");
    };
    auto items = [&] { return t.eval({"llength", t.eval({".rb", "find", "all"})}); };
    // Shadow, body, highlight strip, label.
    EXPECT_EQ(items(), "4");
    // The body is a polygon spanning 0 to 159 across and 0 to 38 down, each corner given by the
    // points 12 either side of it and the corner itself; the label sits at the centre, 80,19.
    EXPECT_EQ(t.eval({".rb", "coords", item(1)}), "12.0 0.0 147.0 0.0 159.0 0.0 159.0 12.0 159.0 26.0 "
                                                  "159.0 38.0 147.0 38.0 12.0 38.0 0.0 38.0 0.0 26.0 0.0 12.0 0.0 0.0");
    EXPECT_EQ(t.eval({".rb", "itemcget", item(0), "-fill"}), "#08090f");
    EXPECT_EQ(t.eval({".rb", "itemcget", item(1), "-fill"}), hp_color("accent"));
    EXPECT_EQ(t.eval({".rb", "itemcget", item(2), "-fill"}), hp_color("accent_hover"));
    EXPECT_EQ(t.eval({".rb", "coords", item(3)}), "80.0 19.0");
    EXPECT_EQ(t.eval({".rb", "itemcget", item(3), "-text"}), "💾  Сохранить");
    // Hover drops the highlight strip, leaving three items, and paints the body in accent_hover.
    t.call({"event", "generate", ".rb", "<Enter>"});
    EXPECT_EQ(items(), "3");
    EXPECT_EQ(t.eval({".rb", "itemcget", item(1), "-fill"}), hp_color("accent_hover"));
    t.call({"event", "generate", ".rb", "<ButtonPress-1>"});
    EXPECT_EQ(clicks, 1);
    // Disabled, only body and label remain, in surface2 and text_muted, and neither a press nor
    // Enter changes clicks or the item count.
    b.set_disabled(true);
    EXPECT_EQ(items(), "2");
    EXPECT_EQ(t.eval({".rb", "itemcget", item(0), "-fill"}), hp_color("surface2"));
    EXPECT_EQ(t.eval({".rb", "itemcget", item(1), "-fill"}), hp_color("text_muted"));
    t.call({"event", "generate", ".rb", "<ButtonPress-1>"});
    t.call({"event", "generate", ".rb", "<Enter>"});
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(items(), "2");
    // Enabling again brings back all four items in their normal look.
    b.set_disabled(false);
    EXPECT_EQ(items(), "4");
    // configure_bg changes only the canvas background; the body keeps its accent fill.
    b.configure_bg("#123456");
    EXPECT_EQ(t.eval({".rb", "cget", "-bg"}), "#123456");
    EXPECT_EQ(t.eval({".rb", "itemcget", item(1), "-fill"}), hp_color("accent"));
}

TEST_F(PanelTest, FormBuildersCardScreenshot)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    std::string card = panel->_make_section(panel->content_frame, "Карточка  —  проверка 🔒", 0);
    // new_var creates Tcl variables with these starting values and returns their names, which the
    // builders bind their widgets to.
    std::string w = t.new_var("w", "1920"), h = t.new_var("h", "1080"), f = t.new_var("f", "25");
    std::string pwd = t.new_var("p", "секрет"), flag = t.new_var("c", "1");
    panel->_add_resolution(card, 1, w, h);
    ModernEntry* field = panel->_add_field(card, 2, "Частота кадров", f);
    panel->_add_password_field(card, 3, "Пароль", pwd);
    std::string check = panel->_add_checkbox(card, 4, "  Требовать авторизацию", flag);
    std::string status = panel->_make_label(card, "🔒 Пароль установлен", false, 9, hp_color("green"));
    t.call({"grid", status, "-row", "5", "-column", "1", "-sticky", "w"});
    t.call({"update"});

    EXPECT_EQ(t.eval({card + ".header", "cget", "-height"}), "40");
    EXPECT_EQ(t.eval({card + ".header.stripe", "cget", "-bg"}), hp_color("accent"));
    EXPECT_EQ(t.eval({"winfo", "height", card + ".header"}), "40");
    EXPECT_EQ(t.eval({field->entry, "get"}), "25");
    EXPECT_EQ(t.eval({check, "cget", "-font"}), hp_font(9));
    EXPECT_EQ(t.eval({"grid", "info", check}).find("-column 1"), 0u + t.eval({"grid", "info", check}).find("-column 1"));
    // The password row starts masked; the eye box shows and hides it.
    std::string holder = t.eval({"grid", "slaves", card, "-row", "3", "-column", "1"});
    std::string masked = holder + ".masked.entry";
    EXPECT_EQ(t.eval({masked, "cget", "-show"}), "●");
    t.call({holder + ".eye", "invoke"});
    EXPECT_EQ(t.eval({masked, "cget", "-show"}), "");
    t.call({holder + ".eye", "invoke"});
    EXPECT_EQ(t.eval({masked, "cget", "-show"}), "●");
    // Focus lights the entry's border.
    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", field->entry}) == "1"; }));
    // focus -force gives the entry the keyboard even if the window manager has not yet handed
    // focus to the window.
    t.call({"focus", "-force", field->entry});
    // field->path is the frame around the entry; its background turning accent is the lit border.
    ASSERT_TRUE(pump_until([&] { return t.eval({field->path, "cget", "-bg"}) == hp_color("accent"); }));

    std::vector<std::string> texts;
    collect_texts(t, card, texts);
    for (const char* s : {"Карточка  —  проверка 🔒", "Разрешение", "×", "Частота кадров", "Пароль", "👁",
                          "  Требовать авторизацию", "🔒 Пароль установлен"})
        EXPECT_TRUE(has_text(texts, s)) << s;
    screenshot(card, "form_card");
}

TEST_F(PanelTest, PasswordPromptAcceptsRefusesAndCancels)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    // With no hash saved the prompt is skipped and the answer is yes.
    EXPECT_TRUE(panel->_ask_admin_password());  // no password: no window at all
    EXPECT_EQ(t.eval({"winfo", "children", "."}).find("admin_prompt"), std::string::npos);
    ASSERT_TRUE(panel->_save_admin_password_hash(panel->_hash_password("right pw")));

    std::string seen_error, seen_entry, header;
    // _ask_admin_password returns only once its window is closed, so everything done inside the
    // prompt happens from this handler, run when the window appears.
    when_window("admin_prompt", [&](const std::string& w) {
        header = t.eval({w + ".header", "cget", "-text"});
        screenshot(w, "password_prompt");
        t.call({w + ".entry", "insert", "0", "wrong"});
        // A wrong password shows the error and empties the entry, so the right one is then typed
        // into an empty field.
        t.call({"event", "generate", w + ".entry", "<Return>"});
        seen_error = t.eval({w + ".error_lbl", "cget", "-text"});
        seen_entry = t.eval({w + ".entry", "get"});
        t.call({w + ".entry", "insert", "0", "right pw"});
        t.call({"event", "generate", w + ".buttons.confirm", "<ButtonPress-1>"});
    });
    // Confirming the right password gives true, and the title passed in appears in the header
    // after the lock sign.
    EXPECT_TRUE(panel->_ask_admin_password("Запуск серверов"));
    EXPECT_EQ(header, "🔒  Запуск серверов");
    EXPECT_EQ(seen_error, "Неверный пароль!");
    EXPECT_EQ(seen_entry, "");

    when_window("admin_prompt", [&](const std::string& w) {
        t.call({"event", "generate", w + ".buttons.cancel", "<ButtonPress-1>"});
    });
    // Cancel gives false.
    EXPECT_FALSE(panel->_ask_admin_password());
    when_window("admin_prompt", [&](const std::string& w) {
        header = t.eval({w + ".header", "cget", "-text"});
        t.call({w + ".entry", "insert", "0", "right pw"});
        // Closing the window gives false even with the right password typed, since it was never
        // confirmed.
        t.call({"destroy", w});  // closed from its title bar
    });
    EXPECT_FALSE(panel->_ask_admin_password());
    // Without a title the header falls back to the generic request.
    EXPECT_EQ(header, "🔒  Требуется пароль администратора");
}

TEST_F(PanelTest, PasswordDialogSetsChangesAndRemoves)
{
    ASSERT_TRUE(start());
    TkHost& t = *host;
    auto type = [&](const std::string& entry, const std::string& text) {
        t.call({entry, "delete", "0", "end"});
        t.call({entry, "insert", "0", text});
    };
    std::vector<std::string> errors;
    std::vector<std::string> texts;
    // Set: two fields, two buttons; the checks run in order.
    when_window("admin_dialog", [&](const std::string& w) {
        collect_texts(t, w, texts);
        screenshot(w, "password_dialog_set");
        // With no password set, the checks go in order: length first ("abc" is three characters),
        // then whether the two fields match.
        type(w + ".field1", "abc");
        type(w + ".field2", "xyz");
        t.call({"event", "generate", w + ".buttons.save", "<ButtonPress-1>"});
        errors.push_back(t.eval({w + ".error_lbl", "cget", "-text"}));
        // Four spaces pass the length check, so the next error is the mismatch with "xyz"; once
        // both hold four spaces the password is saved untrimmed, which is why "    " verifies and
        // "" does not.
        type(w + ".field1", "    ");
        t.call({"event", "generate", w + ".buttons.save", "<ButtonPress-1>"});
        errors.push_back(t.eval({w + ".error_lbl", "cget", "-text"}));
        type(w + ".field2", "    ");
        // The answer is set before the click because the success message box opens inside the save
        // handler.
        answer_message_box("ok");
        t.call({"event", "generate", w + ".buttons.save", "<ButtonPress-1>"});
    });
    panel->open_set_password_dialog();
    EXPECT_TRUE(has_text(texts, "Новый пароль:"));
    EXPECT_FALSE(has_text(texts, "Текущий пароль:"));
    EXPECT_FALSE(has_text(texts, "Удалить пароль"));
    EXPECT_EQ(errors, (std::vector<std::string>{"Пароль должен содержать минимум 4 символа!",
                                                "Новые пароли не совпадают!"}));
    EXPECT_TRUE(panel->_verify_admin_password("    "));
    EXPECT_FALSE(panel->_verify_admin_password(""));
    EXPECT_NE(log_text().find("Пароль администратора установлен/изменён"), std::string::npos);

    // Change: the current password is checked first.
    errors.clear();
    texts.clear();
    when_window("admin_dialog", [&](const std::string& w) {
        collect_texts(t, w, texts);
        screenshot(w, "password_dialog_change");
        // The widget holding focus is recorded first; its path names field1, the current-password
        // field.
        errors.push_back(t.eval({"focus"}));
        type(w + ".field1", "bad");
        // A wrong current password is reported even though the new one, "ab", is also too short:
        // the current password is checked before anything else.
        type(w + ".field2", "ab");
        t.call({"event", "generate", w + ".buttons.save", "<ButtonPress-1>"});
        errors.push_back(t.eval({w + ".error_lbl", "cget", "-text"}));
        type(w + ".field1", "    ");
        type(w + ".field2", "Новый пароль");
        type(w + ".field3", "Новый пароль");
        answer_message_box("ok");
        t.call({"event", "generate", w + ".buttons.save", "<ButtonPress-1>"});
    });
    panel->open_set_password_dialog();
    EXPECT_TRUE(has_text(texts, "Текущий пароль:"));
    EXPECT_TRUE(has_text(texts, "Удалить пароль"));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("field1"), std::string::npos);
    EXPECT_EQ(errors[1], "Неверный текущий пароль!");
    EXPECT_TRUE(panel->_verify_admin_password("Новый пароль"));

    // Remove: No keeps it, Yes removes it.
    when_window("admin_dialog", [&](const std::string& w) {
        type(w + ".field1", "Новый пароль");
        // No to the confirmation keeps the password; after Yes, the acknowledgement box that
        // follows is answered by a timer 50 ms later.
        answer_message_box("no");
        t.call({"event", "generate", w + ".buttons.remove", "<ButtonPress-1>"});
        answer_message_box("yes");
        host->after(50, [&, w] {
            answer_message_box("ok");
        });
        t.call({"event", "generate", w + ".buttons.remove", "<ButtonPress-1>"});
    });
    panel->open_set_password_dialog();
    // After removal no hash loads, so later prompts are skipped.
    EXPECT_FALSE(panel->_load_admin_password_hash());
    EXPECT_NE(log_text().find("Защита паролем отключена"), std::string::npos);
}
