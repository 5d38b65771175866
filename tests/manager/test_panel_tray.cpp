// Hiding to the tray with a real tray host (trayer), the tray menu's actions
// run one at a time on the event loop, the exit, the resume at start-up and
// copying an address to the clipboard.
#include "hp_process.h"
#include "panel_fixture.h"
#include "thread_probe.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>

namespace {

class TrayPanelTest : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        std::string err;
        ASSERT_TRUE(hp_process_start("/usr/bin/trayer", dir, trayer_, err)) << err;
        std::filesystem::create_directories(base + "/kestrava-rtsp-server");
        for (const std::string& p : {base + "/kestrava-rtsp-server/Vidrelay", base + "/Beaconvale"}) {
            write(p, "#!/bin/sh\nexec sleep 1000\n");
            std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        }
    }
    void TearDown() override
    {
        if (panel)
            for (pid_t pid : {panel->rtsp_process, panel->onvif_process})
                if (pid > 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
        PanelTest::TearDown();
        std::string err;
        if (trayer_ > 0)
            hp_process_kill(trayer_, err);
    }
    bool start_panel()
    {
        if (!start())
            return false;
        panel->adapter_source = [](std::vector<HpAdapterAddress>& out, std::string&) {
            out = {{"10.1.2.3", "eth0", "igb"}};
            return true;
        };
        return true;
    }
    bool viewable() { return host->eval({"winfo", "viewable", "."}) == "1"; }
    std::string icons()
    {
        std::string kids = host->eval({"winfo", "children", "."}), out;
        for (size_t p = kids.find(".tray_icon"); p != std::string::npos; p = kids.find(".tray_icon", p + 1))
            out += kids.substr(p, kids.find(' ', p) - p) + " ";
        return out;
    }
    // Chooses a menu item as a click on it would.
    void choose(int index) { host->call({panel->tray_menu_for_tests(), "invoke", std::to_string(index)}); }

    pid_t trayer_ = 0;
};

TEST_F(TrayPanelTest, IconDocksAndEveryHideMakesANewOne)
{
    ASSERT_TRUE(start_panel());
    ASSERT_TRUE(viewable());
    panel->minimize_to_tray();
    EXPECT_FALSE(viewable());
    ASSERT_FALSE(panel->tray_icon.empty());
    EXPECT_TRUE(pump_until([&] { return host->eval({panel->tray_icon, "docked"}) == "1"; }));
    std::string image = host->eval({panel->tray_icon, "cget", "-image"});
    EXPECT_EQ(host->eval({"image", "width", image}), "64");
    EXPECT_EQ(host->eval({image, "get", "30", "32"}), "124 106 239");  // the play sign

    std::string first = panel->tray_icon;
    panel->minimize_to_tray();
    EXPECT_NE(panel->tray_icon, first);
    EXPECT_EQ(icons(), panel->tray_icon + " ");
    EXPECT_TRUE(pump_until([&] { return host->eval({panel->tray_icon, "docked"}) == "1"; }));

    // An icon file that is no picture: the drawn one, without a word.
    write(base + "/server_icon.ico", "not an icon");
    std::string log_before = log_text();
    panel->minimize_to_tray();
    image = host->eval({panel->tray_icon, "cget", "-image"});
    EXPECT_EQ(host->eval({image, "get", "0", "0"}), "15 17 23");
    EXPECT_EQ(log_text(), log_before);

    choose(0);  // "Показать окно"
    ASSERT_TRUE(pump_until([&] { return viewable(); }));
    EXPECT_TRUE(panel->tray_icon.empty());
    EXPECT_EQ(icons(), "");
    EXPECT_EQ(host->eval({"wm", "overrideredirect", "."}), "0");
}

TEST_F(TrayPanelTest, MenuStartsAndStopsTheServers)
{
    ASSERT_TRUE(start_panel());
    panel->minimize_to_tray();
    choose(1);  // "Запустить серверы", no password set
    ASSERT_TRUE(pump_until([&] { return panel->rtsp_process > 0; }));
    EXPECT_TRUE(viewable());
    EXPECT_FALSE(panel->tray_icon.empty());
    pid_t rtsp = panel->rtsp_process;

    choose(1);  // already running: nothing at all
    host->pump(0);
    pump_until([&] { return false; }, 200);
    EXPECT_EQ(panel->rtsp_process, rtsp);

    choose(2);  // "Остановить серверы"
    ASSERT_TRUE(pump_until([&] { return panel->rtsp_process == 0; }));
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": false}");
}

TEST_F(TrayPanelTest, ChoicesWaitForThePromptOpenBeforeThem)
{
    ASSERT_TRUE(start_panel());
    ASSERT_TRUE(panel->_save_admin_password_hash(panel->_hash_password("pw")));
    panel->minimize_to_tray();
    std::vector<std::string> titles;
    // The first prompt (start) is answered only after a second choice (stop)
    // has been made; the stop's prompt must come after the start has run.
    when_window("admin_prompt", [&](const std::string& w) {
        titles.push_back(host->eval({"wm", "title", w}));
        choose(2);
        host->after(300, [this, w, &titles]() {
            host->call({w + ".entry", "insert", "0", "pw"});
            host->call({"event", "generate", w + ".entry", "<Return>"});
            when_window("admin_prompt", [&](const std::string& w2) {
                titles.push_back(host->eval({"wm", "title", w2}) +
                                 (panel->rtsp_process > 0 ? " after start" : " too early"));
                host->call({"destroy", w2});  // refused
            });
        });
    });
    choose(1);
    ASSERT_TRUE(pump_until([&] { return titles.size() == 2; }));
    EXPECT_EQ(titles[0], "Запуск серверов");
    EXPECT_EQ(titles[1], "Остановка серверов after start");
    host->pump(0);
    EXPECT_GT(panel->rtsp_process, 0);  // the refused stop left them running
}

TEST_F(TrayPanelTest, ExitAsksStopsWritesAndEndsTheLoop)
{
    ASSERT_TRUE(start_panel());
    ASSERT_TRUE(panel->_save_admin_password_hash(panel->_hash_password("pw")));
    panel->minimize_to_tray();
    // Refused: the manager goes on, back in the tray.
    when_window("admin_prompt", [&](const std::string& w) { host->call({"destroy", w}); });
    choose(3);
    ASSERT_TRUE(pump_until([&] { return !panel->tray_icon.empty() && !viewable() &&
                                        host->eval({"winfo", "children", "."}).find("admin_prompt") ==
                                            std::string::npos; }));

    std::string err;
    ASSERT_TRUE(hp_process_start(base + "/Beaconvale", base, panel->onvif_process, err));
    pid_t onvif = panel->onvif_process;
    std::string title;
    when_window("admin_prompt", [&](const std::string& w) {
        title = host->eval({"wm", "title", w});
        host->call({w + ".entry", "insert", "0", "pw"});
        // A generated key goes where the keyboard is, as a typed one would:
        // on a busy machine the window manager may not have handed it to
        // the prompt yet, so the field is given it first, as a click would.
        host->call({"focus", "-force", w + ".entry"});
        host->call({"event", "generate", w + ".entry", "<Return>"});
    });
    choose(3);
    // Returns once the exit has ended the loop; an exit that never comes
    // fails the test instead of hanging it.
    host->after(120000, [this]() {
        ADD_FAILURE() << "the exit did not end the event loop";
        host->quit();
    });
    host->mainloop();
    EXPECT_EQ(title, "Выход из программы");
    EXPECT_EQ(panel->onvif_process, 0);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(onvif)));
    EXPECT_TRUE(panel->tray_icon.empty());
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": false}");
}

TEST_F(TrayPanelTest, ResumeStartsTheServersAndHides)
{
    write(xdg + "/autostart/Kestrava.desktop", "[Desktop Entry]\nType=Application\nName=Kestrava\nExec=true\n");
    write(appdata + "/Kestrava/server_state.json", "{\"servers_running\": true}");
    // The servers start half a second after the window, never during its
    // construction; a loaded machine may make it later, never sooner.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_panel());
    ASSERT_TRUE(pump_until([&] { return panel->rtsp_process > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_NE(log_text().find("Автозапуск серверов после перезагрузки..."), std::string::npos);
    ASSERT_TRUE(pump_until([&] { return !panel->tray_icon.empty(); }));
    EXPECT_FALSE(viewable());
    panel->stop_servers();
}

TEST_F(TrayPanelTest, NoResumeWithoutAutostartOrRunningState)
{
    struct Case {
        bool autostart;
        const char* state;
    } cases[] = {
        {false, "{\"servers_running\": true}"},
        {true, "{\"servers_running\": false}"},
        {true, "{\"servers_running\": \"yes\"}"},
        {true, "[true]"},
        {true, "not json"},
        {true, nullptr},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(xdg);
        std::filesystem::remove_all(appdata);
        if (c.autostart)
            write(xdg + "/autostart/Kestrava.desktop", "[Desktop Entry]\nType=Application\nName=K\nExec=true\n");
        if (c.state)
            write(appdata + "/Kestrava/server_state.json", c.state);
        panel.reset();
        host.reset();
        ASSERT_TRUE(start_panel());
        pump_until([&] { return false; }, 800);
        EXPECT_EQ(panel->rtsp_process, 0) << (c.state ? c.state : "no file");
        EXPECT_EQ(log_text().find("Автозапуск"), std::string::npos);
    }
}

TEST_F(TrayPanelTest, ClickedAddressIsOnTheClipboard)
{
    ASSERT_TRUE(start_panel());
    // The addresses carry the ports the servers were started with, whatever
    // the form holds.
    auto serve = [&](const char* rtsp_port, const char* onvif_port) {
        write(panel->_rtsp_cfg_src, std::string("<config><rtsp_port>") + rtsp_port + "</rtsp_port></config>");
        write(panel->_onvif_cfg_src, std::string("<config><http_port>") + onvif_port + "</http_port></config>");
    };
    serve("8554", "8000");
    host->set_var(panel->rtsp_port_var, "9554");
    panel->_show_stream_urls("192.168.1.20");
    host->call({"update"});
    const std::string lbl = panel->url_labels["rtsp_sub"];
    EXPECT_EQ(host->eval({lbl, "cget", "-text"}), "rtsp://192.168.1.20:8554/duzedirevo_sub");
    host->call({"event", "generate", lbl, "<Button-1>"});
    EXPECT_NE(log_text().find("Скопировано: rtsp://192.168.1.20:8554/duzedirevo_sub"), std::string::npos);

    // xclip asks this process for the selection: the event loop answers it.
    std::string out;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        FILE* p = ::popen("xclip -o -selection clipboard", "r");
        char buf[256];
        size_t n;
        while (p && (n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        if (p)
            ::pclose(p);
        done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    reader.join();
    EXPECT_EQ(out, "rtsp://192.168.1.20:8554/duzedirevo_sub");

    // Refreshed with other ports, a click copies the new address.
    serve("554", "80");
    host->set_var(panel->onvif_port_var, "8080");
    panel->_show_stream_urls("10.0.0.7");
    EXPECT_EQ(host->eval({panel->url_labels["rtsp_main"], "cget", "-text"}), "rtsp://10.0.0.7/duzedirevo");
    EXPECT_EQ(host->eval({panel->url_labels["onvif"], "cget", "-text"}),
              "http://10.0.0.7:80/onvif/device_service");
    host->call({"event", "generate", panel->url_labels["onvif"], "<Button-1>"});
    EXPECT_EQ(host->eval({"clipboard", "get"}), "http://10.0.0.7:80/onvif/device_service");
    panel->_hide_stream_urls();
    EXPECT_EQ(host->eval({panel->url_labels["onvif"], "cget", "-text"}), "—");
}

} // namespace
