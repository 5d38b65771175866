// The four settings cards of the main window and the form variables they
// hold: the main stream, the sub-stream, the RTSP server and the system card.
#include "hubpanel.h"

#include "hp_theme.h"

namespace {

// Short local alias so the many colour lookups fit on one line; it returns whatever hp_color gives
// for the theme key.
std::string C(const char* key)
{
    return hp_color(key);
}

} // namespace

// Adds an empty 6-pixel frame across both grid columns at the given row, so each card ends with
// the same bottom gap. Callers pass their next free row, and nothing is placed in that card after
// it.
void HubPanel::build_bottom_spacer(const std::string& card, int row)
{
    std::string spacer = _child(card, "spacer");
    root.call({"frame", spacer, "-bg", C("surface"), "-height", "6"});
    root.call({"grid", spacer, "-row", std::to_string(row), "-column", "0", "-columnspan", "2"});
}

// Builds the four cards in grid rows 0 to 3 of the content frame. Each card numbers its own rows
// from 1, and r++ hands every widget the next row, so a new field only needs its calls placed in
// order. Each Tcl variable starts from the currently loaded value, and its name is kept in a
// member that save_settings reads back later.
void HubPanel::build_settings_cards()
{
    TkHost& t = root;
    const std::string& content = content_frame;

    // Card 1: the main stream, with the login shared by both servers.
    std::string card = _make_section(content, "ONVIF Server  —  Основной поток", 0, 0, 2, C("accent"));
    int r = 1;
    width_var = t.new_var("width", onvif_width);
    height_var = t.new_var("height", onvif_height);
    _add_resolution(card, r++, width_var, height_var);
    bitrate_var = t.new_var("bitrate", onvif_bitrate);
    _add_field(card, r++, "Битрейт (kb/s)", bitrate_var);
    framerate_var = t.new_var("framerate", onvif_framerate);
    _add_field(card, r++, "Частота кадров", framerate_var);
    onvif_port_var = t.new_var("onvif_port", onvif_port);
    _add_field(card, r++, "HTTP порт", onvif_port_var);
    // A one-pixel line between the stream values and the login; it takes a row of its own, which
    // is why r is advanced in its grid call.
    std::string sep = _child(card, "separator");
    t.call({"frame", sep, "-bg", C("border"), "-height", "1"});
    t.call({"grid", sep, "-row", std::to_string(r++), "-column", "0", "-columnspan", "2", "-sticky",
            "ew", "-padx", "14", "-pady", "6"});
    onvif_username_var = t.new_var("onvif_username", onvif_username);
    _add_field(card, r++, "Логин", onvif_username_var);
    onvif_password_var = t.new_var("onvif_password", onvif_password);
    _add_password_field(card, r++, "Пароль", onvif_password_var);
    // Checkbox variables hold "1" or "0", the form that get_bool_var reads back when saving.
    onvif_need_auth_var = t.new_var("onvif_need_auth", onvif_need_auth ? "1" : "0");
    _add_checkbox(card, r++, "  Требовать авторизацию", onvif_need_auth_var);
    build_bottom_spacer(card, r++);

    // Card 2: the secondary, low-quality stream.
    card = _make_section(content, "Дополнительный поток  —  Низкое качество", 1, 0, 2, C("cyan"));
    r = 1;
    width_var2 = t.new_var("width2", onvif_width2);
    height_var2 = t.new_var("height2", onvif_height2);
    _add_resolution(card, r++, width_var2, height_var2);
    bitrate_var2 = t.new_var("bitrate2", onvif_bitrate2);
    _add_field(card, r++, "Битрейт (kb/s)", bitrate_var2);
    framerate_var2 = t.new_var("framerate2", onvif_framerate2);
    _add_field(card, r++, "Частота кадров", framerate_var2);
    build_bottom_spacer(card, r++);

    // Card 3: the streaming server's port; its login is the ONVIF one.
    card = _make_section(content, "RTSP Server", 2, 0, 2, C("green"));
    r = 1;
    rtsp_port_var = t.new_var("rtsp_port", rtsp_port);
    _add_field(card, r++, "RTSP порт", rtsp_port_var);
    std::string note = _child(card, "note");
    t.call({"label", note, "-text", "Логин / Пароль / Авторизация используются из секции ONVIF",
            "-bg", C("surface"), "-fg", C("text_muted"), "-font", hp_font(8, "italic")});
    t.call({"grid", note, "-row", std::to_string(r++), "-column", "0", "-columnspan", "2", "-sticky",
            "w", "-padx", "14", "-pady", "4 6"});
    build_bottom_spacer(card, r++);

    // Card 4: autostart and the administrator password.
    card = _make_section(content, "Система", 3, 0, 2, C("orange"));
    r = 1;
    // The autostart state is read from the system when the card is built, not from a configuration
    // file.
    autostart_var = t.new_var("autostart", is_autostart_enabled() ? "1" : "0");
    _add_checkbox(card, r++, "  Запускать при входе в систему", autostart_var);

    // The label and the status text share row r; only the second grid call advances r, so both
    // land on the same row.
    std::string lbl = _make_label(card, "Защита паролем:", true, 9);
    t.call({"grid", lbl, "-row", std::to_string(r), "-column", "0", "-sticky", "w", "-pady", "6",
            "-padx", "14 10"});
    _pwd_status_lbl = _child(card, "pwd_status");
    t.call({"label", _pwd_status_lbl, "-text", "", "-bg", C("surface"), "-font", hp_font(9)});
    // Sets the status text and colour, so the label must already exist under _pwd_status_lbl
    // before this call.
    refresh_password_status();
    t.call({"grid", _pwd_status_lbl, "-row", std::to_string(r++), "-column", "1", "-sticky", "w",
            "-padx", "0 14"});

    // An empty label fills column 0 of the button row, so the button lines up under the status
    // text in column 1.
    lbl = _make_label(card, "", false, 9);
    t.call({"grid", lbl, "-row", std::to_string(r), "-column", "0", "-sticky", "w", "-pady", "0",
            "-padx", "14 10"});
    RoundedButtonOptions opt;
    opt.text = "🔑  Установить пароль";
    opt.command = [this]() { _open_pwd_and_refresh(); };
    opt.bg = C("surface2");
    opt.hover_bg = C("border");
    opt.width = 190;
    opt.height = 32;
    opt.font_size = 9;
    // buttons_ owns the button and keeps it alive as long as the panel; pwd_btn is a non-owning
    // pointer to that last element.
    buttons_.push_back(std::make_unique<RoundedButton>(t, card + ".pwd_btn", opt));
    pwd_btn = buttons_.back().get();
    t.call({"grid", pwd_btn->path, "-row", std::to_string(r++), "-column", "1", "-sticky", "w",
            "-pady", "0 8", "-padx", "0 14"});
    // Matches the button's corners to the card surface rather than to the window background.
    pwd_btn->configure_bg(C("surface"));
    build_bottom_spacer(card, r++);
}

// Shows the locked text in green when a stored hash loads, else the unlocked text in orange. It
// runs when the card is built and again after the password dialog closes.
void HubPanel::refresh_password_status()
{
    if (_load_admin_password_hash())
        root.call({_pwd_status_lbl, "configure", "-text", "🔒 Пароль установлен", "-fg", C("green")});
    else
        root.call({_pwd_status_lbl, "configure", "-text", "🔓 Пароль не установлен", "-fg",
                   C("orange")});
}

// The dialog blocks in tkwait until it is closed, so the refresh sees whatever the dialog saved or
// removed.
void HubPanel::_open_pwd_and_refresh()
{
    open_set_password_dialog();
    refresh_password_status();
}
