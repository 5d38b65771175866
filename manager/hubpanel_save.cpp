// Saving the settings form into both master configuration files, behind the
// administrator password.
#include "hubpanel.h"

#include "hp_theme.h"

namespace {

// Matches the six characters isspace accepts in the "C" locale, without depending on the current
// locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The element the save must find, or null with err naming what is missing.
XmlElement* need(XmlElement* parent, const char* name, std::string& err)
{
    // A null parent gives null without touching err, and err is not overwritten once set, so in a
    // chain of lookups the first missing element is the one reported.
    XmlElement* e = parent ? xml_tree_find(*parent, name) : nullptr;
    if (!e && parent && err.empty())
        err = std::string("нет элемента <") + name + "> в <" + parent->tag + ">";
    return e;
}

// Returns false when the element is missing; need has then set err, unless err already held a
// message.
bool set_needed(XmlElement* parent, const char* name, const std::string& value, std::string& err)
{
    XmlElement* e = need(parent, name, err);
    if (e)
        e->text = value;
    return e != nullptr;
}

// For optional elements: a missing one is skipped and reports nothing.
void set_if_present(XmlElement& parent, const char* name, const std::string& value)
{
    if (XmlElement* e = xml_tree_find(parent, name))
        e->text = value;
}

// Only text that is exactly empty is replaced; text holding only whitespace counts as a value and
// is kept.
void fill_if_empty(XmlElement& parent, const char* name, const char* value)
{
    XmlElement* e = xml_tree_find(parent, name);
    if (e && e->text.empty())
        e->text = value;
}

// Re-indents the whole tree before writing it to path.
bool write_back(XmlElement& root_elem, const std::string& path, std::string& err)
{
    HubPanel::indent_xml(root_elem);
    return xml_tree_save(root_elem, path, err);
}

} // namespace

// Accepts optional surrounding whitespace, one optional sign and at least one decimal digit;
// anything else gives nullopt. Leading zeros are stripped and any zero loses its sign, so "  +007
// " gives "7" and " -00" gives "0". Digits stay as text, so no length can overflow.
std::optional<HubPanelNumber> hubpanel_parse_number(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    HubPanelNumber n;
    if (b < e && (text[b] == '+' || text[b] == '-')) {
        n.negative = text[b] == '-';
        ++b;
    }
    if (b == e)
        return std::nullopt;
    for (size_t i = b; i < e; ++i)
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    while (b + 1 < e && text[b] == '0')
        ++b;
    n.digits = text.substr(b, e - b);
    if (n.digits == "0")
        n.negative = false;
    return n;
}

// Compares digit strings without converting them. A longer string is larger, and equal lengths
// compare character by character, which follows numeric order because leading zeros are gone:
// "65536" is above 65535, "9999" is not. Negative numbers are never above.
bool hubpanel_number_above(const HubPanelNumber& n, unsigned long limit)
{
    if (n.negative)
        return false;
    std::string l = std::to_string(limit);
    if (n.digits.size() != l.size())
        return n.digits.size() > l.size();
    return n.digits > l;
}

void HubPanel::save_settings()
{
    // The password check comes first and passes at once when no password is stored.
    if (!_ask_admin_password("Сохранение настроек")) {
        log_status("Сохранение отменено: неверный пароль", "warn");
        return;
    }
    // Makes sure both master files exist before they are loaded below.
    _ensure_configs_exist();

    // All conversions come first, then the checks of their values, so the
    // first field that is not a number is the one reported.
    const std::pair<const char*, const std::string*> fields[] = {
        {"width", &width_var},         {"height", &height_var},
        {"bitrate", &bitrate_var},     {"framerate", &framerate_var},
        {"width2", &width_var2},       {"height2", &height_var2},
        {"bitrate2", &bitrate_var2},   {"framerate2", &framerate_var2},
        {"onvif_port", &onvif_port_var}, {"rtsp_port", &rtsp_port_var},
    };
    std::map<std::string, HubPanelNumber> v;
    for (const auto& [key, var] : fields) {
        std::string text = root.get_var(*var);
        std::optional<HubPanelNumber> n = hubpanel_parse_number(text);
        if (!n) {
            show_error_box("Значение поля '" + std::string(key) + "' не является целым числом: '" +
                           text + "'");
            return;
        }
        v[key] = *n;
    }
    // Zero is caught by comparing with "0" because the parser reduces every zero to that single
    // digit.
    for (const auto& [key, var] : fields) {
        const HubPanelNumber& n = v[key];
        if (n.negative || n.digits == "0") {
            show_error_box("'" + std::string(key) + "' должно быть положительным");
            return;
        }
    }
    // Only the ports get an upper bound; sizes, bitrates and frame rates are only required to be
    // positive.
    if (hubpanel_number_above(v["onvif_port"], 65535) || hubpanel_number_above(v["rtsp_port"], 65535)) {
        show_error_box("Порт должен быть в диапазоне 1-65535");
        return;
    }

    // The login is trimmed of surrounding whitespace; the password is kept exactly as typed.
    std::string username = root.get_var(onvif_username_var);
    size_t b = 0, e = username.size();
    while (b < e && is_space(username[b]))
        ++b;
    while (e > b && is_space(username[e - 1]))
        --e;
    username = username.substr(b, e - b);
    const std::string password = root.get_var(onvif_password_var);
    // A pasted control character or a stray surrogate half would make both
    // files unreadable to the servers: the save is refused, like any other
    // value the files cannot take.
    const std::pair<const char*, const std::string*> typed[] = {{"Логин", &username},
                                                                {"Пароль", &password}};
    for (const auto& [label, text] : typed) {
        if (!xml_tree_valid_text(*text)) {
            show_error_box("'" + std::string(label) + "' содержит недопустимые символы");
            return;
        }
    }
    const std::string need_auth = root.get_bool_var(onvif_need_auth_var) ? "1" : "0";

    std::string err;
    log_status("Сохранение ONVIF...", "info");
    XmlElement onvif;
    // A failed load leaves ok false and the reason in err, which is reported at the end.
    bool ok = xml_tree_load(onvif_cfg, onvif, err);
    if (ok) {
        std::vector<XmlElement*> profiles = xml_tree_findall(onvif, "profile");
        const char* suffixes[] = {"", "2"};
        // At most the first two profiles are written: the first from the main-stream fields, the
        // second from the fields with suffix "2". Missing profiles are skipped, and any after the
        // second stay as they are.
        for (size_t i = 0; ok && i < profiles.size() && i < 2; ++i) {
            XmlElement* enc = need(profiles[i], "video_encoder", err);
            std::string sfx = suffixes[i];
            ok = enc && set_needed(enc, "width", v["width" + sfx].digits, err) &&
                 set_needed(enc, "height", v["height" + sfx].digits, err) &&
                 set_needed(enc, "bitrate_limit", v["bitrate" + sfx].digits, err) &&
                 set_needed(enc, "framerate", v["framerate" + sfx].digits, err);
        }
        // Only the first user element gets the login; a file with no user element is not an error.
        std::vector<XmlElement*> users = xml_tree_findall(onvif, "user");
        if (ok && !users.empty())
            ok = set_needed(users[0], "username", username, err) &&
                 set_needed(users[0], "password", password, err);
        // The file is written only after every required element was found and set, so a missing
        // element leaves the file on disk unchanged.
        ok = ok && set_needed(&onvif, "http_port", v["onvif_port"].digits, err) &&
             set_needed(&onvif, "need_auth", need_auth, err) && write_back(onvif, onvif_cfg, err);
    }
    // The RTSP file is handled only after the ONVIF save succeeded; if it then fails, the ONVIF
    // file already written stays in place.
    if (ok) {
        log_status("ONVIF конфиг сохранён", "success");
        log_status("Сохранение RTSP...", "info");
        XmlElement rtsp;
        ok = xml_tree_load(rtsp_cfg, rtsp, err);
        std::vector<XmlElement*> users = ok ? xml_tree_findall(rtsp, "user") : std::vector<XmlElement*>{};
        if (ok && !users.empty())
            ok = set_needed(users[0], "username", username, err) &&
                 set_needed(users[0], "password", password, err);
        ok = ok && set_needed(&rtsp, "rtsp_port", v["rtsp_port"].digits, err) &&
             set_needed(&rtsp, "need_auth", need_auth, err);
        if (ok) {
            // Output urls and sub-stream video values are written only where the elements exist,
            // and audio values get defaults only when empty.
            std::vector<XmlElement*> outputs = xml_tree_findall(rtsp, "output");
            if (!outputs.empty())
                set_if_present(*outputs[0], "url", "duzedirevo");
            if (outputs.size() >= 2) {
                XmlElement& out = *outputs[1];
                set_if_present(out, "url", "duzedirevo_sub");
                if (XmlElement* video = xml_tree_find(out, "video")) {
                    set_if_present(*video, "width", v["width2"].digits);
                    set_if_present(*video, "height", v["height2"].digits);
                    set_if_present(*video, "framerate", v["framerate2"].digits);
                    set_if_present(*video, "bitrate", v["bitrate2"].digits);
                }
                if (XmlElement* audio = xml_tree_find(out, "audio")) {
                    fill_if_empty(*audio, "samplerate", "8000");
                    fill_if_empty(*audio, "channels", "1");
                }
            }
            ok = write_back(rtsp, rtsp_cfg, err);
        }
        if (ok)
            log_status("RTSP конфиг сохранён", "success");
    }
    // Any failure is logged and shown in a box, and the autostart setting is then left unchanged.
    if (!ok) {
        log_status("Ошибка сохранения: " + err, "error");
        show_error_box(err);
        return;
    }

    // Autostart is applied only after both files have been saved.
    set_autostart(root.get_bool_var(autostart_var));
    if (root.get_bool_var(autostart_var) && (onvif_process || rtsp_process))
        _save_state(true);
    log_status("Все настройки сохранены!", "success");
    root.call({"tk_messageBox", "-type", "ok", "-icon", "info", "-title", "Успех", "-message",
               "Настройки сохранены!"});
}
