// The stream-address panel: the addresses under which other equipment reaches
// the running servers, each copied to the clipboard on a click.
#include "hubpanel.h"

#include "hp_theme.h"

namespace {

// Short alias that keeps the option lists below readable; each call looks the colour up by its
// theme key.
std::string C(const char* key)
{
    return hp_color(key);
}

// One address row: key links the widget path, the icon, url_labels, url_texts_ and
// url_click_cmds_, and name is the caption shown before the address.
struct UrlRow {
    const char* key;
    const char* name;
};

// Rows are gridded in this order, and mark_stream_urls walks the same array, so a key added here
// gets both a row and a running-server check.
const UrlRow URL_ROWS[] = {
    {"rtsp_main", "RTSP основной:"},
    {"rtsp_sub", "RTSP доп.:"},
    {"onvif", "ONVIF Device:"},
};

// The map is built on first use; a key with no entry gets an empty icon label rather than an
// error.
const std::map<std::string, std::string>& url_icons()
{
    static const std::map<std::string, std::string> icons = {
        {"rtsp_main", "📡"}, {"rtsp_sub", "📡"}, {"onvif", "🌐"}};
    return icons;
}

} // namespace

// Builds the address card once, with every row showing a dash, then takes the card out of the grid
// until _show_stream_urls fills it. It must run after content_frame is set, because url_frame is
// built from that path.
void HubPanel::build_url_panel()
{
    TkHost& t = root;
    url_frame = content_frame + ".url_frame";
    const std::string header = build_packed_card("url", 6, "0 14", "green", "Адреса потоков");
    t.call({"label", header + ".hint", "-text", "нажмите для копирования", "-bg", C("surface2"),
            "-fg", C("text_muted"), "-font", hp_font(8, "italic")});
    t.call({"pack", header + ".hint", "-side", "right", "-padx", "14", "-pady", "8"});
    const std::string body = url_frame + ".url_body";
    t.call({"frame", body, "-bg", C("surface")});
    t.call({"pack", body, "-fill", "x", "-padx", "14", "-pady", "10 12"});

    // Each row gets its own grid row, and the row frame spans both columns so it stretches with
    // the body.
    int row = 0;
    for (const UrlRow& r : URL_ROWS) {
        const std::string row_f = body + ".row_" + r.key;
        t.call({"frame", row_f, "-bg", C("surface")});
        t.call({"grid", row_f, "-row", std::to_string(row), "-column", "0", "-columnspan", "2",
                "-sticky", "ew", "-pady", "3"});
        auto icon = url_icons().find(r.key);
        t.call({"label", row_f + ".icon", "-text", icon == url_icons().end() ? "" : icon->second,
                "-bg", C("surface"), "-font", hp_font(10)});
        t.call({"pack", row_f + ".icon", "-side", "left", "-padx", "0 6"});
        t.call({"label", row_f + ".name", "-text", r.name, "-bg", C("surface"), "-fg",
                C("text_dim"), "-font", hp_font(9, "bold"), "-width", "14", "-anchor", "w"});
        t.call({"pack", row_f + ".name", "-side", "left"});
        const std::string url_val = row_f + ".url_val";
        // The dash stays until an address is known; the hand cursor is set now, but no click is
        // bound until _show_stream_urls binds one.
        t.call({"label", url_val, "-text", "—", "-bg", C("surface"), "-fg", C("text_muted"),
                "-font", hp_font(10, "", true), "-cursor", "hand2"});
        t.call({"pack", url_val, "-side", "left", "-padx", "8 0"});
        // The other methods reach each label only through this map, by row key.
        url_labels[r.key] = url_val;
        ++row;
    }
    // "grid remove" hides the card but keeps its grid options, so the plain "grid url_frame" in
    // _show_stream_urls puts it back in the same place.
    t.call({"grid", "remove", url_frame});
}

void HubPanel::_show_stream_urls(const std::string& ip)
{
    // The ports of the servers' own copies, which they were started with: the
    // form may hold numbers that were never saved.
    std::string err;
    XmlElement rtsp, onvif;
    // When the RTSP config cannot be loaded, port 554 is used; either way the port part comes from
    // hubpanel_rtsp_port_part.
    const std::string suffix = xml_tree_load(_rtsp_cfg_src, rtsp, err)
                                   ? hubpanel_rtsp_port_part(hubpanel_cfg_port(rtsp, "rtsp_port", 554))
                                   : hubpanel_rtsp_port_part(554);
    const XmlElement* http_port = xml_tree_load(_onvif_cfg_src, onvif, err)
                                      ? xml_tree_find(onvif, "http_port")
                                      : nullptr;
    const std::string onvif_port = http_port ? http_port->text : "8000";
    const std::pair<const char*, std::string> urls[] = {
        {"rtsp_main", "rtsp://" + ip + suffix + "/duzedirevo"},
        {"rtsp_sub", "rtsp://" + ip + suffix + "/duzedirevo_sub"},
        {"onvif", "http://" + ip + ":" + onvif_port + "/onvif/device_service"},
    };
    for (const auto& [key, url] : urls) {
        const std::string& lbl = url_labels[key];
        // The bare address is kept apart from the label text so that mark_stream_urls can append
        // its marker to it.
        url_texts_[key] = url;
        root.call({lbl, "configure", "-text", url, "-fg", hp_color("green"), "-cursor", "hand2"});
        // One click command per label: the new one replaces the earlier one.
        std::string& cmd = url_click_cmds_[key];
        if (!cmd.empty())
            root.remove_command(cmd);
        // The handler captures its own copy of the address, so it keeps copying this exact text
        // even after url_texts_ changes.
        std::string copy = url;
        cmd = root.command("copy_url", [this, copy](const TkArgs&) { _copy_url(copy); });
        root.call({"bind", lbl, "<Button-1>", cmd});
    }
    root.call({"grid", url_frame});
}

// Rows of a server that is down stay in view, greyed, marked and not copied:
// nobody takes an address that does not answer for a working one.
void HubPanel::mark_stream_urls()
{
    for (const UrlRow& r : URL_ROWS) {
        const std::string key = r.key;
        // A nonzero process value counts as running. The ONVIF row checks onvif_process and both
        // RTSP rows check rtsp_process; rows of a running server are skipped.
        if (key == "onvif" ? onvif_process != 0 : rtsp_process != 0)
            continue;
        const std::string& lbl = url_labels[key];
        root.call({lbl, "configure", "-text", url_texts_[key] + "  — недоступен", "-fg",
                   hp_color("text_muted"), "-cursor", ""});
        // Binding an empty script removes the click. The command stays in url_click_cmds_ until
        // _show_stream_urls replaces it.
        root.call({"bind", lbl, "<Button-1>", ""});
    }
}

void HubPanel::_hide_stream_urls()
{
    root.call({"grid", "remove", url_frame});
    for (const auto& [key, lbl] : url_labels)
        root.call({lbl, "configure", "-text", "—", "-fg", hp_color("text_muted")});
}

void HubPanel::_copy_url(const std::string& url)
{
    // Clearing first makes the clipboard hold only this address, not earlier text with the address
    // appended.
    root.call({"clipboard", "clear"});
    // "--" ends option parsing, so an address that begins with a dash is still taken as data.
    root.call({"clipboard", "append", "--", url});
    log_status("Скопировано: " + url, "info");
}
