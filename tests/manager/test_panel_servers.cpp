// Starting, stopping and watching the servers through the panel, with stub
// programs standing in for either server: the window states, the log lines,
// the run state and the processes themselves.
#include "hp_theme.h"
#include "panel_fixture.h"
#include "thread_probe.h"

#include <csignal>
#include <fstream>
#include <sys/wait.h>

namespace {

// A stub server: runs until a file named "die" appears in its folder, then
// exits with the number written in it.
const char* const STUB = "#!/bin/sh\n"
                         "while [ ! -f die ]; do sleep 0.02; done\n"
                         "exit $(cat die)\n";

// Puts a stub program at each server's path before every test and kills any server still recorded
// afterwards.
class ServerPanelTest : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        server_dir = base + "/kestrava-rtsp-server";
        std::filesystem::create_directories(server_dir);
        put_program(server_dir + "/Vidrelay");
        put_program(base + "/Beaconvale");
    }
    // SIGKILL followed by waitpid makes sure no stub outlives the test or lingers as a zombie.
    void TearDown() override
    {
        if (panel) {
            for (pid_t pid : {panel->rtsp_process, panel->onvif_process})
                if (pid > 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
        }
        PanelTest::TearDown();
    }
    void append(const std::string& path, const std::string& data)
    {
        // Opens in binary append mode so that CRLF line ends reach the server log unchanged.
        std::ofstream(path, std::ios::app | std::ios::binary) << data;
    }
    void put_program(const std::string& path)
    {
        // Writes the stub and gives the owner read, write and execute rights.
        write(path, STUB);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    bool start_panel()
    {
        if (!start())
            return false;
        // Set after start() so that address detection during start_servers sees a single fixed
        // adapter, which every expected URL and log line depends on.
        panel->adapter_source = [](std::vector<HpAdapterAddress>& out, std::string&) {
            out = {{"192.168.1.20", "eth0", "e1000e"}};
            return true;
        };
        return true;
    }
    std::string label_text() { return host->eval({panel->status_label, "cget", "-text"}); }
    std::string label_color() { return host->eval({panel->status_label, "cget", "-fg"}); }
    // Reads the fill of the last item id that `find all` returns. With a single id, rfind gives
    // npos, and npos + 1 is 0, so the whole string is taken.
    std::string dot_color()
    {
        std::string items = host->eval({panel->status_dot, "find", "all"});
        std::string last = items.substr(items.rfind(' ') + 1);
        return host->eval({panel->status_dot, "itemcget", last, "-fill"});
    }
    // The address frame counts as shown only while grid manages it.
    bool panel_shown() { return host->eval({"winfo", "manager", panel->url_frame}) == "grid"; }
    std::string url(const char* key) { return host->eval({panel->url_labels[key], "cget", "-text"}); }
    // In /proc/PID/stat the state letter follows the last ')' and a space. rfind is used because
    // the command name in parentheses may itself contain ')'. A missing file reads as empty, which
    // gives false.
    bool zombie(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t p = stat.rfind(')');
        return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
    }
    // ECHILD means the pid is no longer an unreaped child of this process.
    static bool reaped(pid_t pid)
    {
        return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    }
    // The stopped window: Start enabled, Stop disabled, dot and label in the given colour,
    // addresses hidden and the main RTSP url shown as a dash.
    void expect_stopped_window(const std::string& color_key, const std::string& text)
    {
        EXPECT_FALSE(panel->start_btn->_disabled);
        EXPECT_TRUE(panel->stop_btn->_disabled);
        EXPECT_EQ(dot_color(), hp_color(color_key));
        EXPECT_EQ(label_text(), text);
        EXPECT_EQ(label_color(), hp_color(color_key));
        EXPECT_FALSE(panel_shown());
        EXPECT_EQ(url("rtsp_main"), "—");
    }
    // Captures the text of the next message box and presses its OK button.
    void capture_message_box(std::string& text)
    {
        when_window("__tk__messagebox", [this, &text](const std::string& w) {
            text = host->eval({w + ".msg", "cget", "-text"});
            host->call({w + ".ok", "invoke"});
        });
    }

    std::string server_dir;
};

// A full start and stop of both stubs, checked through the window, the log, the run state, the
// config copies and /proc.
TEST_F(ServerPanelTest, StartAndStopFollowTheWindowStates)
{
    ASSERT_TRUE(start_panel());
    expect_stopped_window("text_muted", "Остановлен");
    EXPECT_TRUE(panel->_monitor_id.empty());

    // Typed but not saved: the servers start on the saved ports, and so do
    // the addresses shown and handed out.
    host->set_var(panel->rtsp_port_var, "42600");
    host->set_var(panel->onvif_port_var, "8600");
    panel->start_servers();
    pid_t rtsp = panel->rtsp_process, onvif = panel->onvif_process;
    ASSERT_GT(rtsp, 0);
    ASSERT_GT(onvif, 0);
    EXPECT_TRUE(panel->start_btn->_disabled);
    EXPECT_FALSE(panel->stop_btn->_disabled);
    EXPECT_EQ(dot_color(), hp_color("green"));
    EXPECT_EQ(label_text(), "● Работает  192.168.1.20");
    EXPECT_EQ(label_color(), hp_color("green"));
    EXPECT_TRUE(panel_shown());
    EXPECT_EQ(url("rtsp_main"), "rtsp://192.168.1.20/duzedirevo");
    EXPECT_EQ(url("rtsp_sub"), "rtsp://192.168.1.20/duzedirevo_sub");
    EXPECT_EQ(url("onvif"), "http://192.168.1.20:8000/onvif/device_service");
    EXPECT_FALSE(panel->_monitor_id.empty());
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": true}");

    // Each server runs in its own folder, on a fresh copy addressed for it.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(rtsp) + "/cwd"), server_dir);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(onvif) + "/cwd"), base);
    // Each start rewrites the server copies with the detected address.
    std::string onvif_copy = read(base + "/onvif.cfg");
    EXPECT_NE(onvif_copy.find("<server_ip>192.168.1.20</server_ip>"), std::string::npos);
    EXPECT_NE(onvif_copy.find("<stream_uri>rtsp://192.168.1.20/duzedirevo_sub</stream_uri>"),
              std::string::npos);
    EXPECT_NE(read(server_dir + "/vidrelay.cfg").find("<serverip>192.168.1.20</serverip>"),
              std::string::npos);

    std::string log = log_text();
    size_t at = 0;
    for (const char* line : {"Физический адаптер: eth0 — 192.168.1.20", "Локальный IP: 192.168.1.20",
                             "Конфигурации обновлены → 192.168.1.20", "RTSP сервер запущен",
                             "ONVIF сервер запущен", "Серверы работают на 192.168.1.20",
                             "Состояние сохранено: running=True"}) {
        size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << line;
        at = p == std::string::npos ? at : p;
    }

    // Stopping clears both pids, reaps both children so that /proc entries vanish, cancels the
    // watch and writes the stopped state.
    panel->stop_servers();
    EXPECT_EQ(panel->rtsp_process, 0);
    EXPECT_EQ(panel->onvif_process, 0);
    EXPECT_TRUE(reaped(rtsp));
    EXPECT_TRUE(reaped(onvif));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(rtsp)));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(onvif)));
    expect_stopped_window("text_muted", "Остановлен");
    EXPECT_TRUE(panel->_monitor_id.empty());
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": false}");
    log = log_text();
    EXPECT_NE(log.find("RTSP сервер остановлен"), std::string::npos);
    EXPECT_NE(log.find("ONVIF сервер остановлен"), std::string::npos);
}

// The watch sees the RTSP stub end first, showing the partial state, and then the ONVIF stub,
// after which the window turns red.
TEST_F(ServerPanelTest, MonitorReportsOneEndThenTheOther)
{
    ASSERT_TRUE(start_panel());
    panel->start_servers();
    ASSERT_GT(panel->rtsp_process, 0);
    pid_t onvif = panel->onvif_process;
    // The server's own last error is the cause the log line gives.
    append(server_dir + "/vidrelay-2.log",
           "[2026-12-15 03:22:57] : [WARN] rtsp_media_start, slow\r\n"
           "[2026-12-15 03:22:58] : [ERROR] screen_capture, lost the display\r\n"
           "[2026-12-15 03:22:58] : [INFO] rtsp_stop, done\r\n");
    // The stub exits with the number in its die file, here 3, which the status shows as the exit
    // code.
    write(server_dir + "/die", "3");
    // The watch looks every 3 seconds.
    ASSERT_TRUE(pump_until([&] { return panel->rtsp_process == 0; }));
    // In the partial state Start stays disabled and the addresses stay shown.
    EXPECT_EQ(label_text(), "Частично — упал RTSP (код 3)");
    EXPECT_EQ(label_color(), hp_color("orange"));
    EXPECT_EQ(dot_color(), hp_color("orange"));
    EXPECT_TRUE(panel->start_btn->_disabled);
    EXPECT_TRUE(panel_shown());
    EXPECT_NE(log_text().find("Сервер упал: RTSP (код 3): screen_capture, lost the display"),
              std::string::npos)
        << log_text();
    // The dead server's addresses are greyed and marked; the live one's stay.
    EXPECT_EQ(url("rtsp_main"), "rtsp://192.168.1.20/duzedirevo  — недоступен");
    EXPECT_EQ(host->eval({panel->url_labels["rtsp_sub"], "cget", "-fg"}), hp_color("text_muted"));
    EXPECT_EQ(host->eval({"bind", panel->url_labels["rtsp_main"], "<Button-1>"}), "");
    EXPECT_EQ(url("onvif"), "http://192.168.1.20:8000/onvif/device_service");
    EXPECT_EQ(host->eval({panel->url_labels["onvif"], "cget", "-fg"}), hp_color("green"));
    EXPECT_FALSE(panel->_monitor_id.empty());

    // Once the second server ends too, the watch stops and the run state becomes false.
    write(base + "/die", "0");
    ASSERT_TRUE(pump_until([&] { return panel->onvif_process == 0; }));
    EXPECT_TRUE(reaped(onvif));
    expect_stopped_window("red", "Ошибка — серверы упали");
    EXPECT_TRUE(panel->_monitor_id.empty());
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": false}");

    // After the red state a start works again without a stop first.
    std::filesystem::remove(server_dir + "/die");
    std::filesystem::remove(base + "/die");
    panel->start_servers();
    EXPECT_GT(panel->rtsp_process, 0);
    EXPECT_EQ(label_text(), "● Работает  192.168.1.20");
    panel->stop_servers();
}

TEST_F(ServerPanelTest, BothEndingBetweenChecksGoStraightToRed)
{
    ASSERT_TRUE(start_panel());
    panel->start_servers();
    pid_t rtsp = panel->rtsp_process, onvif = panel->onvif_process;
    write(server_dir + "/die", "1");
    write(base + "/die", "2");
    // Waiting until both are zombies means one _check_processes call sees both exits. Both are
    // reported in one line, and the window goes straight to red without the orange state.
    ASSERT_TRUE(probe::poll_until([&] { return zombie(rtsp) && zombie(onvif); }));
    panel->_check_processes();
    EXPECT_NE(log_text().find("Сервер упал: RTSP (код 1), ONVIF (код 2)"), std::string::npos);
    expect_stopped_window("red", "Ошибка — серверы упали");
    EXPECT_TRUE(panel->_monitor_id.empty());
    EXPECT_TRUE(reaped(rtsp));
    EXPECT_TRUE(reaped(onvif));

    // Stop with nothing running: no server line, the stopped state written.
    std::string before = log_text();
    panel->stop_servers();
    std::string after = log_text().substr(before.size());
    EXPECT_EQ(after.find("сервер остановлен"), std::string::npos);
    EXPECT_NE(after.find("running=False"), std::string::npos);
    expect_stopped_window("text_muted", "Остановлен");
}

// Each case removes both programs and puts back only those marked present.
TEST_F(ServerPanelTest, MissingProgramFailsTheStart)
{
    struct Case {
        bool rtsp, onvif;
        std::string message;
    } cases[] = {
        {false, true, "RTSP сервер не найден: "},
        {false, false, "RTSP сервер не найден: "},
        {true, false, "ONVIF сервер не найден: "},
    };
    ASSERT_TRUE(start_panel());
    for (const Case& c : cases) {
        std::filesystem::remove(server_dir + "/Vidrelay");
        std::filesystem::remove(base + "/Beaconvale");
        if (c.rtsp)
            put_program(server_dir + "/Vidrelay");
        if (c.onvif)
            put_program(base + "/Beaconvale");
        // The RTSP program is checked first, so the missing path is the ONVIF one only when the
        // RTSP program is present.
        std::string path = c.rtsp ? base + "/Beaconvale" : server_dir + "/Vidrelay";
        std::string before = log_text(), box;
        capture_message_box(box);
        panel->start_servers();
        EXPECT_EQ(box, c.message + path);
        std::string added = log_text().substr(before.size());
        EXPECT_NE(added.find("Ошибка запуска: " + c.message + path), std::string::npos);
        // Nothing detected, written or started.
        EXPECT_EQ(added.find("Локальный IP"), std::string::npos);
        // The check happens before address detection and before any copy is written, so no
        // onvif.cfg appears.
        EXPECT_FALSE(std::filesystem::exists(base + "/onvif.cfg"));
        EXPECT_EQ(panel->rtsp_process, 0);
        EXPECT_EQ(panel->onvif_process, 0);
        expect_stopped_window("text_muted", "Остановлен");
    }
}

// A non-executable ONVIF program fails after the RTSP stub has started. The RTSP pid stays
// recorded while the window shows stopped, no watch runs and no run state is written.
TEST_F(ServerPanelTest, OnvifStartFailureLeavesTheHalfStartedState)
{
    ASSERT_TRUE(start_panel());
    // Present but not a program: the process cannot be created.
    std::filesystem::permissions(base + "/Beaconvale", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
    std::string box;
    capture_message_box(box);
    panel->start_servers();
    EXPECT_NE(box.find("Beaconvale"), std::string::npos) << box;
    EXPECT_NE(log_text().find("Ошибка запуска: "), std::string::npos);
    pid_t rtsp = panel->rtsp_process;
    EXPECT_GT(rtsp, 0);
    EXPECT_EQ(panel->onvif_process, 0);
    expect_stopped_window("text_muted", "Остановлен");
    EXPECT_TRUE(panel->_monitor_id.empty());
    EXPECT_FALSE(std::filesystem::exists(panel->state_file));

    // The tray's stop ends what was started.
    panel->stop_servers_from_tray();
    EXPECT_EQ(panel->rtsp_process, 0);
    EXPECT_TRUE(reaped(rtsp));
    EXPECT_NE(log_text().find("RTSP сервер остановлен"), std::string::npos);
}

// A streaming server that ends while it starts (its port taken, say): the
// start fails at once with the reason the server logged in this run, and
// nothing is said to be running.
TEST_F(ServerPanelTest, ServerEndingAtStartFailsTheStartWithItsCause)
{
    ASSERT_TRUE(start_panel());
    // An error of an earlier run stays an earlier run's.
    write(server_dir + "/vidrelay-1.log",
          "[2026-12-14 10:00:00] : [ERROR] old_run, something long gone\r\n");
    write(server_dir + "/Vidrelay",
          "#!/bin/sh\n"
          "printf '[2026-12-15 03:22:56] : [ERROR] rtsp_cfg, an unrelated error\\r\\n"
          "[2026-12-15 03:22:56] : [INFO] rtsp_start1, going on\\r\\n"
          "[2026-12-15 03:22:57] : [ERROR] rtsp_srv_listen, bind 0.0.0.0:554 failed: "
          "already in use\\r\\n"
          "[2026-12-15 03:22:57] : [ERROR] rtsp_start1, init rtsp server failed!!!\\r\\n' "
          ">> vidrelay-1.log\n"
          "exit 1\n");
    std::filesystem::permissions(server_dir + "/Vidrelay", std::filesystem::perms::owner_all);
    std::string box;
    capture_message_box(box);
    // The expected cause is the listen failure, neither the first nor the last ERROR line this run
    // appended.
    panel->start_servers();
    const std::string failure = "RTSP сервер завершился при запуске (код 1): rtsp_srv_listen, "
                                "bind 0.0.0.0:554 failed: already in use";
    EXPECT_EQ(box, failure);
    std::string log = log_text();
    EXPECT_NE(log.find("Ошибка запуска: " + failure), std::string::npos) << log;
    EXPECT_EQ(log.find("сервер запущен"), std::string::npos) << log;
    EXPECT_EQ(panel->rtsp_process, 0);
    EXPECT_EQ(panel->onvif_process, 0);
    expect_stopped_window("text_muted", "Остановлен");
    // A start that failed this way leaves no process record behind.
    EXPECT_FALSE(std::filesystem::exists(panel->process_record));
}

// A manager killed while its servers ran left them behind: the next one stops
// exactly those (same program, same process start) and nothing else.
TEST_F(ServerPanelTest, LeftoverServersOfAKilledManagerAreStopped)
{
    ASSERT_TRUE(start_panel());
    panel->start_servers();
    pid_t rtsp = panel->rtsp_process, onvif = panel->onvif_process;
    ASSERT_GT(rtsp, 0);
    ASSERT_GT(onvif, 0);
    // The record names the program path of each server, which is how a later manager recognises
    // its leftovers.
    ASSERT_TRUE(std::filesystem::exists(panel->process_record));
    EXPECT_NE(read(panel->process_record).find(server_dir + "/Vidrelay"), std::string::npos);
    // Gone without a stop, as when killed.
    panel->rtsp_process = panel->onvif_process = 0;
    panel.reset();
    host.reset();
    // The stubs are still children of this test process, so once the new panel stops them they
    // become zombies that waitpid collects here.
    ASSERT_TRUE(start_panel());
    EXPECT_TRUE(zombie(rtsp));
    EXPECT_TRUE(zombie(onvif));
    EXPECT_EQ(::waitpid(rtsp, nullptr, WNOHANG), rtsp);
    EXPECT_EQ(::waitpid(onvif, nullptr, WNOHANG), onvif);
    std::string log = log_text();
    EXPECT_NE(log.find("Остановлен RTSP сервер, оставшийся от прежнего запуска (pid " +
                       std::to_string(rtsp) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Остановлен ONVIF сервер"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(panel->process_record));

    // Records that do not name that very process leave it alone: another
    // start time (a reused pid), another program, another boot.
    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", (char*)nullptr);
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    unsigned long long start = 0;
    // Waits until exec has happened and the start time can be read. The exe link must read
    // `/usr/bin/sleep`, the program the records name.
    ASSERT_TRUE(probe::poll_until([&] {
        return hp_process_start_time(other, start) &&
               std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe") ==
                   "/usr/bin/sleep";
    }));
    struct Case {
        unsigned long long start;
        std::string program, boot;
    } cases[] = {
        {start + 1, "/usr/bin/sleep", hp_boot_id()},
        {start, server_dir + "/Vidrelay", hp_boot_id()},
        {start, "/usr/bin/sleep", "another-boot"},
    };
    for (const Case& c : cases) {
        // The record layout: the boot id, plus a pid, start time and program for each server.
        nlohmann::json r = {{"boot_id", c.boot},
                            {"rtsp", {{"pid", other}, {"start", c.start}, {"program", c.program}}}};
        write(panel->process_record, r.dump());
        panel.reset();
        host.reset();
        ASSERT_TRUE(start_panel());
        // The process must survive with its start time still readable, while the stale record is
        // deleted anyway.
        EXPECT_FALSE(zombie(other)) << c.program;
        EXPECT_TRUE(hp_process_start_time(other, start));
        EXPECT_FALSE(std::filesystem::exists(panel->process_record));
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

} // namespace
