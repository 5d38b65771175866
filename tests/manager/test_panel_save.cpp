// Saving the settings form: the number checks (all conversions before the
// value checks), what reaches each file, a failure halfway, autostart and the
// password prompt in front of it all.
#include "hp_theme.h"
#include "hp_process.h"
#include "panel_fixture.h"

#include <sys/wait.h>

namespace {

// Adds helpers that set form variables and answer the message box that save_settings shows.
class SavePanelTest : public PanelTest {
protected:
    // Writes the Tk variable whose name the panel keeps in the given member.
    void set(const std::string& var, const std::string& value) { host->set_var(var, value); }
    // Presses OK on the next message box and keeps its text.
    void capture_message_box(std::string& text)
    {
        // The callback runs when the message box window appears. It keeps the label text and
        // presses OK so that the modal box returns.
        when_window("__tk__messagebox", [this, &text](const std::string& w) {
            text = host->eval({w + ".msg", "cget", "-text"});
            host->call({w + ".ok", "invoke"});
        });
    }
    // The capture is registered before the save because the box opens inside save_settings. The
    // result stays empty if no box appears.
    std::string save_and_read_box()
    {
        std::string box;
        capture_message_box(box);
        panel->save_settings();
        return box;
    }
};

// Surrounding whitespace is trimmed, one sign is allowed, leading zeros are dropped and -0 counts
// as not negative. Digits stay a string, so the 23-digit value parses without overflow.
TEST(SaveNumbers, ParseTable)
{
    struct Case {
        const char* text;
        bool ok;
        bool negative;
        const char* digits;
    } cases[] = {
        {" 1280 ", true, false, "1280"}, {"+25", true, false, "25"}, {"0640", true, false, "640"},
        {"-5", true, true, "5"},         {"0", true, false, "0"},    {"-0", true, false, "0"},
        {"\t65536\n", true, false, "65536"}, {"12.5", false, false, ""}, {"1e3", false, false, ""},
        {"abc", false, false, ""},       {"", false, false, ""},     {"  ", false, false, ""},
        {"+", false, false, ""},         {"1 000", false, false, ""}, {"--1", false, false, ""},
        {"99999999999999999999999", true, false, "99999999999999999999999"},
    };
    for (const Case& c : cases) {
        std::optional<HubPanelNumber> n = hubpanel_parse_number(c.text);
        ASSERT_EQ(n.has_value(), c.ok) << "'" << c.text << "'";
        if (n) {
            EXPECT_EQ(n->negative, c.negative) << c.text;
            EXPECT_EQ(n->digits, c.digits) << c.text;
        }
    }
    // The comparison works on the digit string, so 65535 is not above 65535 while 65536 and the
    // 23-digit value are.
    EXPECT_FALSE(hubpanel_number_above(*hubpanel_parse_number("65535"), 65535));
    EXPECT_TRUE(hubpanel_number_above(*hubpanel_parse_number("65536"), 65535));
    EXPECT_TRUE(hubpanel_number_above(*hubpanel_parse_number("100000"), 65535));
    EXPECT_TRUE(hubpanel_number_above(*hubpanel_parse_number("99999999999999999999999"), 65535));
}

TEST_F(SavePanelTest, ValidationTableLeavesFilesUntouched)
{
    ASSERT_TRUE(start());
    const std::string onvif_before = read(panel->onvif_cfg);
    const std::string rtsp_before = read(panel->rtsp_cfg);
    struct Case {
        // Each entry names a HubPanel member holding a Tk variable name and the text to type into
        // that variable.
        std::vector<std::pair<std::string HubPanel::*, const char*>> values;
        const char* message;
    } cases[] = {
        {{{&HubPanel::width_var, "12.5"}}, "Значение поля 'width' не является целым числом: '12.5'"},
        {{{&HubPanel::width_var, "1e3"}}, "Значение поля 'width' не является целым числом: '1e3'"},
        {{{&HubPanel::width_var, ""}}, "Значение поля 'width' не является целым числом: ''"},
        {{{&HubPanel::width_var, "0"}}, "'width' должно быть положительным"},
        {{{&HubPanel::width_var, "-5"}}, "'width' должно быть положительным"},
        {{{&HubPanel::onvif_port_var, "65536"}}, "Порт должен быть в диапазоне 1-65535"},
        {{{&HubPanel::rtsp_port_var, "70000"}}, "Порт должен быть в диапазоне 1-65535"},
        {{{&HubPanel::onvif_port_var, "0"}}, "'onvif_port' должно быть положительным"},
        // Every conversion comes before the first value check.
        {{{&HubPanel::width_var, "0"}, {&HubPanel::width_var2, "abc"}},
         "Значение поля 'width2' не является целым числом: 'abc'"},
    };
    for (const Case& c : cases) {
        for (const auto& [member, value] : c.values)
            set(panel.get()->*member, value);
        std::string before = log_text();
        EXPECT_EQ(save_and_read_box(), c.message);
        // A refused save writes nothing to the log, and both files stay byte for byte as they
        // were.
        EXPECT_EQ(log_text(), before) << c.message;  // nothing logged
        EXPECT_EQ(read(panel->onvif_cfg), onvif_before);
        EXPECT_EQ(read(panel->rtsp_cfg), rtsp_before);
        // Back to valid values for the next case.
        for (const auto& [member, value] : c.values)
            set(panel.get()->*member, "100");
    }
}

// Typed numbers are written trimmed and stripped of sign and leading zeros. The username is
// trimmed, while the password keeps its spaces and is written escaped.
TEST_F(SavePanelTest, SavedValuesReachBothFiles)
{
    ASSERT_TRUE(start());
    set(panel->width_var, " 1280 ");
    set(panel->height_var, "0720");
    set(panel->framerate_var, "+25");
    set(panel->bitrate_var, "4096");
    set(panel->width_var2, "800");
    set(panel->height_var2, "600");
    set(panel->bitrate_var2, "700");
    set(panel->framerate_var2, "12");
    set(panel->onvif_port_var, "65535");
    set(panel->rtsp_port_var, "8554");
    set(panel->onvif_username_var, "  operator ");
    set(panel->onvif_password_var, " p&w<d ");
    set(panel->onvif_need_auth_var, "1");
    EXPECT_EQ(save_and_read_box(), "Настройки сохранены!");

    std::string onvif = read(panel->onvif_cfg);
    for (const char* s : {"<width>1280</width>", "<height>720</height>", "<framerate>25</framerate>",
                          "<bitrate_limit>4096</bitrate_limit>", "<width>800</width>",
                          "<height>600</height>", "<bitrate_limit>700</bitrate_limit>",
                          "<framerate>12</framerate>", "<http_port>65535</http_port>",
                          "<need_auth>1</need_auth>", "<username>operator</username>",
                          "<password> p&amp;w&lt;d </password>"})
        EXPECT_NE(onvif.find(s), std::string::npos) << s;
    // vidrelay.cfg receives the sub-stream values (bitrate under `<bitrate>`), the RTSP port and
    // the shared credentials and auth flag.
    std::string rtsp = read(panel->rtsp_cfg);
    for (const char* s : {"<rtsp_port>8554</rtsp_port>", "<need_auth>1</need_auth>",
                          "<username>operator</username>", "<password> p&amp;w&lt;d </password>",
                          "<url>duzedirevo</url>", "<url>duzedirevo_sub</url>", "<width>800</width>",
                          "<height>600</height>", "<framerate>12</framerate>", "<bitrate>700</bitrate>"})
        EXPECT_NE(rtsp.find(s), std::string::npos) << s;
    // The main stream stays out of the streaming server's file.
    EXPECT_EQ(rtsp.find("<width>1280</width>"), std::string::npos);

    // The log lines must appear in this order. When one is missing, `at` stays put so the later
    // lines are still searched from the last match.
    std::string log = log_text();
    size_t at = 0;
    for (const char* line : {"Сохранение ONVIF...", "ONVIF конфиг сохранён", "Сохранение RTSP...",
                             "RTSP конфиг сохранён", "Все настройки сохранены!"}) {
        size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << line;
        at = p == std::string::npos ? at : p;
    }
}

// onvif.cfg is written before vidrelay.cfg, so a fault in the second file leaves the first one
// saved.
TEST_F(SavePanelTest, FailureHalfwayKeepsWhatWasWritten)
{
    ASSERT_TRUE(start());
    // The streaming server's file lacks rtsp_port: onvif.cfg is saved, the
    // other file stays as it was.
    write(panel->rtsp_cfg, "<?xml version='1.0' encoding='utf-8'?>\r\n<config>\r\n"
                           "    <need_auth>0</need_auth>\r\n</config>\r\n");
    const std::string rtsp_before = read(panel->rtsp_cfg);
    set(panel->width_var, "1111");
    std::string box = save_and_read_box();
    EXPECT_NE(box.find("rtsp_port"), std::string::npos) << box;
    // The box text also appears in the log after the save-error prefix.
    EXPECT_NE(log_text().find("Ошибка сохранения: " + box), std::string::npos);
    EXPECT_NE(read(panel->onvif_cfg).find("<width>1111</width>"), std::string::npos);
    EXPECT_EQ(read(panel->rtsp_cfg), rtsp_before);

    // onvif.cfg without http_port: neither file changes.
    std::string onvif = read(panel->onvif_cfg);
    // Removes the whole http_port line, including its line end.
    size_t p = onvif.find("    <http_port>");
    onvif.erase(p, onvif.find('\n', p) + 1 - p);
    write(panel->onvif_cfg, onvif);
    set(panel->width_var, "2222");
    box = save_and_read_box();
    EXPECT_NE(box.find("http_port"), std::string::npos) << box;
    // With onvif.cfg itself faulty, the save stops before either file is written.
    EXPECT_EQ(read(panel->onvif_cfg), onvif);
    EXPECT_EQ(read(panel->rtsp_cfg), rtsp_before);
}

// Saving applies the autostart flag every time, but writes the run state only while a server
// process is recorded.
TEST_F(SavePanelTest, AutostartAndRunStateApplied)
{
    ASSERT_TRUE(start());
    const std::string entry = xdg + "/autostart/Kestrava.desktop";
    set(panel->autostart_var, "1");
    save_and_read_box();
    EXPECT_TRUE(std::filesystem::exists(entry));
    // Servers stopped: the run state is left alone.
    EXPECT_FALSE(std::filesystem::exists(panel->state_file));

    // A server running: the run state says so.
    write(dir + "/stub", "#!/bin/sh\nexec sleep 1000\n");
    // The stub must be executable for the process start to succeed.
    std::filesystem::permissions(dir + "/stub", std::filesystem::perms::owner_all);
    std::string err;
    // The stub's pid is stored as the RTSP process, so the panel sees a running server during the
    // save.
    ASSERT_TRUE(hp_process_start(dir + "/stub", dir, panel->rtsp_process, err)) << err;
    save_and_read_box();
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": true}");
    ASSERT_TRUE(hp_process_kill(panel->rtsp_process, err));
    // Cleared after the kill so that the panel no longer holds a pid that has been killed.
    panel->rtsp_process = 0;

    set(panel->autostart_var, "0");
    save_and_read_box();
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// With an admin password stored, every save asks for it first.
TEST_F(SavePanelTest, PasswordPromptGuardsTheSave)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(panel->_save_admin_password_hash(panel->_hash_password("pw")));
    const std::string onvif_before = read(panel->onvif_cfg);
    set(panel->width_var, "1234");
    std::string title;
    // Closing the prompt without an answer cancels the save, logs the cancellation and leaves the
    // files alone.
    when_window("admin_prompt", [&](const std::string& w) {
        title = host->eval({"wm", "title", w});
        host->call({"destroy", w});
    });
    panel->save_settings();
    EXPECT_EQ(title, "Сохранение настроек");
    EXPECT_NE(log_text().find("Сохранение отменено: неверный пароль"), std::string::npos);
    EXPECT_EQ(read(panel->onvif_cfg), onvif_before);

    when_window("admin_prompt", [&](const std::string& w) {
        // Typing the right password and pressing Return lets the save go through to the success
        // box.
        host->call({w + ".entry", "insert", "0", "pw"});
        host->call({"event", "generate", w + ".entry", "<Return>"});
    });
    std::string box;
    capture_message_box(box);
    panel->save_settings();
    EXPECT_EQ(box, "Настройки сохранены!");
    EXPECT_NE(read(panel->onvif_cfg).find("<width>1234</width>"), std::string::npos);
}

} // namespace
