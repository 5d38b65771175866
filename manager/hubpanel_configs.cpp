// The two server configuration files: master copies in the per-user folder,
// server copies beside the servers, and the repair of older sub-stream outputs.
#include "hubpanel.h"

#include "hp_files.h"
#include "hp_theme.h"

namespace {

// Creates a missing master from the server's copy, or else from the built-in text.
bool create_master(const std::string& master, const std::string& server_copy,
                   const char* builtin, std::string& err)
{
    // A server copy is preferred, so a master made for the first time keeps the settings the
    // server was already using.
    bool exists = false;
    if (!hp_path_exists(server_copy, exists, err))
        return false;
    if (exists)
        return hp_copy_file(server_copy, master, err);
    // Used only when no server copy exists: the built-in text is stripped, passed through
    // xml_tree_crlf and written atomically with mode 0600 (owner read and write only).
    return hp_write_file_atomic(master, xml_tree_crlf(hp_strip(builtin)), 0600, err);
}

// Sets the child's text only when the child exists and its text is blank. It returns true only
// when it changed something, so callers can OR the results to learn whether a save is needed.
bool fill_blank(XmlElement* parent, const char* name, const char* value)
{
    if (!parent)
        return false;
    XmlElement* e = xml_tree_find(*parent, name);
    if (!e || !xml_tree_is_blank(e->text))
        return false;
    e->text = value;
    return true;
}

} // namespace

void HubPanel::indent_xml(XmlElement& elem, int level)
{
    xml_indent(elem, level);
}

// If the folder cannot be made, the error is kept in error_ and nothing else runs. A file whose
// existence cannot be checked is skipped, and a failed creation is only printed. Migration then
// runs on every call.
void HubPanel::_ensure_configs_exist()
{
    std::string err;
    if (!hp_make_dirs(config_dir, err)) {
        error_ = err;
        return;
    }
    bool exists = false;
    if (hp_path_exists(onvif_cfg, exists, err) && !exists &&
        !create_master(onvif_cfg, _onvif_cfg_src, DEFAULT_ONVIF_CFG, err))
        print_line("Cannot create onvif.cfg in AppData: " + err);
    if (hp_path_exists(rtsp_cfg, exists, err) && !exists &&
        !create_master(rtsp_cfg, _rtsp_cfg_src, DEFAULT_RTSP_CFG, err))
        print_line("Cannot create vidrelay.cfg in AppData: " + err);
    _migrate_rtsp_cfg();
}

void HubPanel::_migrate_rtsp_cfg()
{
    // The master and the server copy are repaired independently; a missing or unreadable file only
    // moves on to the next one.
    for (const std::string& path : {rtsp_cfg, _rtsp_cfg_src}) {
        std::string err;
        bool exists = false;
        if (!hp_path_exists(path, exists, err) || !exists)
            continue;
        XmlElement root_elem;
        if (!xml_tree_load(path, root_elem, err)) {
            print_line("[migrate] Warning: cannot migrate " + path + ": " + err);
            continue;
        }
        std::vector<XmlElement*> outputs = xml_tree_findall(root_elem, "output");
        // Only the second output element is treated as the sub-stream, so a file with fewer than
        // two outputs is left alone.
        if (outputs.size() < 2)
            continue;
        XmlElement* out = outputs[1];
        // Only blank fields are filled, so values already present are kept: an empty width becomes
        // 640, while a width of 800 stays.
        bool changed = fill_blank(out, "url", "duzedirevo_sub");
        if (XmlElement* video = xml_tree_find(*out, "video")) {
            changed |= fill_blank(video, "width", "640");
            changed |= fill_blank(video, "height", "480");
            changed |= fill_blank(video, "framerate", "15");
            changed |= fill_blank(video, "bitrate", "512");
        }
        if (XmlElement* audio = xml_tree_find(*out, "audio")) {
            changed |= fill_blank(audio, "samplerate", "8000");
            changed |= fill_blank(audio, "channels", "1");
        }
        // A file needing no repair is not rewritten and keeps its layout on disk.
        if (!changed)
            continue;
        indent_xml(root_elem);
        if (!xml_tree_save(root_elem, path, err)) {
            print_line("[migrate] Warning: cannot migrate " + path + ": " + err);
            continue;
        }
        print_line("[migrate] Fixed sub-stream in " + hp_basename(path));
    }
}

// Copies each master over its server copy when the master exists; a missing master is not an
// error. The folder for the rtsp copy is created first when needed, the onvif one is not.
void HubPanel::_sync_configs_to_servers()
{
    // A server then starts on an old copy, or on none: the window says so,
    // with the reason, besides the terminal.
    auto failed = [this](const char* file, const std::string& err) {
        print_line(std::string("Warning: cannot sync ") + file + " to server dir: " + err);
        log_status(std::string("Не удалось скопировать ") + file + " в папку сервера: " + err, "error");
    };
    std::string err;
    bool exists = false;
    if (!hp_path_exists(onvif_cfg, exists, err))
        failed("onvif.cfg", err);
    else if (exists && !hp_copy_file(onvif_cfg, _onvif_cfg_src, err))
        failed("onvif.cfg", err);

    if (!hp_path_exists(rtsp_cfg, exists, err))
        failed("vidrelay.cfg", err);
    else if (exists && (!hp_make_dirs(hp_dirname(_rtsp_cfg_src), err) ||
                        !hp_copy_file(rtsp_cfg, _rtsp_cfg_src, err)))
        failed("vidrelay.cfg", err);
}
