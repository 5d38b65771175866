// The manager's files on a real per-user folder and program folder.
#include "panel_fixture.h"

#include "hp_files.h"
#include "hp_theme.h"
#include "xml_tree.h"

#include <sys/stat.h>

namespace {

// The exact bytes expected for a built-in text: trimmed by hp_strip, then given CRLF line ends.
// The first-run test compares the written files against this.
std::string default_text(const char* builtin)
{
    return xml_tree_crlf(hp_strip(builtin));
}

// Replaces only the first occurrence. If `from` is absent, the text is returned unchanged, so a
// case built on a mistyped marker quietly tests the unchanged file.
std::string replace_once(std::string s, const std::string& from, const std::string& to)
{
    size_t p = s.find(from);
    if (p != std::string::npos)
        s.replace(p, from.size(), to);
    return s;
}

// Capitalises the first letter of every `profile>` match, so `<profile>` becomes `<Profile>` and
// `</profile>` becomes `</Profile>`. Resuming the search at p + 1 moves past the match just
// changed.
std::string rename_profiles(std::string s)
{
    for (size_t p = s.find("profile>"); p != std::string::npos; p = s.find("profile>", p + 1))
        s[p] = 'P';
    return s;
}

// Permission bits only. The stat result is not checked, so a missing path reads as mode 0.
unsigned mode_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Like mode_of, this ignores stat's result, so a missing file yields a zero time.
struct timespec mtime_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

} // namespace

// No server copies exist, so both masters must come from the built-in texts, with nothing printed
// to stdout.
TEST_F(PanelTest, FirstRunWithoutCopiesWritesBuiltInTexts)
{
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(read(panel->onvif_cfg), default_text(DEFAULT_ONVIF_CFG));
    EXPECT_EQ(read(panel->rtsp_cfg), default_text(DEFAULT_RTSP_CFG));
    // The per-user folder must be private to its owner, and the master file readable and writable
    // only by them.
    EXPECT_EQ(mode_of(panel->config_dir), 0700u);
    EXPECT_EQ(mode_of(panel->onvif_cfg), 0600u);
    EXPECT_EQ(panel->config_dir, appdata + "/Kestrava");
    // The server-side copies are not created by startup itself.
    EXPECT_FALSE(std::filesystem::exists(panel->_onvif_cfg_src));
    EXPECT_FALSE(std::filesystem::exists(panel->_rtsp_cfg_src));

    // Syncing copies each master byte for byte to the place its server reads from.
    panel->_sync_configs_to_servers();
    EXPECT_EQ(read(base + "/onvif.cfg"), read(panel->onvif_cfg));
    EXPECT_EQ(read(base + "/kestrava-rtsp-server/vidrelay.cfg"), read(panel->rtsp_cfg));

    // Built-in values read back as the form's first values.
    EXPECT_EQ(panel->onvif_width, "1920");
    // These sub-stream values (480 high, 25 frames) differ from the fallbacks seen in
    // SettingsLoadVariants (360, 15), which shows the values came from the file.
    EXPECT_EQ(panel->onvif_height2, "480");
    EXPECT_EQ(panel->onvif_framerate2, "25");
    EXPECT_EQ(panel->onvif_username, "admin");
    EXPECT_EQ(panel->onvif_password, "");
    EXPECT_EQ(panel->onvif_port, "8000");
    EXPECT_FALSE(panel->onvif_need_auth);
    EXPECT_EQ(panel->rtsp_port, "554");
}

// Server copies present before the first start are taken over verbatim as masters, along with
// their modification time.
TEST_F(PanelTest, FirstRunCopiesServerCopiesKeepingTheirTime)
{
    std::string onvif = replace_once(default_text(DEFAULT_ONVIF_CFG), "<http_port>8000<", "<http_port>8123<");
    std::string rtsp = replace_once(default_text(DEFAULT_RTSP_CFG), "<rtsp_port>554<", "<rtsp_port>8554<");
    write(base + "/onvif.cfg", onvif);
    write(base + "/kestrava-rtsp-server/vidrelay.cfg", rtsp);
    // utimensat takes the access time first, then the modification time. Both are set to
    // 1000000000 seconds so that a copy keeping the time can be told from a fresh write.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base + "/onvif.cfg").c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (base + "/kestrava-rtsp-server/vidrelay.cfg").c_str(), old, 0), 0);

    ASSERT_TRUE(start());
    EXPECT_EQ(read(panel->onvif_cfg), onvif);
    EXPECT_EQ(read(panel->rtsp_cfg), rtsp);
    EXPECT_EQ(mtime_of(panel->onvif_cfg).tv_sec, 1000000000);
    EXPECT_EQ(mtime_of(panel->rtsp_cfg).tv_sec, 1000000000);
    // The ports the form shows come from the adopted copies, not from the built-in texts.
    EXPECT_EQ(panel->onvif_port, "8123");
    EXPECT_EQ(panel->rtsp_port, "8554");
}

// Each case writes a master streaming-server file, runs the repair, and then runs it again to show
// that the repair is idempotent.
TEST_F(PanelTest, SubStreamRepairVariants)
{
    ASSERT_TRUE(start());
    const std::string one_output =
        "<config><user><username>a</username><password/></user><output><url>duzedirevo</url>"
        "<video><codec>H264</codec></video></output></config>";
    // `holds` and `lacks` are substrings checked in the file after the repair, whether or not it
    // was rewritten.
    struct Case {
        const char* name;
        std::string master;
        bool fixed;                     // a "[migrate] Fixed" line expected
        std::vector<std::string> holds; // text the rewritten file holds
        std::vector<std::string> lacks;
    };
    // A complete first output that serves as the prefix of the two-output cases.
    const std::string first = "<output><url>duzedirevo</url><video><codec>H264</codec></video></output>";
    // Expected repairs: an empty sub url becomes the first url plus `_sub`. A whitespace-only
    // width becomes 640 while a present height stays. Missing audio and framerate are not added.
    // Empty audio samplerate and channels get 8000 and 1, while an empty bitrate stays empty. A
    // file with one output, or with everything filled, is left byte for byte.
    const Case cases[] = {
        {"single output", one_output, false, {}, {}},
        {"complete", default_text(DEFAULT_RTSP_CFG), false, {}, {}},
        {"blank url and width, no audio",
         "<config>" + first + "<output><url></url><video><codec>H264</codec><width>   </width>"
         "<height>720</height></video></output></config>",
         true, {"<url>duzedirevo_sub</url>", "<width>640</width>", "<height>720</height>",
                "\r\n        <video>\r\n"}, {"<audio", "<framerate"}},
        {"blank audio values",
         "<config>" + first + "<output><url>x</url><audio><samplerate/><channels> </channels>"
         "<bitrate/></audio></output></config>",
         true, {"<samplerate>8000</samplerate>", "<channels>1</channels>", "<bitrate />", "<url>x</url>"}, {}},
        {"filled values stay", "<config>" + first + "<output><url>mine</url><video><width>1</width>"
         "<height>2</height><framerate>3</framerate><bitrate>4</bitrate></video></output></config>",
         false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own master, overwriting the previous case's result.
        write(panel->rtsp_cfg, c.master);
        testing::internal::CaptureStdout();
        panel->_ensure_configs_exist();
        std::string out = testing::internal::GetCapturedStdout();
        std::string after = read(panel->rtsp_cfg);
        if (c.fixed) {
            EXPECT_EQ(out, "[migrate] Fixed sub-stream in vidrelay.cfg\n");
            // A rewritten file starts with the declaration in single quotes and CRLF line ends.
            // The `<video>` element indented by eight spaces in `holds` shows the whole tree is
            // re-laid out.
            EXPECT_EQ(after.rfind("<?xml version='1.0' encoding='utf-8'?>\r\n<config>\r\n", 0), 0u);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(after, c.master);
        }
        for (const std::string& h : c.holds)
            EXPECT_NE(after.find(h), std::string::npos) << h;
        for (const std::string& l : c.lacks)
            EXPECT_EQ(after.find(l), std::string::npos) << l;
        // A second run finds nothing to repair.
        testing::internal::CaptureStdout();
        // The second run must print nothing and leave the bytes exactly as the first run wrote
        // them.
        panel->_ensure_configs_exist();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read(panel->rtsp_cfg), after);
    }
}

// When both the master and the server copy need repair, one message is printed per file. A server
// copy that cannot be parsed gets a warning and is left as it is.
TEST_F(PanelTest, RepairOfBothCopiesAndUnreadableCopy)
{
    ASSERT_TRUE(start());
    // The sub-stream url is emptied into a self-closing element, which the repair treats as blank.
    std::string broken = replace_once(default_text(DEFAULT_RTSP_CFG), "<url>duzedirevo_sub</url>", "<url />");
    write(panel->rtsp_cfg, broken);
    write(panel->_rtsp_cfg_src, broken);
    testing::internal::CaptureStdout();
    panel->_ensure_configs_exist();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[migrate] Fixed sub-stream in vidrelay.cfg\n[migrate] Fixed sub-stream in vidrelay.cfg\n");

    write(panel->_rtsp_cfg_src, "not xml");
    testing::internal::CaptureStdout();
    panel->_ensure_configs_exist();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 returning 0 means the output starts with the given warning prefix.
    EXPECT_EQ(out.rfind("[migrate] Warning: cannot migrate " + panel->_rtsp_cfg_src + ": ", 0), 0u) << out;
    EXPECT_EQ(read(panel->_rtsp_cfg_src), "not xml");
}

// With the master gone, the next ensure pass rebuilds it from the server copy rather than from the
// built-in text, keeping the customised value.
TEST_F(PanelTest, DeletedMasterIsRecreatedFromServerCopy)
{
    ASSERT_TRUE(start());
    // Only the first "8000" in the built-in text changes. That is enough to tell this copy from
    // the built-in one.
    std::string custom = replace_once(default_text(DEFAULT_ONVIF_CFG), "8000", "8111");
    write(panel->_onvif_cfg_src, custom);
    std::filesystem::remove(panel->onvif_cfg);
    panel->_ensure_configs_exist();
    EXPECT_EQ(read(panel->onvif_cfg), custom);
}

// The password is set through the XML tree, saved, and read back through load_settings to check
// escaping in both directions.
TEST_F(PanelTest, PasswordWithAmpersandAndAngleRoundTrips)
{
    ASSERT_TRUE(start());
    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_load(panel->onvif_cfg, root, err)) << err;
    // Both lookups are dereferenced without a check, so the loaded file must contain user and
    // password elements.
    xml_tree_find(*xml_tree_find(root, "user"), "password")->text = "p&ss<wo>rd";
    // Indenting before the save keeps the layout the panel itself writes.
    HubPanel::indent_xml(root);
    ASSERT_TRUE(xml_tree_save(root, panel->onvif_cfg, err)) << err;
    std::string bytes = read(panel->onvif_cfg);
    EXPECT_NE(bytes.find("<password>p&amp;ss&lt;wo&gt;rd</password>"), std::string::npos);
    // 11 is the length of `</config>` plus CRLF, so the file must end with that exact closing
    // line.
    EXPECT_EQ(bytes.substr(bytes.size() - 11), "</config>\r\n");
    // Loading must undo the escaping and give back the literal characters.
    panel->load_settings();
    EXPECT_EQ(panel->onvif_password, "p&ss<wo>rd");
}

// Each case replaces or removes both files, reloads, and compares all twelve form values, the auth
// flag and the start of the printed output.
TEST_F(PanelTest, SettingsLoadVariants)
{
    ASSERT_TRUE(start());
    const std::string onvif_default = default_text(DEFAULT_ONVIF_CFG);
    const std::string rtsp_default = default_text(DEFAULT_RTSP_CFG);
    // Finds the `<profile>` opening that follows the first `</profile>`, which is the second
    // profile. Adding 12 skips `</profile>` (10 bytes) plus CRLF, so `one_profile` is the built-in
    // text with that profile cut out.
    size_t second = onvif_default.find("    <profile>", onvif_default.find("</profile>"));
    size_t second_end = onvif_default.find("</profile>", second) + 12;
    const std::string one_profile = onvif_default.substr(0, second) + onvif_default.substr(second_end);
    struct Case {
        const char* name;
        std::string onvif, rtsp;
        std::vector<std::string> expect;  // width, height, bitrate, framerate (main, sub), user, pwd, port, rtsp port
        bool auth;
        std::string printed;
    };
    // The values expected whenever onvif.cfg fails to load entirely.
    const std::vector<std::string> defaults = {"1280", "720", "2048", "25", "640", "360", "512", "15",
                                               "admin", "", "8000", "554"};
    // What the cases pin down: with one profile, the sub-stream values fall back while the main
    // ones come from the file. A missing http_port or a differently cased profile element fails
    // the whole file. need_auth is true only for the text 1. An unusable vidrelay.cfg leaves the
    // RTSP port at 554 even when the file holds another value.
    const Case cases[] = {
        {"built-in files", onvif_default, rtsp_default,
         {"1920", "1080", "2048", "25", "640", "480", "512", "25", "admin", "", "8000", "554"}, false, ""},
        {"one profile", one_profile, rtsp_default,
         {"1920", "1080", "2048", "25", "640", "360", "512", "15", "admin", "", "8000", "554"}, false, ""},
        {"no http_port", replace_once(onvif_default, "<http_port>8000</http_port>", ""), rtsp_default,
         {"1280", "720", "2048", "25", "640", "360", "512", "15", "admin", "", "8000", "554"}, false,
         "Error loading onvif.cfg: "},
        {"profile in other letter case", rename_profiles(onvif_default), rtsp_default, defaults, false,
         "Error loading onvif.cfg: "},
        {"auth text 1 only", replace_once(onvif_default, "<need_auth>0<", "<need_auth>1<"), rtsp_default,
         {"1920", "1080", "2048", "25", "640", "480", "512", "25", "admin", "", "8000", "554"}, true, ""},
        {"auth text true", replace_once(onvif_default, "<need_auth>0<", "<need_auth>true<"), rtsp_default,
         {"1920", "1080", "2048", "25", "640", "480", "512", "25", "admin", "", "8000", "554"}, false, ""},
        {"rtsp without codec", onvif_default,
         replace_once(replace_once(rtsp_default, "<codec>H264</codec>", ""), "<rtsp_port>554<", "<rtsp_port>9554<"),
         {"1920", "1080", "2048", "25", "640", "480", "512", "25", "admin", "", "8000", "554"}, false,
         "Error loading vidrelay.cfg: "},
        {"rtsp not xml", onvif_default, "garbage",
         {"1920", "1080", "2048", "25", "640", "480", "512", "25", "admin", "", "8000", "554"}, false,
         "Error loading vidrelay.cfg: "},
        {"rtsp port read", onvif_default, replace_once(rtsp_default, "<rtsp_port>554<", "<rtsp_port>8554<"),
         {"1920", "1080", "2048", "25", "640", "480", "512", "25", "admin", "", "8000", "8554"}, false, ""},
        {"both missing", "", "", defaults, false, "Error loading onvif.cfg: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty string in a case means the file is deleted, so no case here covers an existing
        // but empty file.
        if (c.onvif.empty())
            std::filesystem::remove(panel->onvif_cfg);
        else
            write(panel->onvif_cfg, c.onvif);
        if (c.rtsp.empty())
            std::filesystem::remove(panel->rtsp_cfg);
        else
            write(panel->rtsp_cfg, c.rtsp);
        testing::internal::CaptureStdout();
        panel->load_settings();
        std::string out = testing::internal::GetCapturedStdout();
        // The order matches the comment on `expect`: main stream, sub stream, credentials, HTTP
        // port, RTSP port.
        std::vector<std::string> got = {panel->onvif_width, panel->onvif_height, panel->onvif_bitrate,
                                        panel->onvif_framerate, panel->onvif_width2, panel->onvif_height2,
                                        panel->onvif_bitrate2, panel->onvif_framerate2, panel->onvif_username,
                                        panel->onvif_password, panel->onvif_port, panel->rtsp_port};
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(panel->onvif_need_auth, c.auth);
        // Only the start of the output is compared, because the error message itself follows the
        // prefix. With both files missing, only the onvif.cfg error is checked at the start.
        if (c.printed.empty())
            EXPECT_EQ(out, "");
        else
            EXPECT_EQ(out.rfind(c.printed, 0), 0u) << out;
    }
}

// Run state is a small JSON object written with owner-only permissions, and each save writes a log
// line.
TEST_F(PanelTest, RunStateFileBytesAndReading)
{
    ASSERT_TRUE(start());
    // With no state file yet, loading gives an empty object.
    EXPECT_TRUE(panel->_load_state().empty());
    panel->_save_state(true);
    // The exact bytes are pinned, including the space after the colon.
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": true}");
    EXPECT_EQ(mode_of(panel->state_file), 0600u);
    EXPECT_EQ(panel->_load_state().value("servers_running", false), true);
    // The log shows the flag as a capitalised True or False.
    EXPECT_NE(log_text().find("]  Состояние сохранено: running=True"), std::string::npos);
    panel->_save_state();
    EXPECT_EQ(read(panel->state_file), "{\"servers_running\": false}");
    EXPECT_NE(log_text().find("]  Состояние сохранено: running=False"), std::string::npos);
    // Plain text, a JSON array and an object behind a UTF-8 byte order mark must each read as not
    // running.
    for (const char* bad : {"not json", "[true]", "\xEF\xBB\xBF{\"servers_running\": true}"}) {
        write(panel->state_file, bad);
        EXPECT_FALSE(panel->_load_state().value("servers_running", false)) << bad;
    }
    // A folder where the file should be: the write fails and says so.
    std::filesystem::remove(panel->state_file);
    // A directory at the file's path makes the write fail, which must be logged instead of thrown.
    std::filesystem::create_directories(panel->state_file + "/x");
    panel->_save_state(true);
    EXPECT_NE(log_text().find("]  Ошибка сохранения состояния: "), std::string::npos);
}

// The autostart entry goes under the XDG config folder and its Exec line must quote the launcher
// path.
TEST_F(PanelTest, AutostartEntryOnAndOff)
{
    ASSERT_TRUE(start());
    EXPECT_FALSE(panel->is_autostart_enabled());
    // A path with a space and a percent sign checks both quoting and escaping.
    panel->exe_argv = {base + "/My Apps 100%/launcher"};
    panel->set_autostart(true);
    std::string entry = xdg + "/autostart/Kestrava.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(panel->is_autostart_enabled());
    std::string text = read(entry);
    // A literal percent sign in Exec has to be doubled under the desktop entry rules, and the
    // whole path is quoted because of the space.
    EXPECT_NE(text.find("\nExec=\"" + base + "/My Apps 100%%/launcher\"\n"), std::string::npos) << text;
    // The validator must exit with 0 and print nothing, not even warnings.
    std::string cmd = "desktop-file-validate " + entry + " >" + dir + "/validate.txt 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read(dir + "/validate.txt");
    EXPECT_EQ(read(dir + "/validate.txt"), "");
    // Enabling again while enabled still rewrites the entry and logs the line a second time.
    panel->set_autostart(true);
    std::string log = log_text();
    size_t first = log.find("Добавлено в автозагрузку");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Добавлено в автозагрузку", first + 1), std::string::npos);
    EXPECT_EQ(log.find("Windows"), std::string::npos) << log;

    panel->set_autostart(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(panel->is_autostart_enabled());
    EXPECT_NE(log_text().find("Удалено из автозагрузки\n"), std::string::npos) << log_text();
    panel->_clear_log();
    // Disabling when no entry exists logs nothing about autostart.
    panel->set_autostart(false);
    EXPECT_EQ(log_text().find("автозагрузки"), std::string::npos);
}

// Without a stored hash, any password passes. Once a hash is saved, only the exact password does.
TEST_F(PanelTest, AdminPasswordStoreThroughThePanel)
{
    ASSERT_TRUE(start());
    EXPECT_FALSE(panel->_load_admin_password_hash());
    EXPECT_TRUE(panel->_verify_admin_password("anything"));
    // Clearing a password that was never stored succeeds without logging an error.
    EXPECT_TRUE(panel->_save_admin_password_hash(std::nullopt));
    EXPECT_EQ(log_text().find("Ошибка"), std::string::npos);

    auto rec = panel->_hash_password("Пароль 1");
    ASSERT_TRUE(rec);
    ASSERT_TRUE(panel->_save_admin_password_hash(rec));
    EXPECT_EQ(mode_of(panel->_security_file()), 0600u);
    EXPECT_TRUE(panel->_verify_admin_password("Пароль 1"));
    // The comparison is exact: a trailing space or an empty string fails.
    EXPECT_FALSE(panel->_verify_admin_password("Пароль 1 "));
    EXPECT_FALSE(panel->_verify_admin_password(""));

    // A password file that cannot be removed keeps the password in force.
    std::filesystem::remove(panel->_security_file());
    // A directory where the password file was means the removal fails. The save reports false and
    // logs the error.
    std::filesystem::create_directories(panel->_security_file() + "/keep");
    EXPECT_FALSE(panel->_save_admin_password_hash(std::nullopt));
    EXPECT_NE(log_text().find("]  Ошибка сохранения пароля: "), std::string::npos);
}
