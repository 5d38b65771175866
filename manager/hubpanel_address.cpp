// Which local address the servers are started on, and writing it into both
// per-user configuration files before every start.
#include "hubpanel.h"

#include "hp_address.h"

#include <cstdlib>

// The option wins when it is not empty; next comes $KESTRAVA_PROBE_ADDRESS, but only when it is
// set and not empty; otherwise the built-in public DNS server is used.
std::string hubpanel_probe_address(const std::string& option)
{
    if (!option.empty())
        return option;
    const char* env = std::getenv("KESTRAVA_PROBE_ADDRESS");
    if (env && *env)
        return env;
    return "8.8.8.8";
}

// std::atoi returns 0 for a missing element or text that does not start with a number, and 0 is
// then replaced by the fallback. "8554x" gives 8554, "70000" gives the fallback, and so does "-1".
int hubpanel_cfg_port(const XmlElement& cfg, const char* name, int fallback)
{
    const XmlElement* e = xml_tree_find(cfg, name);
    int v = e ? std::atoi(e->text.c_str()) : 0;
    return v > 0 && v <= 65535 ? v : fallback;
}

// 8554 gives ":8554" and 554 gives "", because 554 is the default RTSP port and is left out of the
// address.
std::string hubpanel_rtsp_port_part(int port)
{
    return port == 554 ? "" : ":" + std::to_string(port);
}

bool HubPanel::_is_private_ip(const std::string& ip)
{
    return hp_address_is_private(ip);
}

std::string HubPanel::get_local_ip()
{
    // An empty address counts as no address, so the fallback probe is used and a warning is
    // logged.
    std::optional<std::string> ip = _get_physical_adapter_ip();
    if (ip && !ip->empty())
        return *ip;
    log_status("Физический адаптер не найден, используем fallback", "warn");
    return _get_fallback_ip();
}

std::optional<std::string> HubPanel::_get_physical_adapter_ip()
{
    std::vector<HpAdapterAddress> adapters;
    std::string err;
    // A test-supplied adapter_source replaces the system's adapter list.
    bool ok = adapter_source ? adapter_source(adapters, err)
                             : hp_address_physical_adapters(adapters, err);
    if (!ok) {
        log_status("Ошибка определения физического адаптера: " + err, "warn");
        return std::nullopt;
    }
    std::vector<std::string> keywords(_VIRTUAL_KEYWORDS.begin(), _VIRTUAL_KEYWORDS.end());
    // Adapters whose names match a virtual keyword are filtered out by the chooser, and its
    // messages are sent to the log with the level it gives.
    return hp_address_choose(adapters, keywords,
                             [this](const std::string& m, const std::string& l) { log_status(m, l); });
}

std::string HubPanel::_get_fallback_ip()
{
    std::string local, err;
    if (!hp_address_probe_local(probe_address, 80, local, err)) {
        log_status("Не удалось определить IP: " + err, "warn");
        return "127.0.0.1";
    }
    // A private local address from the probe is used as it is; a public one leads to a choice
    // among the host's own addresses.
    if (_is_private_ip(local))
        return local;
    std::vector<std::string> host;
    if (!hp_address_host_addresses(host, err)) {
        log_status("Не удалось определить IP: " + err, "warn");
        return "127.0.0.1";
    }
    return hp_address_pick_from_host(host);
}

namespace {

std::string split_piece(const std::string& text, size_t index)
{
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos)
            return {};
        start = slash + 1;
    }
    return text.substr(start, text.find('/', start) - start);
}

// Gives the number of slashes plus one, so "a/b" gives 2.
size_t piece_count(const std::string& text)
{
    size_t n = 1;
    for (char c : text)
        n += c == '/';
    return n;
}

} // namespace

bool HubPanel::update_config_ips(const std::string& ip_address)
{
    // Makes sure both files exist before they are loaded.
    _ensure_configs_exist();
    std::string err;
    XmlElement onvif;
    if (!xml_tree_load(onvif_cfg, onvif, err)) {
        log_status("Ошибка обновления IP: " + err, "error");
        return false;
    }
    if (XmlElement* server_ip = xml_tree_find(onvif, "server_ip"))
        server_ip->text = ip_address;
    // The port the streaming server is started with, which is the saved one:
    // a number typed into the form but not saved reaches no server.
    std::string port_part = hubpanel_rtsp_port_part(554);
    XmlElement saved;
    // If vidrelay.cfg cannot be read here, no port is added; the load further down then reports
    // that error.
    if (xml_tree_load(rtsp_cfg, saved, err))
        port_part = hubpanel_rtsp_port_part(hubpanel_cfg_port(saved, "rtsp_port", 554));
    std::vector<XmlElement*> profiles = xml_tree_findall(onvif, "profile");
    for (size_t i = 0; i < profiles.size(); ++i) {
        XmlElement* uri = xml_tree_find(*profiles[i], "stream_uri");
        if (!uri || uri->text.empty() || uri->text.find("://") == std::string::npos)
            continue;
        // old refers to uri->text itself, so the scheme and the name must be taken from it before
        // it is overwritten.
        const std::string& old = uri->text;
        std::string scheme = old.substr(0, old.find("://"));
        std::string name = "duzedirevo";
        // The name is the fourth piece up to its first '_': "cam_main" gives "cam". URIs with
        // fewer pieces get the built-in name.
        if (piece_count(old) >= 4) {
            std::string piece = split_piece(old, 3);
            name = piece.substr(0, piece.find('_'));
        }
        uri->text = scheme + "://" + ip_address + port_part + "/" + name + (i > 0 ? "_sub" : "");
    }
    indent_xml(onvif);
    if (!xml_tree_save(onvif, onvif_cfg, err)) {
        log_status("Ошибка обновления IP: " + err, "error");
        return false;
    }

    // onvif.cfg has already been saved, so a failure from here on leaves it updated while
    // vidrelay.cfg keeps the old address.
    XmlElement rtsp;
    if (!xml_tree_load(rtsp_cfg, rtsp, err)) {
        log_status("Ошибка обновления IP: " + err, "error");
        return false;
    }
    if (XmlElement* serverip = xml_tree_find(rtsp, "serverip"))
        serverip->text = ip_address;
    indent_xml(rtsp);
    if (!xml_tree_save(rtsp, rtsp_cfg, err)) {
        log_status("Ошибка обновления IP: " + err, "error");
        return false;
    }
    return true;
}
