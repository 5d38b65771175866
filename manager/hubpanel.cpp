#include "hubpanel.h"

#include "hp_desktop.h"
#include "hp_files.h"
#include "hp_theme.h"
#include "single_instance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

const std::array<const char*, 22> HubPanel::_VIRTUAL_KEYWORDS = {
    "virtual", "vmware", "vmnet", "vbox", "virtualbox", "hyper-v", "vpn", "tap-windows",
    "tunnel", "docker", "wsl", "loopback", "pseudo", "teredo", "isatap", "hamachi",
    "zerotier", "tailscale", "wireguard", "nordlynx", "fortinet", "cisco anyconnect"};

namespace {

std::string read_link(const char* path)
{
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

// The file this code was loaded from: libhubpanel.so, or the program itself
// when the manager is linked in.
std::string module_file()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&hubpanel_window_geometry), &info) && info.dli_fname) {
        char real[4096];
        if (::realpath(info.dli_fname, real))
            return real;
        return info.dli_fname;
    }
    return read_link("/proc/self/exe");
}

long floor_div(long a, long b)
{
    return static_cast<long>(std::floor(static_cast<double>(a) / static_cast<double>(b)));
}

} // namespace

std::string hubpanel_window_geometry(int sw, int sh)
{
    long w = std::max(720L, std::min(900L, static_cast<long>(std::trunc(sw * 0.55))));
    long h = std::max(600L, static_cast<long>(std::trunc(sh * 0.8)));
    long x = floor_div(sw - w, 2);
    long y = floor_div(sh - h, 2);
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

std::string hubpanel_config_dir()
{
    if (const char* appdata = std::getenv("APPDATA"))
        return hp_join(appdata, "Kestrava");
    return hp_join(hp_user_config_home(), "Kestrava");
}

HubPanel::HubPanel(TkHost& r, const HubPanelOptions& options) : root(r)
{
    const std::string border = hp_color("border");
    // Borderless, yet managed: an override-redirect window would never be
    // given the keyboard focus, and its dialogs would open beneath it. The
    // hint is read when the window is mapped, so it is set on the window
    // Tk makes while the root is still withdrawn.
    root.call({"wm", "withdraw", "."});
    hp_apply_theme(root);
    root.call({"update", "idletasks"});
    if (!hp_desktop_set_undecorated(root, "."))
        print_line("The window manager's frame could not be switched off");
    root.call({".", "configure", "-bg", border, "-highlightthickness", "0"});
    root.call({"wm", "title", ".", WINDOW_TITLE});
    int sw = root.eval_int({"winfo", "screenwidth", "."});
    int sh = root.eval_int({"winfo", "screenheight", "."});
    root.call({"wm", "geometry", ".", hubpanel_window_geometry(sw, sh)});
    root.call({"wm", "minsize", ".", "700", "550"});
    root.call({"wm", "resizable", ".", "0", "0"});

    _drag_x = 0;
    _drag_y = 0;

    // Packaged, the manager runs inside the launcher and the launcher's folder
    // is the program folder; otherwise the folder of the manager's own file.
    std::string exe = read_link("/proc/self/exe");
    std::string module = module_file();
    bool packaged = hp_basename(exe) == "launcher";
    base_dir = !options.base_dir.empty() ? options.base_dir
                                         : hp_dirname(packaged ? exe : module);
    if (packaged)
        exe_argv = {exe};
    else
        exe_argv = {exe, module};
    exe_path.clear();
    for (const std::string& a : exe_argv)
        exe_path += (exe_path.empty() ? "\"" : " \"") + a + "\"";
    probe_address = hubpanel_probe_address(options.probe_address);
    onvif_exe = hp_join(base_dir, "Beaconvale");
    rtsp_exe = hp_join(hp_join(base_dir, "kestrava-rtsp-server"), "Vidrelay");
    config_dir = hubpanel_config_dir();
    std::string err;
    if (!hp_make_dirs(config_dir, err)) {
        error_ = "cannot create " + config_dir + ": " + err;
        return;
    }
    // The folder holds passwords: the user's own.
    ::chmod(config_dir.c_str(), 0700);
    onvif_cfg = hp_join(config_dir, "onvif.cfg");
    rtsp_cfg = hp_join(config_dir, "vidrelay.cfg");
    state_file = hp_join(config_dir, "server_state.json");
    process_record = hp_join(config_dir, "server_processes.json");
    _onvif_cfg_src = hp_join(base_dir, "onvif.cfg");
    _rtsp_cfg_src = hp_join(hp_join(base_dir, "kestrava-rtsp-server"), "vidrelay.cfg");

    std::string icon = hp_join(base_dir, "server_icon.ico");
    bool icon_exists = false;
    if (hp_path_exists(icon, icon_exists, err) && icon_exists) {
        // Any failure keeps the default icon, without a word.
        std::string image;
        if (root.call({"package", "require", "img::ico"}) &&
            root.call({"image", "create", "photo", "-file", icon, "-format", "ico"}, &image))
            root.call({"wm", "iconphoto", ".", image});
    }

    _ensure_configs_exist();
    load_settings();
    // Only the window's own build counts: an unusable icon is no failure.
    int errors_before = root.error_count();
    setup_gui();
    if (root.error_count() != errors_before) {
        error_ = "building the window failed: " + root.last_error();
        return;
    }
    std::string close_cmd = root.command("close", [this](const TkArgs&) { minimize_to_tray(); });
    commands_.push_back(close_cmd);
    root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", close_cmd});
    // Shown, the window has no task-bar button, as when it had no frame at
    // all; minimised it has one, to come back by.
    std::string map_cmd = root.command("map", [this](const TkArgs& a) {
        if (a.size() == 1 && a[0] == ".")
            keep_off_taskbar();
    });
    commands_.push_back(map_cmd);
    root.call({"bind", ".", "<Map>", map_cmd + " %W"});
    keep_focus_in_modal();
    // A second copy started meanwhile asks for the window: it is shown as the
    // tray's item shows it, once the event loop runs.
    show_requests_ = std::make_unique<HpShowRequestWatch>(root, [this]() {
        root.after(0, [this]() { show_window(); });
    });
    // Laid out before it is shown, so that a click never meets a window
    // whose widgets are still to be placed.
    root.call({"update", "idletasks"});
    root.call({"wm", "deiconify", "."});
    _stop_leftover_servers();
    schedule_resume();
}

HubPanel::~HubPanel()
{
    _stop_process_monitor();
    stop_tray_icon();
    forward_server_output();
    hp_output_close(rtsp_output_);
    hp_output_close(onvif_output_);
    for (const auto& [key, cmd] : url_click_cmds_)
        root.remove_command(cmd);
    buttons_.clear();
    entries_.clear();
    for (const std::string& c : commands_)
        root.remove_command(c);
    if (!restore_cmd_.empty())
        root.remove_command(restore_cmd_);
}

void HubPanel::keep_focus_in_modal()
{
    // A click on the main window makes the window manager give it the
    // keyboard, but while a prompt or message box holds the grab the main
    // window takes no keys (Tk does not even report the focus): typed text
    // and Return would go nowhere. The keyboard goes back to the window
    // holding the grab.
    focus_watch_ = std::make_unique<HpFocusWatch>(root, ".", [this]() {
        std::string grab = root.eval({"grab", "current"});
        grab = grab.substr(0, grab.find(' '));
        if (grab.empty() || root.eval({"winfo", "toplevel", grab}) == ".")
            return;
        root.after(0, [this, grab]() {
            if (root.eval({"winfo", "exists", grab}) != "1" ||
                root.eval({"grab", "current"}).find(grab) == std::string::npos)
                return;
            std::string top = root.eval({"winfo", "toplevel", grab});
            std::string target = root.eval({"focus", "-lastfor", top});
            root.call_quiet({"focus", "-force", target.empty() ? top : target});
        });
    });
}

void HubPanel::print_line(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string HubPanel::_child(const std::string& parent, const std::string& kind)
{
    std::string p = parent == "." ? "" : parent;
    return p + "." + kind + std::to_string(++child_counter_);
}

void HubPanel::command_bind(const std::string& widget, const std::string& event, TkCommandFn fn,
                            const std::string& fields)
{
    if (widget.empty())
        return;
    std::string name = root.command("bind", std::move(fn));
    commands_.push_back(name);
    root.call({"bind", widget, event, fields.empty() ? name : name + " " + fields});
}

namespace hubpanel {

int main()
{
    // Tk takes its scaling from the X server's resolution; there is no
    // separate DPI switch to set on X11.
    if (single_instance_other_running()) {
        if (!single_instance_ask_show(HubPanel::WINDOW_TITLE, 15000)) {
            std::string err;
            std::unique_ptr<TkHost> host = TkHost::create(err);
            if (host) {
                host->call({"wm", "withdraw", "."});
                hp_apply_theme(*host);
                host->call({"tk_messageBox", "-type", "ok", "-icon", "warning", "-title",
                            HubPanel::WINDOW_TITLE, "-message",
                            "Программа уже запущена.\nПроверьте системный трей."});
                host->call({"destroy", "."});
            }
        }
        return 0;
    }
    std::string err;
    std::unique_ptr<TkHost> host = TkHost::create(err);
    if (!host) {
        std::fprintf(stderr, "hubpanel: cannot start Tk: %s\n", err.c_str());
        return 1;
    }
    int rc = 0;
    {
        HubPanel panel(*host);
        if (!panel.ok()) {
            std::fprintf(stderr, "hubpanel: start-up failed: %s\n", panel.error().c_str());
            return 1;
        }
        host->mainloop();
    }
    return rc;
}

} // namespace hubpanel
