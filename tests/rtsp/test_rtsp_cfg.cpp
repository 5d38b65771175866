// vidrelay.cfg variants read through the real file reader: ports and
// aliases, flags, users, outputs, proxies, pushers, back-channel, escapes,
// line ends, and the files that must fail the start.
#include "rtsp_cfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A unique temp folder per test, removed afterwards.
class CfgFile : public ::testing::Test {
protected:
    // SetUp gives each test its own directory and clears the global configuration, so no test sees
    // values, users or outputs left by the one before.
    void SetUp() override
    {
        // mkdtemp rewrites the six X's in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/vr_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        rtsp_cfg_clear();
    }
    // TearDown clears again so outputs and proxies read by the last test are released, then
    // deletes the directory; the path comes from mkdtemp and contains no quote, so single-quoting
    // it for the shell is enough.
    void TearDown() override
    {
        rtsp_cfg_clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The file is opened in binary mode so the bytes land exactly as given, which lets the
    // line-end test keep its CRLF pairs; the full path is returned for the reader.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    // Reads a document made of the given children of <config>.
    int read_body(const std::string &body)
    {
        // Clearing before each read means every variant starts from an empty configuration; the
        // body is wrapped in an XML declaration and a <config> root, and the reader's result is
        // returned (1 when the file was read).
        rtsp_cfg_clear();
        return rtsp_read_config(write("vidrelay.cfg", "<?xml version='1.0' encoding='utf-8'?>\n<config>\n" + body +
                                                          "</config>\n")
                                    .c_str());
    }
    std::string dir_;
};

// One named input document plus a check run right after reading it; the checks read g_rtsp_cfg or
// the lookup functions, so they see only the values from that read.
struct Variant {
    const char *name;
    std::string body;
    std::function<void()> check;
};

TEST_F(CfgFile, TopLevelVariants)
{
    // c is a reference to the global, not a copy, so each lambda sees the state left by the latest
    // read_body.
    const rtsp_server_cfg &c = g_rtsp_cfg;
    // serverport is an alias that counts only when rtsp_port is absent: an empty <rtsp_port/>
    // still counts as present and gives 0.
    const Variant variants[] = {
        {"rtsp_port wins over serverport", "<serverport>9000</serverport><rtsp_port>8554</rtsp_port>",
         [&] { EXPECT_EQ(c.rtsp_port, 8554); }},
        {"serverport alone", "<serverport>9000</serverport>", [&] { EXPECT_EQ(c.rtsp_port, 9000); }},
        {"empty rtsp_port hides serverport", "<rtsp_port/><serverport>9000</serverport>",
         [&] { EXPECT_EQ(c.rtsp_port, 0); }},
        {"names ignore case", "<RTSP_PORT>8554</RTSP_PORT><ServerIP>10.0.0.1</ServerIP>",
         [&] {
             EXPECT_EQ(c.rtsp_port, 8554);
             EXPECT_STREQ(c.serverip, "10.0.0.1");
         }},
        {"out-of-range ports are stored for the start to correct",
         "<rtsp_port>70000</rtsp_port><rtsps_port>-1</rtsps_port><http_port>0</http_port><https_port>x</https_port>",
         [&] {
             // Port values are kept unchanged here even outside 1..65535, unlike udp_base_port
             // below; the non-numeric "x" for https_port reads as 0.
             EXPECT_EQ(c.rtsp_port, 70000);
             EXPECT_EQ(c.rtsps_port, -1);
             EXPECT_EQ(c.http_port, 0);
             EXPECT_EQ(c.https_port, 0);
         }},
        {"udp base port outside 1..65535 falls back to default", "<udp_base_port>70000</udp_base_port>",
         [&] { EXPECT_EQ(c.udp_base_port, 0); }},
        {"udp base port", "<udp_base_port>30000</udp_base_port>", [&] { EXPECT_EQ(c.udp_base_port, 30000); }},
        {"flags on odd numbers only",
         "<need_auth>2</need_auth><ipv6_enable>3</ipv6_enable><multicast>true</multicast><metadata>1</metadata>"
         "<log_enable>  1  </log_enable><crypt>7</crypt><rtsp_over_http>0</rtsp_over_http>"
         "<rtsp_over_https>11</rtsp_over_https><rtsps_enable/>",
         [&] {
             // A flag is set only when its value reads as an odd number: 2 and 0 leave it off, 3,
             // 7 and 11 turn it on, "  1  " counts after the spaces, and "true" and the empty
             // rtsps_enable read as 0 and stay off.
             EXPECT_EQ(c.flags, (uint32_t)(RTSP_CFG_IPV6_ENABLE | RTSP_CFG_METADATA | RTSP_CFG_LOG_ENABLE |
                                           RTSP_CFG_CRYPT | RTSP_CFG_RTSP_OVER_HTTPS));
         }},
        {"texts cut to their fields",
         "<serverip>" + std::string(200, 'h') + "</serverip><rtsps_cert>cert.pem</rtsps_cert>",
         [&] {
             // 200 characters are cut to 127, so the field holds at most 127 characters plus the
             // terminator; a short value such as cert.pem is kept whole.
             EXPECT_EQ(strlen(c.serverip), 127u);
             EXPECT_STREQ(c.rtsps_cert, "cert.pem");
         }},
        {"https aliases", "<cert_file>c.pem</cert_file><key_file>k.pem</key_file>",
         [&] {
             // cert_file and key_file fill https_cert and https_key when the https_* names are
             // missing.
             EXPECT_STREQ(c.https_cert, "c.pem");
             EXPECT_STREQ(c.https_key, "k.pem");
         }},
        {"https names win over aliases", "<key_file>k.pem</key_file><https_key>real.pem</https_key>",
         [&] { EXPECT_STREQ(c.https_key, "real.pem"); }},
        {"log level and loops stored as read", "<log_level>9</log_level><loop_nums>-1</loop_nums>",
         [&] {
             // Neither value is range-checked by the reader: 9 and -1 come back unchanged.
             EXPECT_EQ(c.log_level, 9);
             EXPECT_EQ(c.loop_nums, -1);
         }},
        {"notify", "<http_notify><on_connect>http://127.0.0.1/c</on_connect><notify_method>get</notify_method></http_notify>",
         [&] {
             // Missing notify entries stay empty strings; notify_method "get" matches without
             // regard to case and gives 1, while any other text, such as PUT below, gives 0.
             EXPECT_STREQ(c.notify.on_connect, "http://127.0.0.1/c");
             EXPECT_EQ(c.notify.on_play[0], '\0');
             EXPECT_EQ(c.notify.notify_method, 1);
         }},
        {"notify defaults to POST", "<http_notify><notify_method>PUT</notify_method></http_notify>",
         [&] { EXPECT_EQ(c.notify.notify_method, 0); }},
        {"backchannel clamps", "<backchannel><codec>opus</codec><samplerate>-1</samplerate><channels>5</channels></backchannel>",
         [&] {
             // rtsp_get_backchannel_cfg copies the settings out and returns 1, or returns 0 when
             // given no place to copy to; "opus" maps to codec 6, the -1 sample rate becomes 8000
             // and 5 channels become 1.
             BACKCHANNEL_CFG bc;
             ASSERT_EQ(rtsp_get_backchannel_cfg(&bc), 1);
             EXPECT_EQ(bc.codec, 6);
             EXPECT_EQ(bc.samplerate, 8000);
             EXPECT_EQ(bc.channels, 1);
             EXPECT_EQ(rtsp_get_backchannel_cfg(nullptr), 0);
         }},
        {"backchannel as given", "<backchannel><codec>G722</codec><samplerate>16000</samplerate><channels>2</channels></backchannel>",
         [&] {
             // In-range values are kept: G722 maps to codec 5, with 16000 Hz and 2 channels.
             EXPECT_EQ(c.backchannel.codec, 5);
             EXPECT_EQ(c.backchannel.samplerate, 16000);
             EXPECT_EQ(c.backchannel.channels, 2);
         }},
    };
    // ASSERT stops the whole test at the first variant the reader rejects, because later checks
    // would otherwise read stale state.
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        ASSERT_EQ(read_body(v.body), 1);
        v.check();
    }
}

TEST_F(CfgFile, Users)
{
    // Builds one <user> element in lowercase, the spelling the reader accepts.
    auto user = [](const std::string &name, const std::string &pass) {
        return "<user><username>" + name + "</username><password>" + pass + "</password></user>";
    };
    const Variant variants[] = {
        {"three, an output, then a fourth",
         user("a", "1") + user("b", "2") + user("c", "3") + "<output><url>x</url></output>" + user("d", "4"),
         [] {
             // Users are taken only from an unbroken run of <user> siblings, so the output element
             // ends the list and d is never read.
             EXPECT_STREQ(rtsp_get_user_pass("c"), "3");
             EXPECT_EQ(rtsp_get_user_pass("d"), nullptr);
         }},
        {"first entry with a capital reads no users", "<User><username>a</username></User>" + user("b", "2"),
         [] {
             // A differently cased first entry ends the run before it starts, so even the
             // lowercase b after it is not read.
             EXPECT_EQ(rtsp_get_user_pass("a"), nullptr);
             EXPECT_EQ(rtsp_get_user_pass("b"), nullptr);
         }},
        {"a later capital ends the list", user("a", "1") + "<USER><username>b</username></USER>",
         [] {
             EXPECT_STREQ(rtsp_get_user_pass("a"), "1");
             EXPECT_EQ(rtsp_get_user_pass("b"), nullptr);
         }},
        {"names compare with case", user("Admin", "pw"),
         [] {
             // Lookup compares names with case, and both the empty name and a null pointer find
             // nothing.
             EXPECT_STREQ(rtsp_get_user_pass("Admin"), "pw");
             EXPECT_EQ(rtsp_get_user_pass("admin"), nullptr);
             EXPECT_EQ(rtsp_get_user_pass(""), nullptr);
             EXPECT_EQ(rtsp_get_user_pass(nullptr), nullptr);
         }},
        {"entry without username skipped; empty password kept",
         "<user><password>x</password></user>" + user("a", "") + user("   ", "z"),
         [] {
             // The entry without a username takes no slot, so a lands in users[0]; a name made
             // only of spaces leaves users[1] with an empty name.
             EXPECT_STREQ(rtsp_get_user_pass("a"), "");
             EXPECT_STREQ(g_rtsp_cfg.users[0].username, "a");
             EXPECT_EQ(g_rtsp_cfg.users[1].username[0], '\0');
         }},
        {"at most ten, 31-character fields",
         [&] {
             // Twelve users u0..u11, each with a 40-character password, to overflow both the slot
             // count and the field width.
             std::string s;
             for (int i = 0; i < 12; i++) {
                 s += user("u" + std::to_string(i), std::string(40, 'p'));
             }
             return s;
         }(),
         [] {
             // u9 is the tenth user and is kept with its password cut to 31 characters, u10 and
             // u11 are dropped, and the loop over users shows every slot was filled.
             EXPECT_EQ(strlen(rtsp_get_user_pass("u9")), 31u);
             EXPECT_EQ(rtsp_get_user_pass("u10"), nullptr);
             for (const RTSP_USER &u : g_rtsp_cfg.users) {
                 EXPECT_NE(u.username[0], '\0');
             }
         }},
        {"long names are cut", user(std::string(40, 'n'), "x"),
         [] { EXPECT_STREQ(rtsp_get_user_pass(std::string(31, 'n').c_str()), "x"); }},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        ASSERT_EQ(read_body(v.body), 1);
        v.check();
    }
}

TEST_F(CfgFile, OutputMatching)
{
    // Four outputs: the uppercase OUTPUT is still read, so output names ignore case. Codec names
    // map H264 to 1, MP4 to 2, JPEG to 3 and h265 to 4; the negative bitrate, sample rate and
    // height and the 5 channels are clamped, as checked below.
    ASSERT_EQ(read_body("<output><url>duzedirevo</url><video><codec>H264</codec><width>1920</width>"
                        "<framerate>29.97</framerate><bitrate>-5</bitrate></video>"
                        "<audio><codec>g711u</codec><samplerate>-1</samplerate><channels>5</channels></audio></output>"
                        "<OUTPUT><url>duzedirevo_sub</url><video><codec>h265</codec><width>640</width></video></OUTPUT>"
                        "<output><url>*.mp4</url><video><codec>MP4</codec></video></output>"
                        "<output><url>cam</url><video><codec>JPEG</codec><height>-3</height></video></output>"),
              1);
    struct Case {
        const char *path;
        int codec;  // video codec of the matching output, -1 none
    };
    // An exact name wins (query ignored), otherwise the first output whose url begins the path;
    // "*.mp4" matches only when at least one character comes before ".mp4" and the path ends
    // there.
    const Case cases[] = {
        {"duzedirevo", 1},
        {"duzedirevo_sub", 4},  // the exact name wins over an earlier partial match
        {"duzedirevo_sub?w=320", 4},
        {"duzedirevo_subx", 1},  // no exact name: the first partial match
        {"movies/a.mp4", 2},
        {".mp4", -1},
        {"a.mp4x", -1},
        {"camera1", 3},
        {"other", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        VIDEO_CFG v;
        // Filling v with 0x55 first means a codec can match only if the lookup really wrote it;
        // the codec is checked only when a match was reported.
        memset(&v, 0x55, sizeof(v));
        int r = rtsp_get_output_video(c.path, &v);
        EXPECT_EQ(r, c.codec >= 0 ? 1 : 0) << c.path;
        if (r) {
            EXPECT_EQ(v.codec, c.codec) << c.path;
        }
    }
    VIDEO_CFG v;
    ASSERT_EQ(rtsp_get_output_video("duzedirevo", &v), 1);
    EXPECT_EQ(v.width, 1920);
    EXPECT_DOUBLE_EQ(v.fps, 29.97);
    // The bitrate of -5 is stored as 0, while the framerate keeps its fraction.
    EXPECT_EQ(v.bitrate, 0);
    AUDIO_CFG a;
    ASSERT_EQ(rtsp_get_output_audio("duzedirevo", &a), 1);
    // g711u maps to 2; the -1 sample rate becomes 0 and 5 channels become 2, unlike the
    // backchannel, which clamps to 8000 and 1.
    EXPECT_EQ(a.codec, 2);
    EXPECT_EQ(a.samplerate, 0);
    EXPECT_EQ(a.channels, 2);
    // A null destination still reports the match: "camera" begins with the url "cam".
    EXPECT_EQ(rtsp_get_output_audio("camera", nullptr), 1);
    ASSERT_EQ(rtsp_get_output_video("cam", &v), 1);
    // The negative height is stored as 0.
    EXPECT_EQ(v.height, 0);

    // An output without url serves every path.
    ASSERT_EQ(read_body("<output><video><codec>H264</codec></video></output>"), 1);
    // read_body cleared the earlier outputs; this one has no url and so matches any path.
    EXPECT_EQ(rtsp_get_output_video("anything", nullptr), 1);
    // After rtsp_free_outputs the list pointer is null and lookups stop matching.
    rtsp_free_outputs();
    EXPECT_EQ(g_rtsp_cfg.outputs, nullptr);
    EXPECT_EQ(rtsp_get_output_video("anything", nullptr), 0);
}

TEST_F(CfgFile, ProxiesAndPushersOnlyWhenComplete)
{
    // Four proxies and three pushers. A proxy is kept only with both a suffix and a non-empty url,
    // and a pusher only with a suffix. Transfer names ignore case, ondemand and a nested output
    // set proxy flags, and a pusher's in_flags record which of video and audio it declares.
    ASSERT_EQ(read_body("<proxy><suffix>p1</suffix><url>rtsp://127.0.0.1/a</url><user>u</user><pass>p</pass>"
                        "<transfer>udp</transfer><ondemand>1</ondemand>"
                        "<output><video><codec>H264</codec><width>320</width></video></output></proxy>"
                        "<proxy><suffix>nourl</suffix><url></url></proxy>"
                        "<proxy><url>rtsp://x/</url></proxy>"
                        "<proxy><suffix>p2</suffix><url>srt://127.0.0.1:9000</url><transfer>MULTICAST</transfer></proxy>"
                        "<pusher><suffix>live</suffix><video><codec>H264</codec></video>"
                        "<transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>5000</vport><aport>5002</aport></transfer></pusher>"
                        "<pusher><video><codec>H264</codec></video></pusher>"
                        "<pusher><suffix>odd</suffix><audio><codec>AAC</codec></audio><transfer><mode>SCTP</mode></transfer>"
                        "<output><audio><codec>OPUS</codec></audio></output></pusher>"),
              1);
    // Of the four proxies, "nourl" (empty url) and the one without a suffix are dropped.
    ASSERT_EQ(rtsp_cfg_proxy_count(), 2);
    const proxy_cfg *p = rtsp_cfg_proxy(0);
    EXPECT_STREQ(p->suffix, "p1");
    EXPECT_STREQ(p->user, "u");
    EXPECT_EQ(p->transfer, PROXY_TRANSFER_UDP);
    EXPECT_EQ(p->flags, PROXY_CFG_OUTPUT | PROXY_CFG_ONDEMAND);
    // The nested output declares only video, giving output.flags 0x1; an audio-only output gives
    // 0x2, as the pusher below shows.
    EXPECT_EQ(p->output.flags, 0x1);
    EXPECT_EQ(p->output.video.width, 320);
    EXPECT_STREQ(rtsp_cfg_proxy(1)->suffix, "p2");
    EXPECT_EQ(rtsp_cfg_proxy(1)->transfer, PROXY_TRANSFER_MULTICAST);
    EXPECT_EQ(rtsp_cfg_proxy(1)->flags, 0);
    // An index at or past the count returns null.
    EXPECT_EQ(rtsp_cfg_proxy(2), nullptr);

    // The second pusher has no suffix and is dropped, so "odd" becomes index 1.
    ASSERT_EQ(rtsp_cfg_pusher_count(), 2);
    const pusher_cfg *u = rtsp_cfg_pusher(0);
    EXPECT_STREQ(u->suffix, "live");
    EXPECT_EQ(u->mode, PUSHER_MODE_UDP);
    EXPECT_STREQ(u->ip, "127.0.0.1");
    EXPECT_EQ(u->vport, 5000);
    EXPECT_EQ(u->aport, 5002);
    EXPECT_EQ(u->in_flags, 0x1);
    EXPECT_EQ(u->flags, 0);
    const pusher_cfg *o = rtsp_cfg_pusher(1);
    // SCTP is not a mode the reader knows, so it falls back to PUSHER_MODE_OTHER.
    EXPECT_EQ(o->mode, PUSHER_MODE_OTHER);
    EXPECT_EQ(o->in_flags, 0x2);
    // AAC maps to audio codec 4 and OPUS to 6, the same numbers the backchannel uses.
    EXPECT_EQ(o->audio.codec, 4);
    EXPECT_EQ(o->flags, PUSHER_CFG_OUTPUT);
    EXPECT_EQ(o->output.flags, 0x2);
    EXPECT_EQ(o->output.audio.codec, 6);
}

// The manager's built-in file, written the way its writer writes it: four
// spaces per level, self-closing empty elements with a space, and &, < and
// > escaped in text.
std::string manager_file(const std::string &eol, const std::string &password)
{
    // The password line carries a @PASSWORD@ placeholder so each test can insert its own escaped
    // text.
    const char *lines[] = {
        "<?xml version='1.0' encoding='utf-8'?>",
        "<config>",
        "    <serverip>127.0.0.1</serverip>",
        "    <rtsp_port>554</rtsp_port>",
        "    <rtsps_enable>1</rtsps_enable>",
        "    <rtsps_port>322</rtsps_port>",
        "    <rtsps_cert>cert.pem</rtsps_cert>",
        "    <rtsps_key>key.pem</rtsps_key>",
        "    <loop_nums>-1</loop_nums>",
        "    <multicast>0</multicast>",
        "    <metadata>1</metadata>",
        "    <udp_base_port>22000</udp_base_port>",
        "    <rtsp_over_http>1</rtsp_over_http>",
        "    <http_port>80</http_port>",
        "    <rtsp_over_https>0</rtsp_over_https>",
        "    <https_port>443</https_port>",
        "    <https_cert>cert.pem</https_cert>",
        "    <https_key>key.pem</https_key>",
        "    <ipv6_enable>1</ipv6_enable>",
        "    <need_auth>1</need_auth>",
        "    <log_enable>1</log_enable>",
        "    <log_level>1</log_level>",
        "    <http_notify>",
        "        <on_connect />",
        "        <on_play />",
        "        <on_publish />",
        "        <on_done />",
        "        <notify_method />",
        "    </http_notify>",
        "    <user>",
        "        <username>admin</username>",
        "        <password>@PASSWORD@</password>",
        "    </user>",
        "    <output>",
        "        <url>duzedirevo</url>",
        "        <video>",
        "            <codec>H264</codec>",
        "            <width />",
        "            <height />",
        "            <framerate />",
        "            <bitrate />",
        "        </video>",
        "        <audio>",
        "            <codec>G711U</codec>",
        "            <samplerate>8000</samplerate>",
        "            <channels>1</channels>",
        "            <bitrate />",
        "        </audio>",
        "    </output>",
        "    <output>",
        "        <url>duzedirevo_sub</url>",
        "        <video>",
        "            <codec>H264</codec>",
        "            <width>640</width>",
        "            <height>480</height>",
        "            <framerate>15</framerate>",
        "            <bitrate>512</bitrate>",
        "        </video>",
        "    </output>",
        "    <proxy>",
        "        <suffix>proxy</suffix>",
        "        <url />",
        "        <user />",
        "        <pass />",
        "        <transfer>TCP</transfer>",
        "        <ondemand>0</ondemand>",
        "    </proxy>",
        "    <backchannel>",
        "        <codec>G711U</codec>",
        "        <samplerate>8000</samplerate>",
        "        <channels>1</channels>",
        "    </backchannel>",
        "</config>",
    };
    // Every line, including the closing </config>, is followed by eol, so the same document can be
    // read once with LF and once with CRLF endings.
    std::string s;
    for (const char *l : lines) {
        std::string line = l;
        size_t at = line.find("@PASSWORD@");
        if (at != std::string::npos) {
            // 10 is the length of "@PASSWORD@".
            line.replace(at, 10, password);
        }
        s += line + eol;
    }
    return s;
}

TEST_F(CfgFile, ManagerFileWithEscapedPasswordInLfAndCrlf)
{
    for (const char *eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
        // rtsp_read_config is called directly here, so each pass clears the configuration itself.
        rtsp_cfg_clear();
        // The password holds the entity references &amp;, &lt;, &gt; and the numeric &#33;, which
        // the reader decodes to a&b<c>d!.
        ASSERT_EQ(rtsp_read_config(write("vidrelay.cfg", manager_file(eol, "a&amp;b&lt;c&gt;d&#33;")).c_str()), 1);
        const rtsp_server_cfg &c = g_rtsp_cfg;
        EXPECT_STREQ(c.serverip, "127.0.0.1");
        EXPECT_EQ(c.rtsp_port, 554);
        EXPECT_EQ(c.rtsps_port, 322);
        EXPECT_EQ(c.udp_base_port, 22000);
        EXPECT_EQ(c.loop_nums, -1);
        // Only the elements whose value is 1 set flags; multicast and rtsp_over_https are 0 and
        // stay off.
        EXPECT_EQ(c.flags, (uint32_t)(RTSP_CFG_RTSPS_ENABLE | RTSP_CFG_METADATA | RTSP_CFG_RTSP_OVER_HTTP |
                                      RTSP_CFG_IPV6_ENABLE | RTSP_CFG_NEED_AUTH | RTSP_CFG_LOG_ENABLE));
        EXPECT_STREQ(c.rtsps_cert, "cert.pem");
        EXPECT_STREQ(c.https_key, "key.pem");
        EXPECT_EQ(c.notify.on_connect[0], '\0');
        // A self-closing notify_method reads as empty, which gives 0.
        EXPECT_EQ(c.notify.notify_method, 0);
        EXPECT_STREQ(rtsp_get_user_pass("admin"), "a&b<c>d!");
        EXPECT_EQ(rtsp_cfg_proxy_count(), 0);  // the built-in proxy has no url
        VIDEO_CFG v;
        ASSERT_EQ(rtsp_get_output_video("duzedirevo_sub", &v), 1);
        EXPECT_EQ(v.width, 640);  // its own output, not the main one it contains
        EXPECT_EQ(v.height, 480);
        AUDIO_CFG a;
        ASSERT_EQ(rtsp_get_output_audio("duzedirevo", &a), 1);
        EXPECT_EQ(a.codec, 2);
        EXPECT_EQ(a.samplerate, 8000);
        EXPECT_EQ(a.channels, 1);
        // G711U in the backchannel maps to 2, the same code as in output audio.
        EXPECT_EQ(c.backchannel.codec, 2);
    }
}

TEST_F(CfgFile, ShippedDefaultFileReads)
{
    // VR_SOURCE_DIR is a string macro given at build time; the shipped file must read and enable
    // logging, an admin user and the duzedirevo output.
    ASSERT_EQ(rtsp_read_config(VR_SOURCE_DIR "/rtsp/vidrelay.cfg"), 1);
    EXPECT_NE(g_rtsp_cfg.flags & RTSP_CFG_LOG_ENABLE, 0u);
    EXPECT_NE(rtsp_get_user_pass("admin"), nullptr);
    EXPECT_EQ(rtsp_get_output_video("duzedirevo", nullptr), 1);
}

TEST_F(CfgFile, FilesThatFail)
{
    // Each of these reads returns 0: a missing file, an empty file, plain text, an unclosed
    // element, a declaration and comment with no root element, and a directory.
    EXPECT_EQ(rtsp_read_config((dir_ + "/missing.cfg").c_str()), 0);
    EXPECT_EQ(rtsp_read_config(write("empty.cfg", "").c_str()), 0);
    EXPECT_EQ(rtsp_read_config(write("text.cfg", "rtsp_port=554\n").c_str()), 0);
    EXPECT_EQ(rtsp_read_config(write("broken.cfg", "<config><rtsp_port>554</config>").c_str()), 0);
    EXPECT_EQ(rtsp_read_config(write("comments.cfg", "<?xml version='1.0'?><!-- nothing -->").c_str()), 0);
    EXPECT_EQ(rtsp_read_config(dir_.c_str()), 0);  // a folder
    // No failed read leaves values behind: the port and output list are as SetUp's clear left
    // them.
    EXPECT_EQ(g_rtsp_cfg.rtsp_port, 0);
    EXPECT_EQ(g_rtsp_cfg.outputs, nullptr);
}

TEST_F(CfgFile, EmptyPathReadsVidrelayCfgInWorkingFolder)
{
    // An empty path and a null path both fall back to vidrelay.cfg in the working directory, so
    // the test moves into the temporary directory.
    write("vidrelay.cfg", "<config><rtsp_port>8554</rtsp_port></config>");
    // The old working directory is saved so the process returns to it afterwards.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(rtsp_read_config(""), 1);
    EXPECT_EQ(g_rtsp_cfg.rtsp_port, 8554);
    rtsp_cfg_clear();
    // Cleared first so the 1 shows that the null path read the file again.
    EXPECT_EQ(rtsp_read_config(nullptr), 1);
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(CfgFile, RereadDoesNotLeakOrDuplicate)
{
    // The second read_body clears before reading, so output a and proxy s disappear and output b
    // is not listed twice.
    ASSERT_EQ(read_body("<output><url>a</url></output><proxy><suffix>s</suffix><url>rtsp://h/</url></proxy>"), 1);
    ASSERT_EQ(read_body("<output><url>b</url></output>"), 1);
    EXPECT_EQ(rtsp_get_output_video("a", nullptr), 0);
    EXPECT_EQ(rtsp_get_output_video("b", nullptr), 1);
    EXPECT_EQ(rtsp_cfg_proxy_count(), 0);
}

}  // namespace
