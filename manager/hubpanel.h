// The desktop manager: one object that holds the Tk root window and every
// piece of manager state. Its operations are spread over the hubpanel_*.cpp
// files by concern.
#pragma once

#include "hp_widgets.h"
#include "password_store.h"
#include "tk_host.h"
#include "xml_tree.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hubpanel {
// Runs the manager: single-instance guard, window, event loop. The result is
// the process exit code (0 also when another manager already runs).
int main();
}

struct HubPanelOptions {
    // Program folder; empty means the folder found from the running program.
    std::string base_dir;
};

// Width x height + x + y of the main window for a screen size.
std::string hubpanel_window_geometry(int sw, int sh);
// The per-user folder: APPDATA, else XDG_CONFIG_HOME, else ~/.config, + Kestrava.
std::string hubpanel_config_dir();

class HubPanel {
public:
    static constexpr const char* APP_NAME = "Kestrava";
    static constexpr const char* REG_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr int MAX_LOG_LINES = 500;
    static const std::array<const char*, 22> _VIRTUAL_KEYWORDS;
    static constexpr const char* WINDOW_TITLE = "Kestrava 2.0";

    // Runs the whole start-up sequence on the root window; ok() tells whether
    // it completed, error() why not.
    explicit HubPanel(TkHost& root, const HubPanelOptions& options = {});
    ~HubPanel();
    HubPanel(const HubPanel&) = delete;
    HubPanel& operator=(const HubPanel&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // --- paths and files -------------------------------------------------
    TkHost& root;
    int _drag_x = 0;
    int _drag_y = 0;
    std::string base_dir;
    std::string exe_path;               // the autostart command, as one quoted text
    std::vector<std::string> exe_argv;  // the same command as separate words
    std::string onvif_exe, rtsp_exe, config_dir;
    std::string onvif_cfg, rtsp_cfg, state_file, _onvif_cfg_src, _rtsp_cfg_src;

    void _ensure_configs_exist();
    void _migrate_rtsp_cfg();
    void _sync_configs_to_servers();
    static void indent_xml(XmlElement& elem, int level = 0);

    // --- loaded settings -------------------------------------------------
    std::string onvif_width, onvif_height, onvif_bitrate, onvif_framerate;
    std::string onvif_width2, onvif_height2, onvif_bitrate2, onvif_framerate2;
    std::string onvif_username, onvif_password, onvif_port;
    bool onvif_need_auth = false;
    std::string rtsp_port;
    void load_settings();

    // --- administrator password -----------------------------------------
    std::string _security_file() const;
    std::optional<AdminPasswordHash> _load_admin_password_hash();
    bool _save_admin_password_hash(const std::optional<AdminPasswordHash>& hash_val);
    std::optional<AdminPasswordHash> _hash_password(const std::string& password);
    bool _verify_admin_password(const std::string& password);
    bool _ask_admin_password(const std::string& title = "Требуется пароль администратора");
    void open_set_password_dialog();

    // --- autostart and run state -----------------------------------------
    bool is_autostart_enabled();
    void set_autostart(bool enable);
    void _save_state(bool servers_running = false);
    nlohmann::json _load_state();

    // --- window ----------------------------------------------------------
    std::string status_dot, status_label, status_text;
    void setup_gui();
    void _draw_dot(const std::string& color);
    void _on_drag_start(int x_root, int y_root);
    void _on_drag_motion(int x_root, int y_root);
    void _minimize_window();
    void minimize_to_tray();
    void log_status(const std::string& message, const std::string& tag = "info");
    void _clear_log();

    // --- form builders (return widget paths) -----------------------------
    std::string _make_label(const std::string& parent, const std::string& text, bool bold = false,
                            int size = 10, const std::string& color = "");
    std::string _make_section(const std::string& parent, const std::string& title, int row,
                              int col = 0, int colspan = 2, const std::string& stripe_color = "");
    ModernEntry* _add_field(const std::string& parent, int row, const std::string& label_text,
                            const std::string& var, int width = 22, const std::string& show = "");
    void _add_resolution(const std::string& parent, int row, const std::string& w_var,
                         const std::string& h_var);
    std::string _add_checkbox(const std::string& parent, int row, const std::string& text,
                              const std::string& var, std::function<void()> command = {});
    void _add_password_field(const std::string& parent, int row, const std::string& label,
                             const std::string& var);

    // A fresh child path under parent, named after its kind.
    std::string _child(const std::string& parent, const std::string& kind);
    // Every widget path built for the body (for checks of the layout).
    std::string content_frame;

private:
    void build_log_card();
    void _bind_mousewheel(const std::string& widget);
    void bind_wheel(const std::string& widget);
    void _on_mousewheel(int delta);
    void print_line(const std::string& text);
    void command_bind(const std::string& widget, const std::string& event, TkCommandFn fn,
                      const std::string& fields = "");

    std::string error_;
    std::string canvas_, main_, canvas_frame_, restore_cmd_;
    unsigned long child_counter_ = 0;
    std::vector<std::string> commands_;
    std::vector<std::unique_ptr<ModernEntry>> entries_;
    std::vector<std::unique_ptr<RoundedButton>> buttons_;
};
