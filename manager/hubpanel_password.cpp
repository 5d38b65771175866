// The administrator password prompt and the dialog that sets, changes or
// removes the password. Both are modal and built afresh on every call.
#include "hubpanel.h"

#include "hp_theme.h"

#include <algorithm>
#include <memory>

namespace {

// Number of Unicode characters in UTF-8 text.
size_t utf8_length(const std::string& s)
{
    // Counts every byte that is not a continuation byte (10xxxxxx), so a six-letter Cyrillic word
    // stored in 12 bytes counts as 6.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            n++;
    return n;
}

// Divides rounding toward negative infinity, where C++ truncates toward zero: floor_div(-5, 2) is
// -3, while -5 / 2 is -2. It expects b > 0.
int floor_div(int a, int b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Returns a Tk geometry "WxH+X+Y" that centres a w by h window over the main window. If the main
// window is at x 100 and 300 wide, a 360-wide dialog gets x = 100 + floor_div(-60, 2) = 70.
std::string centred(TkHost& t, int w, int h)
{
    int x = t.eval_int({"winfo", "x", "."}) + floor_div(t.eval_int({"winfo", "width", "."}) - w, 2);
    int y = t.eval_int({"winfo", "y", "."}) + floor_div(t.eval_int({"winfo", "height", "."}) - h, 2);
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

// Tcl commands made for one window live exactly as long as the call.
struct CommandScope {
    TkHost& t;
    std::vector<std::string> names;
    // Registers fn under a name derived from prefix, keeps the returned name for removal, and
    // returns it for use in bind scripts.
    std::string add(const std::string& prefix, TkCommandFn fn)
    {
        names.push_back(t.command(prefix, std::move(fn)));
        return names.back();
    }
    // Runs when the dialog function returns after tkwait, so no binding that captured that
    // function's locals by reference can be invoked once they are gone.
    ~CommandScope()
    {
        for (const std::string& n : names)
            t.remove_command(n);
    }
};

// Creates the toplevel as a transient of the main window, tries a grab at once, and retakes the
// grab and focus when the window maps. The commands it registers belong to scope and live only as
// long as it does.
void open_modal(TkHost& t, CommandScope& scope, const std::string& win, const std::string& title)
{
    t.call({"toplevel", win, "-bg", hp_color("bg")});
    t.call({"wm", "title", win, title});
    t.call({"wm", "transient", win, "."});
    // X11 grants a grab only to a viewable window, and the window manager
    // maps a new window when it sees fit: the grab is taken, and the keyboard
    // focus given to the field chosen for it, once the window is shown.
    t.call_quiet({"grab", "set", win});
    // A binding on a toplevel also fires for its children, and each of them reports its own %W, so
    // the check on a[0] keeps only the toplevel's own Map event.
    std::string shown = scope.add("shown", [&t, win](const TkArgs& a) {
        if (a.size() != 1 || a[0] != win)
            return;
        t.call_quiet({"grab", "set", win});
        t.call_quiet({"raise", win});
        // focus -lastfor returns the widget that last asked for focus in this window, which is the
        // field the caller focused before the window mapped; if it is empty, the window itself
        // gets the focus.
        std::string field = t.eval({"focus", "-lastfor", win});
        t.call_quiet({"focus", "-force", field.empty() ? win : field});
    });
    t.call({"bind", win, "<Map>", shown + " %W"});
    // Escape cancels, as the window's own close button does.
    t.call({"bind", win, "<Escape>", scope.add("escape", [&t, win](const TkArgs&) {
        t.call_quiet({"destroy", win});
    })});
    t.call({"wm", "resizable", win, "0", "0"});
    // Flushes pending geometry work so later winfo and wm geometry calls see the built window.
    t.call({"update", "idletasks"});
}

} // namespace

// Returns true at once when no password is stored. Otherwise it shows a modal prompt and blocks in
// tkwait until the window is destroyed. result becomes true only after a correct password, so
// Cancel, Escape and the close button all give false.
bool HubPanel::_ask_admin_password(const std::string& title)
{
    if (!_load_admin_password_hash())
        return true;
    bool result = false;
    TkHost& t = root;
    CommandScope scope{t, {}};
    const std::string win = _child(".", "admin_prompt");
    open_modal(t, scope, win, title);
    t.call({"wm", "geometry", win, centred(t, 360, 210)});
    auto C = [](const char* k) { return hp_color(k); };

    t.call({"label", win + ".header", "-text", "🔒  " + title, "-font", hp_font(11, "bold"), "-bg",
            C("bg"), "-fg", C("text")});
    t.call({"pack", win + ".header", "-pady", "20 4"});
    t.call({"label", win + ".hint", "-text", "Введите пароль администратора:", "-font", hp_font(9),
            "-bg", C("bg"), "-fg", C("text_dim")});
    t.call({"pack", win + ".hint", "-pady", "0 8"});
    // Each prompt gets a fresh Tcl variable that starts empty.
    std::string var = t.new_var("prompt", "");
    const std::string entry = win + ".entry";
    t.call({"entry", entry, "-textvariable", var, "-show", "●", "-font", hp_font(11), "-width",
            "22", "-bg", C("entry_bg"), "-fg", C("text"), "-insertbackground", C("accent"),
            "-relief", "flat", "-bd", HP_ENTRY_INSET, "-highlightthickness", "1",
            "-highlightbackground", C("entry_border"), "-highlightcolor", C("accent")});
    t.call({"pack", entry, "-ipady", "1", "-padx", "40"});
    const std::string error_lbl = win + ".error_lbl";
    t.call({"label", error_lbl, "-text", "", "-font", hp_font(9), "-bg", C("bg"), "-fg", C("red")});
    t.call({"pack", error_lbl, "-pady", "4 0"});
    const std::string row = win + ".buttons";
    t.call({"frame", row, "-bg", C("bg")});
    t.call({"pack", row, "-pady", "12"});

    // Captures locals by reference, which holds because only widgets that exist during the tkwait
    // below can call it. After a wrong password the field is emptied and refocused, so the next
    // attempt starts from scratch.
    auto confirm = [&]() {
        if (_verify_admin_password(t.get_var(var))) {
            result = true;
            t.call({"destroy", win});
        } else {
            t.call({error_lbl, "configure", "-text", "Неверный пароль!"});
            t.set_var(var, "");
            t.call({"focus", entry});
        }
    };
    RoundedButtonOptions ok_opt;
    ok_opt.text = "Подтвердить";
    ok_opt.command = confirm;
    ok_opt.bg = C("accent");
    ok_opt.hover_bg = C("accent_hover");
    ok_opt.width = 140;
    ok_opt.height = 34;
    // The button objects are locals that outlive the tkwait below, as their commands require.
    RoundedButton ok_btn(t, row + ".confirm", ok_opt);
    t.call({"pack", ok_btn.path, "-side", "left", "-padx", "6"});
    ok_btn.configure_bg(C("bg"));
    RoundedButtonOptions cancel_opt;
    cancel_opt.text = "Отмена";
    cancel_opt.command = [&]() { t.call({"destroy", win}); };
    cancel_opt.bg = C("surface2");
    cancel_opt.hover_bg = C("surface");
    cancel_opt.width = 110;
    cancel_opt.height = 34;
    RoundedButton cancel_btn(t, row + ".cancel", cancel_opt);
    t.call({"pack", cancel_btn.path, "-side", "left", "-padx", "6"});
    cancel_btn.configure_bg(C("bg"));

    // Focus is asked for before the window maps; the Map handler from open_modal reads it back
    // through focus -lastfor.
    t.call({"focus", entry});
    // Return confirms only while the entry has focus; the dialog below binds Return on the whole
    // window instead.
    t.call({"bind", entry, "<Return>", scope.add("prompt_return", [&](const TkArgs&) { confirm(); })});
    t.call({"tkwait", "window", win});
    return result;
}

// Builds the fields according to whether a password is stored: current, new and repeat when one
// is, only new and repeat when none. It blocks in tkwait until the window closes, and the caller
// refreshes the status afterwards.
void HubPanel::open_set_password_dialog()
{
    const bool has_pwd = _load_admin_password_hash().has_value();
    TkHost& t = root;
    CommandScope scope{t, {}};
    auto C = [](const char* k) { return hp_color(k); };
    const std::string win = _child(".", "admin_dialog");
    open_modal(t, scope, win, "Пароль администратора");

    t.call({"label", win + ".header", "-text", "🔑  Пароль администратора", "-font",
            hp_font(11, "bold"), "-bg", C("bg"), "-fg", C("text")});
    t.call({"pack", win + ".header", "-pady", "18 6"});
    // Field numbers count up from 1 in creation order, so the entries are field1 to field3 with a
    // stored password and field1 to field2 without one.
    int field_no = 0;
    auto _entry = [&](const std::string& label_text) {
        std::string base = win + ".field" + std::to_string(++field_no);
        t.call({"label", base + "_label", "-text", label_text, "-font", hp_font(9), "-bg", C("bg"),
                "-fg", C("text_dim")});
        t.call({"pack", base + "_label", "-pady", "4 0"});
        std::string var = t.new_var("dialog", "");
        t.call({"entry", base, "-textvariable", var, "-show", "●", "-font", hp_font(10), "-width",
                "24", "-bg", C("entry_bg"), "-fg", C("text"), "-insertbackground", C("accent"),
                "-relief", "flat", "-bd", HP_ENTRY_INSET, "-highlightthickness", "1",
                "-highlightbackground", C("entry_border"), "-highlightcolor", C("accent")});
        t.call({"pack", base, "-ipady", "0", "-padx", "40", "-pady", "2 0"});
        return std::make_pair(var, base);
    };
    // Stays empty when no password is stored; save reads it only when one is, and the remove
    // button exists only then.
    std::string current_var;
    if (has_pwd) {
        auto [v, e] = _entry("Текущий пароль:");
        current_var = v;
        t.call({"focus", e});
    }
    auto [new_var, new_entry] = _entry("Новый пароль:");
    if (!has_pwd)
        t.call({"focus", new_entry});
    auto [repeat_var, repeat_entry] = _entry("Повторите новый пароль:");
    (void)repeat_entry;
    const std::string error_lbl = win + ".error_lbl";
    t.call({"label", error_lbl, "-text", "", "-font", hp_font(9), "-bg", C("bg"), "-fg", C("red")});
    t.call({"pack", error_lbl, "-pady", "6 0"});
    const std::string row = win + ".buttons";
    t.call({"frame", row, "-bg", C("bg")});
    t.call({"pack", row, "-pady", "14"});

    auto show_error = [&](const char* text) { t.call({error_lbl, "configure", "-text", text}); };
    // Checks run in order: the current password (only if one is stored), a length of at least 4
    // characters, then a match with the repeat field. The first failure is shown and stops the
    // save. "абв" is 6 bytes but 3 characters, so it is refused.
    auto save = [&]() {
        if (has_pwd && !_verify_admin_password(t.get_var(current_var))) {
            show_error("Неверный текущий пароль!");
            return;
        }
        std::string pwd = t.get_var(new_var);
        if (utf8_length(pwd) < 4) {
            show_error("Пароль должен содержать минимум 4 символа!");
            return;
        }
        if (pwd != t.get_var(repeat_var)) {
            show_error("Новые пароли не совпадают!");
            return;
        }
        // An empty result is logged as a failure to get random data for the salt, and the dialog
        // shows the same write error as a failed save.
        std::optional<AdminPasswordHash> rec = _hash_password(pwd);
        if (!rec) {
            log_status("Ошибка сохранения пароля: не удалось получить случайные данные для соли", "error");
            show_error("Ошибка записи пароля!");
            return;
        }
        if (!_save_admin_password_hash(rec)) {
            show_error("Ошибка записи пароля!");
            return;
        }
        log_status("Пароль администратора установлен/изменён", "success");
        t.call({"tk_messageBox", "-type", "ok", "-icon", "info", "-title", "Готово", "-message",
                "Пароль администратора установлен!\n\nТеперь для сохранения настроек\nи выхода из "
                "программы\nпотребуется пароль."});
        t.call({"destroy", win});
    };
    // Needs the current password and then a yes answer; saving std::nullopt removes the stored
    // hash.
    auto remove = [&]() {
        if (!_verify_admin_password(t.get_var(current_var))) {
            show_error("Неверный текущий пароль!");
            return;
        }
        std::string answer = t.eval({"tk_messageBox", "-type", "yesno", "-icon", "question",
                                     "-title", "Подтверждение", "-message",
                                     "Удалить защиту паролем?\n\nПрограмма перестанет запрашивать пароль."});
        if (answer != "yes")
            return;
        if (!_save_admin_password_hash(std::nullopt)) {
            show_error("Ошибка записи пароля!");
            return;
        }
        log_status("Защита паролем отключена", "warn");
        t.call({"tk_messageBox", "-type", "ok", "-icon", "info", "-title", "Готово", "-message",
                "Защита паролем отключена."});
        t.call({"destroy", win});
    };

    // This vector owns the dialog buttons and lives until the function returns after tkwait.
    std::vector<std::unique_ptr<RoundedButton>> buttons;
    auto add_button = [&](const std::string& name, const std::string& text,
                          std::function<void()> cmd, const char* bg, const char* hover, int w) {
        RoundedButtonOptions o;
        o.text = text;
        o.command = std::move(cmd);
        o.bg = C(bg);
        o.hover_bg = C(hover);
        o.width = w;
        o.height = 34;
        buttons.push_back(std::make_unique<RoundedButton>(t, row + "." + name, o));
        t.call({"pack", buttons.back()->path, "-side", "left", "-padx", "5"});
        buttons.back()->configure_bg(C("bg"));
    };
    add_button("save", "Сохранить", save, "accent", "accent_hover", 130);
    if (has_pwd)
        add_button("remove", "Удалить пароль", remove, "red_dark", "red", 130);
    add_button("cancel", "Отмена", [&]() { t.call({"destroy", win}); }, "surface2", "surface", 100);

    // Return saves from any of the fields.
    t.call({"bind", win, "<Return>", scope.add("dialog_return", [&](const TkArgs&) { save(); })});

    // Flushes layout so the requested sizes read below include every widget.
    t.call({"update", "idletasks"});
    // The buttons keep a margin to the dialog's edges.
    const int width = std::max(390, t.eval_int({"winfo", "reqwidth", row}) + 2 * 12);
    // The height is the window's requested height plus 20 pixels.
    int h = t.eval_int({"winfo", "reqheight", win}) + 20;
    t.call({"wm", "geometry", win, std::to_string(width) + "x" + std::to_string(h)});
    t.call({"wm", "geometry", win, centred(t, width, h)});
    t.call({"tkwait", "window", win});
}
