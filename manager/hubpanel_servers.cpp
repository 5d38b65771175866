// Starting, stopping and watching the two server processes, and the row of
// action buttons with the footer below the event log.
#include "hubpanel.h"

#include "hp_files.h"
#include "hp_process.h"
#include "hp_theme.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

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

namespace {

// Longest wait for the streaming server to listen on all its ports; a server
// still up after it counts as started, and the watch reports a later end.
constexpr int RTSP_START_BOUND_MS = 3000;
// The ONVIF server listens on nothing of ours: it only has to stay up a moment.
constexpr int ONVIF_START_BOUND_MS = 500;

std::vector<std::string> rtsp_log_files(const std::string& server_dir)
{
    std::vector<std::string> files;
    for (int n = 1; n <= 3; ++n)
        files.push_back(hp_join(server_dir, "vidrelay-" + std::to_string(n) + ".log"));
    return files;
}

// The TCP ports the streaming server opens with the configuration it reads,
// with its own defaults for ports left at 0.
std::vector<int> rtsp_listen_ports(const std::string& cfg_path)
{
    XmlElement cfg;
    std::string err;
    if (!xml_tree_load(cfg_path, cfg, err))
        return {};
    auto number = [&](const char* name, int fallback) { return hubpanel_cfg_port(cfg, name, fallback); };
    auto on = [&](const char* name) { return number(name, 0) == 1; };
    std::vector<int> ports = {number("rtsp_port", 554)};
    if (on("rtsps_enable"))
        ports.push_back(number("rtsps_port", 322));
    if (on("rtsp_over_http"))
        ports.push_back(number("http_port", 80));
    if (on("rtsp_over_https"))
        ports.push_back(number("https_port", 443));
    return ports;
}

// A line of the ONVIF server's log without its date and time.
std::string without_stamp(const std::string& line)
{
    bool stamped = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
                   line[13] == ':' && line[16] == ':' && line[19] == ' ';
    return stamped ? line.substr(20) : line;
}

} // namespace

// What the server itself last said went wrong, since it was started: its
// log's last error, else the last line it printed (a server that could not
// open its log, or read its configuration, says so only there).
std::string HubPanel::server_cause(const char* name)
{
    forward_server_output();
    bool rtsp = std::string(name) == "RTSP";
    std::string cause = rtsp ? hp_log_last_line(rtsp_log_mark_, "[ERROR] ")
                             : without_stamp(hp_log_last_line(onvif_log_mark_, ""));
    return cause.empty() ? hp_output_last_line(rtsp ? rtsp_output_ : onvif_output_) : cause;
}

void HubPanel::forward_server_output()
{
    std::fflush(stdout);
    hp_output_forward(rtsp_output_, STDOUT_FILENO);
    hp_output_forward(onvif_output_, STDOUT_FILENO);
}

// Starts one server and waits, within bound_ms, until it listens on every
// port of ports (or merely stays up, without ports). A server that ends in
// that time fails the start with its exit code and its own last error.
bool HubPanel::start_server(const char* name, const std::string& program,
                            const std::string& work_dir, const std::vector<int>& ports,
                            int bound_ms, pid_t& handle, std::string& failure)
{
    HpLogMark& mark = std::string(name) == "RTSP" ? rtsp_log_mark_ : onvif_log_mark_;
    mark = std::string(name) == "RTSP" ? hp_log_mark(rtsp_log_files(work_dir))
                                       : hp_log_mark({hp_join(work_dir, "beaconvale.log")});
    HpServerOutput& output = std::string(name) == "RTSP" ? rtsp_output_ : onvif_output_;
    std::string err;
    // Without a file for it the server prints where the manager does.
    if (!hp_output_open(output, name, err))
        print_line(std::string(name) + ": cannot keep the server's output: " + err);
    pid_t pid = 0;
    if (!hp_process_start(program, work_dir, pid, failure, output.fd))
        return false;
    handle = pid;
    HpProcessId& id = std::string(name) == "RTSP" ? rtsp_id_ : onvif_id_;
    id = {pid, 0};
    hp_process_start_time(pid, id.start);
    record_processes();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        bool ended = false;
        unsigned code = 0;
        if (!hp_process_poll(pid, ended, code, failure))
            return false;
        if (ended) {
            handle = 0;
            record_processes();
            failure = std::string(name) + " сервер завершился при запуске (код " +
                      std::to_string(code) + ")";
            std::string cause = server_cause(name);
            if (!cause.empty())
                failure += ": " + cause;
            return false;
        }
        if ((!ports.empty() && hp_process_listens(pid, ports)) ||
            std::chrono::steady_clock::now() >= deadline) {
            forward_server_output();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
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

    // "Started" is said only of a server that is up: one that ends at once
    // (its port taken, say) fails the start with its reason.
    if (!start_server("RTSP", rtsp_exe, hp_dirname(rtsp_exe), rtsp_listen_ports(_rtsp_cfg_src),
                      RTSP_START_BOUND_MS, rtsp_process, failure))
        return false;
    log_status("RTSP сервер запущен", "success");
    if (!start_server("ONVIF", onvif_exe, base_dir, {}, ONVIF_START_BOUND_MS, onvif_process,
                      failure))
        return false;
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
    record_processes();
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
    forward_server_output();
    std::vector<std::string> entries, reports;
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
            std::string entry = std::string(name) + " (код " + std::to_string(code) + ")";
            std::string cause = server_cause(name);
            entries.push_back(entry);
            reports.push_back(cause.empty() ? entry : entry + ": " + cause);
        }
        return true;
    };
    // A failing check ends here without re-arming, so the watch stays off
    // until the next start.
    bool checked = check(rtsp_process, "RTSP") && check(onvif_process, "ONVIF");
    if (!entries.empty())
        record_processes();
    if (!checked) {
        log_status("Ошибка проверки процессов: " + err, "error");
        return;
    }
    if (!entries.empty()) {
        auto join = [](const std::vector<std::string>& parts) {
            std::string text;
            for (const std::string& p : parts)
                text += (text.empty() ? "" : ", ") + p;
            return text;
        };
        // The log line carries each server's own last error; the label
        // stays short.
        log_status("Сервер упал: " + join(reports), "error");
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
        root.call({status_label, "configure", "-text", "Частично — упал " + join(entries), "-fg",
                   C("orange")});
        mark_stream_urls();
    }
    if (rtsp_process || onvif_process)
        _monitor_id = root.after(3000, [this]() { _check_processes(); });
}

// The identities of the servers this manager runs, for a later manager of
// the same user should this one be killed.
void HubPanel::record_processes()
{
    nlohmann::json record = nlohmann::json::object();
    auto put = [&](const char* key, pid_t handle, const HpProcessId& id,
                   const std::string& program) {
        if (handle && handle == id.pid)
            record[key] = {{"pid", id.pid}, {"start", id.start}, {"program", program}};
    };
    put("rtsp", rtsp_process, rtsp_id_, rtsp_exe);
    put("onvif", onvif_process, onvif_id_, onvif_exe);
    std::string err;
    if (record.empty()) {
        ::unlink(process_record.c_str());
        return;
    }
    record["boot_id"] = hp_boot_id();
    if (!hp_write_file_atomic(process_record, record.dump(), 0600, err))
        print_line("cannot write " + process_record + ": " + err);
}

void HubPanel::_stop_leftover_servers()
{
    std::string data, err;
    if (!hp_read_file(process_record, data, err))
        return;
    nlohmann::json record = nlohmann::json::parse(data, nullptr, false);
    if (record.is_object() && record.value("boot_id", std::string()) == hp_boot_id()) {
        for (const auto& [key, name] : {std::pair{"rtsp", "RTSP"}, std::pair{"onvif", "ONVIF"}}) {
            auto it = record.find(key);
            if (it == record.end() || !it->is_object())
                continue;
            HpProcessId id;
            id.pid = it->value("pid", 0);
            id.start = it->value("start", 0ULL);
            const std::string program = it->value("program", std::string());
            if (program.empty() || !hp_process_matches(id, program))
                continue;
            std::string line = std::string(name) + " сервер, оставшийся от прежнего запуска (pid " +
                               std::to_string(id.pid) + ")";
            if (hp_process_end_foreign(id.pid, 5000))
                log_status("Остановлен " + line, "warn");
            else
                log_status("Не удалось остановить " + line, "error");
        }
    }
    ::unlink(process_record.c_str());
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
