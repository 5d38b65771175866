// Hiding to the tray, the tray icon with its menu, the tray's actions and the
// only way out of the manager; also the resume of the servers at start-up.
//
// The icon is a tktray widget: it lives on the event loop like every other
// widget, so its menu needs no hand-off between threads. Menu choices still
// go through a queue, so that one choice whose password prompt is open (a
// nested event loop) never runs another choice inside it.
#include "hubpanel.h"

#include "hp_files.h"
#include "hp_tray_picture.h"

void HubPanel::minimize_to_tray()
{
    root.call({"wm", "withdraw", "."});
    stop_tray_icon();
    create_tray_icon();
    // Docked now: the tray host, when one runs, shows the icon. Without one
    // the icon waits for a tray to appear, and a second start of the
    // manager brings the window back.
    if (!tray_icon.empty())
        root.call_quiet({tray_icon, "configure", "-docked", "1"});
}

std::string HubPanel::_create_default_icon()
{
    std::vector<uint8_t> rgb = hp_tray_default_picture();
    std::string image;
    if (!root.call({"image", "create", "photo", "-width", std::to_string(HP_TRAY_PICTURE_SIZE),
                    "-height", std::to_string(HP_TRAY_PICTURE_SIZE)},
                   &image))
        return {};
    std::string data;
    data.reserve(static_cast<size_t>(HP_TRAY_PICTURE_SIZE) * HP_TRAY_PICTURE_SIZE * 8 + 64 * 4);
    for (int y = 0; y < HP_TRAY_PICTURE_SIZE; ++y) {
        data += '{';
        for (int x = 0; x < HP_TRAY_PICTURE_SIZE; ++x) {
            data += hp_tray_pixel_color(rgb, x, y);
            data += ' ';
        }
        data += "} ";
    }
    root.call({image, "put", data});
    return image;
}

void HubPanel::create_tray_icon()
{
    if (!root.call_quiet({"package", "require", "tktray"})) {
        print_line("Tray icon unavailable: " + root.last_error());
        return;
    }
    std::string image;
    std::string ico = hp_join(base_dir, "server_icon.ico");
    std::string err;
    bool exists = false;
    // An icon file that cannot be read gives the drawn picture, without a word.
    if (hp_path_exists(ico, exists, err) && exists &&
        root.call_quiet({"package", "require", "img::ico"}) &&
        root.call_quiet({"image", "create", "photo", "-file", ico, "-format", "ico"}, &image) &&
        root.eval_int({"image", "width", image}) <= 0) {
        root.call_quiet({"image", "delete", image});
        image.clear();
    }
    if (image.empty())
        image = _create_default_icon();
    tray_image_ = image;

    ++tray_serial_;
    tray_menu_ = ".tray_menu" + std::to_string(tray_serial_);
    root.call({"menu", tray_menu_, "-tearoff", "0"});
    const std::pair<const char*, void (HubPanel::*)()> items[] = {
        {"Показать окно", &HubPanel::show_window},
        {"Запустить серверы", &HubPanel::start_servers_from_tray},
        {"Остановить серверы", &HubPanel::stop_servers_from_tray},
        {"Выход", &HubPanel::quit_app},
    };
    for (const auto& [label, action] : items) {
        auto fn = action;
        std::string cmd = root.command("tray_item", [this, fn](const TkArgs&) {
            tray_enqueue([this, fn]() { (this->*fn)(); });
        });
        tray_commands_.push_back(cmd);
        root.call({tray_menu_, "add", "command", "-label", label, "-command", cmd});
    }

    std::string icon = ".tray_icon" + std::to_string(tray_serial_);
    if (!root.call({"tktray::icon", icon, "-image", image, "-class", "kestrava", "-docked", "0"})) {
        print_line("Tray icon unavailable: " + root.last_error());
        stop_tray_icon();
        return;
    }
    std::string post = root.command("tray_post", [this](const TkArgs& a) {
        if (a.size() == 2 && !tray_menu_.empty())
            root.call({"tk_popup", tray_menu_, a[0], a[1]});
    });
    tray_commands_.push_back(post);
    for (const char* button : {"<ButtonRelease-1>", "<ButtonRelease-3>"})
        root.call({"bind", icon, button, post + " %X %Y"});
    tray_icon = icon;
}

void HubPanel::stop_tray_icon()
{
    // Errors are of no interest here: the icon is gone either way.
    if (!tray_icon.empty())
        root.call_quiet({"destroy", tray_icon});
    tray_icon.clear();
    if (!tray_menu_.empty())
        root.call_quiet({"destroy", tray_menu_});
    tray_menu_.clear();
    if (!tray_image_.empty())
        root.call_quiet({"image", "delete", tray_image_});
    tray_image_.clear();
    for (const std::string& c : tray_commands_)
        root.remove_command(c);
    tray_commands_.clear();
}

void HubPanel::tray_enqueue(std::function<void()> action)
{
    tray_queue_.push_back(std::move(action));
    root.after(0, [this]() { tray_drain(); });
}

void HubPanel::tray_drain()
{
    // A choice that falls due while another one runs waits for it: the one
    // running drains the rest when it has finished.
    if (tray_busy_)
        return;
    tray_busy_ = true;
    while (!tray_queue_.empty()) {
        std::function<void()> action = std::move(tray_queue_.front());
        tray_queue_.pop_front();
        action();
    }
    tray_busy_ = false;
}

void HubPanel::restore_window()
{
    root.call({"wm", "deiconify", "."});
    root.call({"wm", "overrideredirect", ".", "1"});
    root.call({"raise", "."});
}

void HubPanel::show_window()
{
    stop_tray_icon();
    restore_window();
    root.call({"focus", "-force", "."});
}

bool HubPanel::_tray_ask_password(const std::string& title)
{
    bool hidden = root.eval({"winfo", "viewable", "."}) == "0";
    if (hidden) {
        restore_window();
        root.call({"update"});
    }
    bool answer = _ask_admin_password(title);
    if (!answer && hidden)
        root.call({"wm", "withdraw", "."});
    return answer;
}

void HubPanel::start_servers_from_tray()
{
    if (onvif_process || rtsp_process)
        return;
    if (_tray_ask_password("Запуск серверов"))
        start_servers();
}

void HubPanel::stop_servers_from_tray()
{
    if (_tray_ask_password("Остановка серверов"))
        stop_servers();
}

void HubPanel::quit_app()
{
    if (root.eval({"winfo", "viewable", "."}) == "0") {
        restore_window();
        root.call({"update"});
    }
    if (!_ask_admin_password("Выход из программы")) {
        if (!tray_icon.empty())
            root.call({"wm", "withdraw", "."});
        return;
    }
    stop_servers();
    stop_tray_icon();
    root.after(0, [this]() { root.quit(); });
}

void HubPanel::_auto_start_servers()
{
    log_status("Автозапуск серверов после перезагрузки...", "info");
    start_servers();
    root.after(1000, [this]() { minimize_to_tray(); });
}

void HubPanel::schedule_resume()
{
    if (!is_autostart_enabled())
        return;
    nlohmann::json state = _load_state();
    auto it = state.find("servers_running");
    if (it != state.end() && it->is_boolean() && it->get<bool>())
        root.after(500, [this]() { _auto_start_servers(); });
}
