/*
 * Holds the manager's look and built-in texts: a fixed table of 21 named colours that hp_color
 * searches, a builder of Tk font descriptions, a white-space stripper, and the two default XML
 * configurations. Both configuration literals open with a newline before the XML declaration and
 * close with one after the last tag; hp_strip removes exactly that kind of white space.
 */
#include "hp_theme.h"

// The 21 must match the extern declaration in the header. Keys are searched in order, so a
// repeated key would always give its first entry; "border" and "entry_border" are distinct keys
// that share one value.
const std::array<HpColor, 21> COLORS = {{
    {"bg", "#0f1117"},
    {"surface", "#1a1d2e"},
    {"surface2", "#21253a"},
    {"border", "#2e3450"},
    {"accent", "#7c6aef"},
    {"accent_hover", "#9485f7"},
    {"green", "#34d399"},
    {"red", "#f87171"},
    {"red_dark", "#dc2626"},
    {"red_bg", "#2e1215"},
    {"orange", "#fbbf24"},
    {"cyan", "#22d3ee"},
    {"text", "#e8eaf0"},
    {"text_sec", "#b0b8cc"},
    {"text_dim", "#7d859e"},
    {"text_muted", "#545c75"},
    {"entry_bg", "#141726"},
    {"entry_border", "#2e3450"},
    {"log_bg", "#0c0e16"},
    {"divider", "#252940"},
    {"header_bg", "#161929"},
}};

std::string hp_color(std::string_view key)
{
    // A linear search over the table, comparing the string_view against each C string.
    for (const HpColor& c : COLORS)
        if (key == c.key)
            return c.value;
    return {};
}

std::string hp_font(int size, std::string_view style, bool mono)
{
    // Example: hp_font(10, "bold") gives "{DejaVu Sans} 10 bold". The braces keep the family,
    // which contains a space, one element of the Tcl list that Tk parses.
    std::string f = "{";
    f += mono ? HP_FONT_MONO : HP_FONT_UI;
    f += "} ";
    f += std::to_string(size);
    // An empty style adds nothing: hp_font(9, "", true) gives "{DejaVu Sans Mono} 9", with no
    // trailing space.
    if (!style.empty()) {
        f += ' ';
        f += style;
    }
    return f;
}

std::string hp_strip(std::string_view s)
{
    // The same six characters that isspace accepts in the C locale.
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    // Empty or all-white input finds no first character, and the result is empty.
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(ws);
    // e is the index of the last kept character, so the length is e - b + 1. Example: "  ab \n"
    // gives b = 2, e = 3, and "ab".
    return std::string(s.substr(b, e - b + 1));
}

// Default ONVIF configuration: HTTP on 8000 with HTTPS off, one administrator with an empty
// password and authentication off, and two profiles, a 1920x1080 main stream and a 640x480 sub
// stream. Each profile's stream_uri path is the url of one output in DEFAULT_RTSP_CFG, the main
// profile's path matching the first output and the sub profile's the second, so renaming a stream
// there means changing it here too.
const char* const DEFAULT_ONVIF_CFG = R"(
<?xml version='1.0' encoding='utf-8'?>
<config>
    <server_ip>127.0.0.1</server_ip>
    <http_enable>1</http_enable>
    <http_port>8000</http_port>
    <https_enable>0</https_enable>
    <https_port>8443</https_port>
    <cert_file>cert.pem</cert_file>
    <key_file>key.pem</key_file>
    <http_max_users>16</http_max_users>
    <ipv6_enable>1</ipv6_enable>
    <need_auth>0</need_auth>
    <log_enable>1</log_enable>
    <log_level>1</log_level>
    <information>
        <Manufacturer>Kestrava</Manufacturer>
        <Model>IPCamera</Model>
        <FirmwareVersion>2.4</FirmwareVersion>
        <SerialNumber>123456</SerialNumber>
        <HardwareId>1.0</HardwareId>
    </information>
    <user>
        <username>admin</username>
        <password></password>
        <userlevel>Administrator</userlevel>
    </user>
    <profile>
        <video_source>
            <width>1280</width>
            <height>720</height>
        </video_source>
        <video_encoder>
            <width>1920</width>
            <height>1080</height>
            <quality>4</quality>
            <session_timeout>60</session_timeout>
            <framerate>25</framerate>
            <encoding_interval>1</encoding_interval>
            <bitrate_limit>2048</bitrate_limit>
            <encoding>H264</encoding>
            <h264>
                <gov_length>25</gov_length>
                <h264_profile>Main</h264_profile>
            </h264>
        </video_encoder>
        <audio_source />
        <audio_encoder>
            <session_timeout>60</session_timeout>
            <sample_rate>8</sample_rate>
            <bitrate>64</bitrate>
            <encoding>G711</encoding>
        </audio_encoder>
        <stream_uri>rtsp://127.0.0.1/duzedirevo</stream_uri>
    </profile>
    <profile>
        <video_source>
            <width>1280</width>
            <height>720</height>
        </video_source>
        <video_encoder>
            <width>640</width>
            <height>480</height>
            <quality>4</quality>
            <session_timeout>60</session_timeout>
            <framerate>25</framerate>
            <encoding_interval>1</encoding_interval>
            <bitrate_limit>512</bitrate_limit>
            <encoding>H264</encoding>
            <h264>
                <gov_length>25</gov_length>
                <h264_profile>Main</h264_profile>
            </h264>
        </video_encoder>
        <audio_source />
        <audio_encoder>
            <session_timeout>60</session_timeout>
            <sample_rate>8</sample_rate>
            <bitrate>64</bitrate>
            <encoding>G711</encoding>
        </audio_encoder>
        <stream_uri>rtsp://127.0.0.1/duzedirevo_sub</stream_uri>
    </profile>
    <scope>onvif://www.onvif.org/location/country/china</scope>
    <scope>onvif://www.onvif.org/name/IP-Camera</scope>
    <scope>onvif://www.onvif.org/hardware/HI3518C</scope>
    <event>
        <renew_interval>60</renew_interval>
        <simulate_enable>1</simulate_enable>
    </event>
</config>
)";

// Default RTSP configuration: two outputs and one proxy section. The first output leaves video
// size, rate and bitrate as empty elements; the second fixes 640x480 at 15 frames and 512. Empty
// values are written as self-closing tags, as in the ONVIF text, and the proxy's url, user and
// pass stay empty until configured.
const char* const DEFAULT_RTSP_CFG = R"(
<?xml version='1.0' encoding='utf-8'?>
<config>
    <serverip>127.0.0.1</serverip>
    <rtsp_port>554</rtsp_port>
    <rtsps_enable>1</rtsps_enable>
    <rtsps_port>322</rtsps_port>
    <rtsps_cert>cert.pem</rtsps_cert>
    <rtsps_key>key.pem</rtsps_key>
    <loop_nums>-1</loop_nums>
    <multicast>0</multicast>
    <metadata>1</metadata>
    <udp_base_port>22000</udp_base_port>
    <rtsp_over_http>1</rtsp_over_http>
    <http_port>80</http_port>
    <rtsp_over_https>0</rtsp_over_https>
    <https_port>443</https_port>
    <https_cert>cert.pem</https_cert>
    <https_key>key.pem</https_key>
    <ipv6_enable>1</ipv6_enable>
    <need_auth>0</need_auth>
    <log_enable>1</log_enable>
    <log_level>1</log_level>
    <http_notify>
        <on_connect />
        <on_play />
        <on_publish />
        <on_done />
        <notify_method />
    </http_notify>
    <user>
        <username>admin</username>
        <password></password>
    </user>
    <output>
        <url>duzedirevo</url>
        <video>
            <codec>H264</codec>
            <width />
            <height />
            <framerate />
            <bitrate />
        </video>
        <audio>
            <codec>G711U</codec>
            <samplerate>8000</samplerate>
            <channels>1</channels>
            <bitrate />
        </audio>
    </output>
    <output>
        <url>duzedirevo_sub</url>
        <video>
            <codec>H264</codec>
            <width>640</width>
            <height>480</height>
            <framerate>15</framerate>
            <bitrate>512</bitrate>
        </video>
        <audio>
            <codec>G711U</codec>
            <samplerate>8000</samplerate>
            <channels>1</channels>
            <bitrate />
        </audio>
    </output>
    <proxy>
        <suffix>proxy</suffix>
        <url />
        <user />
        <pass />
        <transfer>TCP</transfer>
        <ondemand>0</ondemand>
        <output>
            <video>
                <codec />
                <width />
                <height />
                <framerate />
                <bitrate />
            </video>
            <audio>
                <codec />
                <samplerate />
                <channels />
                <bitrate />
            </audio>
        </output>
    </proxy>
    <backchannel>
        <codec>G711U</codec>
        <samplerate>8000</samplerate>
        <channels>1</channels>
    </backchannel>
</config>
)";
