// The desktop manager: one object that holds the Tk root window and every
// piece of manager state. Its operations are spread over the hubpanel_*.cpp
// files by concern.
#pragma once

#include "hp_address.h"
#include "hp_desktop.h"
#include "hp_process.h"
#include "hp_server_log.h"
#include "hp_widgets.h"
#include "password_store.h"
#include "tk_host.h"
#include "xml_tree.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hubpanel {
// Runs the manager: single-instance guard, window, event loop. The result is
// the process exit code (0 also when another manager already runs).
int main();
}

struct HubPanelOptions {
    // Program folder; empty means the folder found from the running program.
    std::string base_dir;
    // Probe endpoint of the address fallback; empty: $KESTRAVA_PROBE_ADDRESS,
    // else a public DNS server.
    std::string probe_address;
};

// The probe endpoint in use: the option, else $KESTRAVA_PROBE_ADDRESS, else
// the built-in public DNS server.
std::string hubpanel_probe_address(const std::string& option);

// A whole number typed into the settings form: optional sign and decimal
// digits, white space around them. digits has no sign and no leading zeros.
struct HubPanelNumber {
    bool negative = false;
    std::string digits;
};
std::optional<HubPanelNumber> hubpanel_parse_number(const std::string& text);
// True when n is greater than limit.
bool hubpanel_number_above(const HubPanelNumber& n, unsigned long limit);

// A port of a server configuration as the server takes it: the element's
// number, or fallback when it is missing, not a number or out of range.
int hubpanel_cfg_port(const XmlElement& cfg, const char* name, int fallback);
// What follows the address in an RTSP address for a port: nothing for 554.
std::string hubpanel_rtsp_port_part(int port);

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

    // --- settings cards (Tcl variable names of the form) -----------------
    std::string width_var, height_var, bitrate_var, framerate_var;
    std::string width_var2, height_var2, bitrate_var2, framerate_var2;
    std::string onvif_port_var, rtsp_port_var;
    std::string onvif_username_var, onvif_password_var, onvif_need_auth_var, autostart_var;
    std::string _pwd_status_lbl;
    RoundedButton* pwd_btn = nullptr;
    void _open_pwd_and_refresh();

    // --- settings save ---------------------------------------------------
    void save_settings();

    // --- local address ---------------------------------------------------
    static bool _is_private_ip(const std::string& ip);
    std::string get_local_ip();
    std::optional<std::string> _get_physical_adapter_ip();
    std::string _get_fallback_ip();
    bool update_config_ips(const std::string& ip_address);
    // Where the adapters come from (the system's by default); tests give lists.
    std::function<bool(std::vector<HpAdapterAddress>&, std::string&)> adapter_source;
    // The fallback's probe endpoint: nothing is sent to it.
    std::string probe_address;

    // --- server processes ------------------------------------------------
    pid_t rtsp_process = 0;   // 0: none
    pid_t onvif_process = 0;
    std::string _monitor_id;  // pending Tk timer of the process check, empty: none
    RoundedButton* save_btn = nullptr;
    RoundedButton* start_btn = nullptr;
    RoundedButton* stop_btn = nullptr;
    void start_servers();
    void stop_servers();
    void _start_process_monitor();
    void _stop_process_monitor();
    void _check_processes();
    // Servers that an earlier manager of this user started and left behind
    // (it was killed): stopped, so that no second copy is ever started.
    void _stop_leftover_servers();
    std::string process_record;  // where the running servers' identities are kept

    // --- stream-address panel --------------------------------------------
    std::string url_frame;
    std::map<std::string, std::string> url_labels;
    void _show_stream_urls(const std::string& ip);
    void _hide_stream_urls();
    void _copy_url(const std::string& url);

    // --- tray and exit ---------------------------------------------------
    std::string tray_icon;  // the icon widget, empty: none
    void minimize_to_tray();
    void create_tray_icon();
    std::string _create_default_icon();
    void show_window();
    void start_servers_from_tray();
    void stop_servers_from_tray();
    void quit_app();
    bool _tray_ask_password(const std::string& title);
    // Runs a tray menu choice on the event loop, after the ones chosen before.
    void tray_enqueue(std::function<void()> action);
    // The current icon's menu (for tests that choose its items).
    const std::string& tray_menu_for_tests() const { return tray_menu_; }

    // --- resume at start-up ----------------------------------------------
    void _auto_start_servers();

    // A fresh child path under parent, named after its kind.
    std::string _child(const std::string& parent, const std::string& kind);
    // Every widget path built for the body (for checks of the layout).
    std::string content_frame;

private:
    // A full-width card at a row of the body, packed inside, with the header
    // bar (colour stripe and bold title) that every card shows. Widget paths
    // are content_frame.<name>_frame, .<name>_header, .<name>_stripe.
    // Returns the header's path.
    std::string build_packed_card(const std::string& name, int row, const char* pady,
                                  const char* stripe_color, const std::string& title);
    void build_log_card();
    void build_settings_cards();
    void build_bottom_spacer(const std::string& card, int row);
    void refresh_password_status();
    void build_action_buttons();
    void build_url_panel();
    void build_footer();
    void show_error_box(const std::string& message);
    bool start_steps(std::string& failure);
    bool start_server(const char* name, const std::string& program, const std::string& work_dir,
                      const std::vector<int>& ports, int bound_ms, pid_t& handle,
                      std::string& failure);
    std::string server_cause(const char* name);
    void record_processes();
    void mark_stream_urls();
    void stop_tray_icon();
    void tray_drain();
    void fit_tray_picture();
    void show_tray_tip(int x_root, int y_root);
    void post_tray_menu(int x_root, int y_root);
    void hide_tray_tip();
    void restore_window();
    void keep_off_taskbar();
    void keep_focus_in_modal();
    void bind_hover(const std::string& button, const char* hover_key);
    void drop_hover(const std::string& button);
    void dark_scrollbar(const std::string& scrollbar);
    void schedule_resume();
    void _bind_mousewheel(const std::string& widget);
    void bind_wheel(const std::string& widget);
    void _on_mousewheel(int delta);
    void print_line(const std::string& text);
    void command_bind(const std::string& widget, const std::string& event, TkCommandFn fn,
                      const std::string& fields = "");

    std::unique_ptr<HpFocusWatch> focus_watch_;
    std::unique_ptr<HpShowRequestWatch> show_requests_;
    std::string error_;
    std::string canvas_, main_, canvas_frame_, restore_cmd_;
    unsigned long child_counter_ = 0;
    std::vector<std::string> commands_;
    std::vector<std::unique_ptr<ModernEntry>> entries_;
    std::vector<std::unique_ptr<RoundedButton>> buttons_;
    std::map<std::string, std::string> url_click_cmds_;
    std::map<std::string, std::string> url_texts_;
    HpLogMark rtsp_log_mark_, onvif_log_mark_;
    HpServerOutput rtsp_output_, onvif_output_;
    void forward_server_output();
    HpProcessId rtsp_id_, onvif_id_;
    std::string tray_menu_, tray_image_, tray_source_image_, tray_fit_timer_, tray_tip_;
    unsigned long tray_serial_ = 0;
    std::vector<std::string> tray_commands_;
    std::deque<std::function<void()>> tray_queue_;
    bool tray_busy_ = false;
};
