// Hiding to the tray, the tray icon with its menu, the tray's actions and the
// only way out of the manager; also the resume of the servers at start-up.
//
// The icon is a tktray widget: it lives on the event loop like every other
// widget, so its menu needs no hand-off between threads. Menu choices still
// go through a queue, so that one choice whose password prompt is open (a
// nested event loop) never runs another choice inside it.
#include "hubpanel.h"

#include "hp_desktop.h"
#include "hp_files.h"
#include "hp_theme.h"
#include "hp_tray_picture.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <tcl.h>
#include <tk.h>

namespace {

// A new photo: the photo src fitted into a square of side pixels; empty on
// failure.
std::string hp_photo_scale(TkHost& host, const std::string& src, int side)
{
    Tk_PhotoHandle s = Tk_FindPhoto(host.interp(), src.c_str());
    if (!s)
        return {};
    Tk_PhotoImageBlock b{};
    Tk_PhotoGetImage(s, &b);
    if (b.width <= 0 || b.height <= 0 || !b.pixelPtr)
        return {};
    std::vector<uint8_t> rgba(static_cast<size_t>(b.width) * b.height * 4);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const unsigned char* p = b.pixelPtr + y * b.pitch + x * b.pixelSize;
            uint8_t* q = &rgba[(static_cast<size_t>(y) * b.width + x) * 4];
            for (int c = 0; c < 4; ++c)
                q[c] = p[b.offset[c]];
        }
    std::vector<uint8_t> out = hp_picture_scale(rgba, b.width, b.height, side);
    Tk_PhotoImageBlock ob{};
    ob.pixelPtr = out.data();
    ob.width = side;
    ob.height = side;
    ob.pitch = side * 4;
    ob.pixelSize = 4;
    ob.offset[0] = 0;
    ob.offset[1] = 1;
    ob.offset[2] = 2;
    ob.offset[3] = 3;
    std::string dst;
    if (!host.call({"image", "create", "photo", "-width", std::to_string(side), "-height",
                    std::to_string(side)},
                   &dst))
        return {};
    Tk_PhotoHandle d = Tk_FindPhoto(host.interp(), dst.c_str());
    if (!d || Tk_PhotoPutBlock(host.interp(), d, &ob, 0, 0, side, side,
                               TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
        host.call_quiet({"image", "delete", dst});
        return {};
    }
    return dst;
}

} // namespace

void HubPanel::minimize_to_tray()
{
    if (!hp_desktop_tray_host_present(root)) {
        // Hidden with no tray to hold its icon, the window could only be
        // brought back by starting the manager again.
        stop_tray_icon();
        log_status("Системный трей недоступен: окно свёрнуто на панель задач", "warn");
        _minimize_window();
        return;
    }
    root.call({"wm", "withdraw", "."});
    drop_hover(".outer.title_bar.close_btn");
    stop_tray_icon();
    create_tray_icon();
    if (!tray_icon.empty()) {
        root.call_quiet({tray_icon, "configure", "-docked", "1"});
        fit_tray_picture();
    }
}

void HubPanel::fit_tray_picture()
{
    // The tray host decides the icon's size; the picture follows it, so the
    // whole picture is shown instead of a cut-out of its middle. The host
    // may resize its icons at any time: the size is looked at while the
    // icon lives.
    tray_fit_timer_.clear();
    if (tray_icon.empty())
        return;
    std::string box;
    if (root.call_quiet({tray_icon, "bbox"}, &box)) {
        std::istringstream in(box);
        int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
        if (in >> x0 >> y0 >> x1 >> y1) {
            // A tray along a screen edge fixes one side of its icons, the
            // bar's thickness; the other follows the picture.
            std::string orientation;
            root.call_quiet({tray_icon, "orientation"}, &orientation);
            int w = x1 - x0 + 1, h = y1 - y0 + 1;
            int side = orientation == "horizontal" ? h
                       : orientation == "vertical" ? w
                                                   : std::min(w, h);
            // Slivers are places still being made, not sizes to draw at.
            if (side >= 8 && side != root.eval_int({"image", "width", tray_image_})) {
                // One change of picture, so the icon asks for its new size once.
                std::string fitted = hp_photo_scale(root, tray_source_image_, side);
                if (!fitted.empty() &&
                    root.call_quiet({tray_icon, "configure", "-image", fitted})) {
                    root.call_quiet({"image", "delete", tray_image_});
                    tray_image_ = fitted;
                } else if (!fitted.empty()) {
                    root.call_quiet({"image", "delete", fitted});
                }
            }
        }
    }
    tray_fit_timer_ = root.after(250, [this]() { fit_tray_picture(); });
}

void HubPanel::show_tray_tip(int x_root, int y_root)
{
    hide_tray_tip();
    tray_tip_ = ".tray_tip";
    root.call({"toplevel", tray_tip_, "-bg", hp_color("border"), "-class", "KestravaTip"});
    root.call({"wm", "overrideredirect", tray_tip_, "1"});
    root.call({"label", tray_tip_ + ".text", "-text", WINDOW_TITLE, "-bg", hp_color("surface"),
               "-fg", hp_color("text"), "-font", hp_font(9), "-padx", "6", "-pady", "3"});
    root.call({"pack", tray_tip_ + ".text", "-padx", "1", "-pady", "1"});
    root.call({"update", "idletasks"});
    // Beside the pointer, kept on the screen whichever edge the tray is at.
    int w = root.eval_int({"winfo", "reqwidth", tray_tip_});
    int h = root.eval_int({"winfo", "reqheight", tray_tip_});
    int sw = root.eval_int({"winfo", "screenwidth", "."});
    int sh = root.eval_int({"winfo", "screenheight", "."});
    int x = std::max(0, std::min(x_root + 12, sw - w));
    int y = y_root + 20 + h <= sh ? y_root + 20 : std::max(0, y_root - 8 - h);
    root.call({"wm", "geometry", tray_tip_, "+" + std::to_string(x) + "+" + std::to_string(y)});
}

void HubPanel::hide_tray_tip()
{
    if (!tray_tip_.empty())
        root.call_quiet({"destroy", tray_tip_});
    tray_tip_.clear();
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
    tray_source_image_ = image;
    // Shown at its own size until the tray host has given the icon its place.
    root.call({"image", "create", "photo"}, &tray_image_);
    root.call({tray_image_, "copy", image});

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
    if (!root.call({"tktray::icon", icon, "-image", tray_image_, "-class", "kestrava", "-docked", "0"})) {
        print_line("Tray icon unavailable: " + root.last_error());
        stop_tray_icon();
        return;
    }
    std::string post = root.command("tray_post", [this](const TkArgs& a) {
        if (a.size() == 2 && !tray_menu_.empty())
            post_tray_menu(std::atoi(a[0].c_str()), std::atoi(a[1].c_str()));
    });
    tray_commands_.push_back(post);
    for (const char* button : {"<ButtonRelease-1>", "<ButtonRelease-3>"})
        root.call({"bind", icon, button, post + " %X %Y"});
    // The tray host shows no title of its own: a small tip does, while the
    // pointer is over the icon.
    std::string tip = root.command("tray_tip", [this](const TkArgs& a) {
        if (a.size() == 2)
            show_tray_tip(std::atoi(a[0].c_str()), std::atoi(a[1].c_str()));
    });
    std::string untip = root.command("tray_untip", [this](const TkArgs&) { hide_tray_tip(); });
    tray_commands_.push_back(tip);
    tray_commands_.push_back(untip);
    root.call({"bind", icon, "<Enter>", tip + " %X %Y"});
    for (const char* ev : {"<Leave>", "<ButtonPress>"})
        root.call({"bind", icon, ev, untip});
    tray_icon = icon;
}

void HubPanel::post_tray_menu(int x_root, int y_root)
{
    // Beside the pointer, on whichever side the screen has room for it: Tk
    // would move a menu that does not fit under the pointer, and the item
    // left under it ("Выход", with the tray at the bottom) would be chosen
    // by the next click or release.
    root.call({"update", "idletasks"});
    int w = root.eval_int({"winfo", "reqwidth", tray_menu_});
    int h = root.eval_int({"winfo", "reqheight", tray_menu_});
    int sw = root.eval_int({"winfo", "screenwidth", "."});
    int sh = root.eval_int({"winfo", "screenheight", "."});
    int x = x_root + 2 + w <= sw ? x_root + 2 : std::max(0, x_root - 2 - w);
    int y = y_root + 2 + h <= sh ? y_root + 2 : std::max(0, y_root - 2 - h);
    root.call({"tk_popup", tray_menu_, std::to_string(x), std::to_string(y)});
    // The icon's click gives the manager no keyboard focus: the menu takes
    // it, so that Escape closes it and the arrow keys move in it.
    root.call_quiet({"focus", "-force", tray_menu_});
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
    hide_tray_tip();
    if (!tray_fit_timer_.empty())
        root.call_quiet({"after", "cancel", tray_fit_timer_});
    tray_fit_timer_.clear();
    for (std::string* image : {&tray_image_, &tray_source_image_}) {
        if (!image->empty())
            root.call_quiet({"image", "delete", *image});
        image->clear();
    }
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
    // The window keeps its borderless form while hidden: shown again, it is
    // raised above the others.
    root.call({"wm", "deiconify", "."});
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
