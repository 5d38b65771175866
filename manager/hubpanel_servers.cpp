// Starting, stopping and watching the two server processes, and the row of
// action buttons with the footer below the event log.
#include "hubpanel.h"

#include "hp_files.h"
#include "hp_process.h"
#include "hp_theme.h"

namespace {

std::string C(const char* key)
{
    return hp_color(key);
}

} // namespace

void HubPanel::show_error_box(const std::string& message)
{
    root.call({"tk_messageBox", "-type", "ok", "-icon", "error", "-title", "Ошибка", "-message",
               message});
}

// Every step of the start runs only when the one before succeeded; a failure
// is reported once, and nothing already done is undone.
bool HubPanel::start_steps(std::string& failure)
{
    bool exists = false;
    if (!hp_path_exists(rtsp_exe, exists, failure))
        return false;
    if (!exists) {
        failure = "RTSP сервер не найден: " + rtsp_exe;
        return false;
    }
    if (!hp_path_exists(onvif_exe, exists, failure))
        return false;
    if (!exists) {
        failure = "ONVIF сервер не найден: " + onvif_exe;
        return false;
    }
    std::string ip = get_local_ip();
    log_status("Локальный IP: " + ip, "info");
    if (update_config_ips(ip))
        log_status("Конфигурации обновлены → " + ip, "success");
    _sync_configs_to_servers();

    pid_t pid = 0;
    if (!hp_process_start(rtsp_exe, hp_dirname(rtsp_exe), pid, failure))
        return false;
    rtsp_process = pid;
    log_status("RTSP сервер запущен", "success");
    if (!hp_process_start(onvif_exe, base_dir, pid, failure))
        return false;
    onvif_process = pid;
    log_status("ONVIF сервер запущен", "success");

    int errors_before = root.error_count();
    start_btn->set_disabled(true);
    stop_btn->set_disabled(false);
    _draw_dot(C("green"));
    root.call({status_label, "configure", "-text", "● Работает  " + ip, "-fg", C("green")});
    log_status("Серверы работают на " + ip, "success");
    _save_state(true);
    _show_stream_urls(ip);
    if (root.error_count() != errors_before) {
        failure = root.last_error();
        return false;
    }
    _start_process_monitor();
    return true;
}

void HubPanel::start_servers()
{
    std::string failure;
    if (start_steps(failure))
        return;
    log_status("Ошибка запуска: " + failure, "error");
    show_error_box(failure);
}

void HubPanel::stop_servers()
{
    _stop_process_monitor();
    std::string err;
    bool ok = true;
    if (rtsp_process) {
        pid_t pid = rtsp_process;
        rtsp_process = 0;
        ok = hp_process_kill(pid, err);
        if (ok)
            log_status("RTSP сервер остановлен", "warn");
    }
    if (ok && onvif_process) {
        pid_t pid = onvif_process;
        onvif_process = 0;
        ok = hp_process_kill(pid, err);
        if (ok)
            log_status("ONVIF сервер остановлен", "warn");
    }
    if (ok) {
        int errors_before = root.error_count();
        start_btn->set_disabled(false);
        stop_btn->set_disabled(true);
        _draw_dot(C("text_muted"));
        root.call({status_label, "configure", "-text", "Остановлен", "-fg", C("text_muted")});
        _save_state(false);
        _hide_stream_urls();
        if (root.error_count() != errors_before) {
            ok = false;
            err = root.last_error();
        }
    }
    if (!ok) {
        log_status("Ошибка остановки: " + err, "error");
        show_error_box(err);
    }
}

void HubPanel::_start_process_monitor()
{
    _stop_process_monitor();
    _check_processes();
}

void HubPanel::_stop_process_monitor()
{
    if (_monitor_id.empty())
        return;
    root.call({"after", "cancel", _monitor_id});
    _monitor_id.clear();
}

void HubPanel::_check_processes()
{
    _monitor_id.clear();
    std::vector<std::string> entries;
    std::string err;
    auto check = [&](pid_t& handle, const char* name) {
        bool ended = false;
        unsigned code = 0;
        if (!handle)
            return true;
        if (!hp_process_poll(handle, ended, code, err))
            return false;
        if (ended) {
            handle = 0;
            entries.push_back(std::string(name) + " (код " + std::to_string(code) + ")");
        }
        return true;
    };
    // A failing check ends here without re-arming, so the watch stays off
    // until the next start.
    if (!check(rtsp_process, "RTSP") || !check(onvif_process, "ONVIF")) {
        log_status("Ошибка проверки процессов: " + err, "error");
        return;
    }
    if (!entries.empty()) {
        std::string report;
        for (const std::string& e : entries)
            report += (report.empty() ? "" : ", ") + e;
        log_status("Сервер упал: " + report, "error");
        if (!rtsp_process && !onvif_process) {
            start_btn->set_disabled(false);
            stop_btn->set_disabled(true);
            _draw_dot(C("red"));
            root.call({status_label, "configure", "-text", "Ошибка — серверы упали", "-fg", C("red")});
            _save_state(false);
            _hide_stream_urls();
            return;
        }
        _draw_dot(C("orange"));
        root.call({status_label, "configure", "-text", "Частично — упал " + report, "-fg",
                   C("orange")});
    }
    if (rtsp_process || onvif_process)
        _monitor_id = root.after(3000, [this]() { _check_processes(); });
}

void HubPanel::build_action_buttons()
{
    const std::string btn_frame = content_frame + ".btn_frame";
    root.call({"frame", btn_frame, "-bg", C("bg")});
    root.call({"grid", btn_frame, "-row", "5", "-column", "0", "-columnspan", "2", "-pady", "8 14",
               "-sticky", "ew"});
    const std::string btn_inner = btn_frame + ".btn_inner";
    root.call({"frame", btn_inner, "-bg", C("bg")});
    root.call({"pack", btn_inner, "-anchor", "center"});

    auto make = [&](const char* name, const char* text, const char* icon, const std::string& bg,
                    const std::string& hover, std::function<void()> command) {
        RoundedButtonOptions opt;
        opt.text = text;
        opt.icon_text = icon;
        opt.bg = bg;
        opt.hover_bg = hover;
        opt.width = 210;
        opt.height = 44;
        opt.radius = 12;
        opt.font_size = 11;
        opt.command = std::move(command);
        buttons_.push_back(std::make_unique<RoundedButton>(root, btn_inner + "." + name, opt));
        RoundedButton* b = buttons_.back().get();
        root.call({"pack", b->path, "-side", "left", "-padx", "6", "-pady", "4"});
        b->configure_bg(C("bg"));
        return b;
    };
    save_btn = make("save_btn", "Сохранить", "💾", C("accent"), C("accent_hover"),
                    [this]() { save_settings(); });
    start_btn = make("start_btn", "Запустить", "▶", "#059669", "#10b981", [this]() {
        if (_ask_admin_password("Запуск серверов"))
            start_servers();
    });
    stop_btn = make("stop_btn", "Остановить", "⏹", C("red_dark"), C("red"), [this]() {
        if (_ask_admin_password("Остановка серверов"))
            stop_servers();
    });
    stop_btn->set_disabled(true);
}

void HubPanel::build_footer()
{
    const std::string footer = content_frame + ".footer";
    root.call({"frame", footer, "-bg", C("bg")});
    root.call({"grid", footer, "-row", "8", "-column", "0", "-columnspan", "2", "-sticky", "ew",
               "-pady", "0 14"});
    root.call({"label", footer + ".text", "-text", "Kestrava 2.0  •  ONVIF / RTSP Server Manager",
               "-bg", C("bg"), "-fg", C("text_muted"), "-font", hp_font(8)});
    root.call({"pack", footer + ".text", "-pady", "2"});
}
