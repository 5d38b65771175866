// The administrator password file, the autostart entry and the run state.
#include "hubpanel.h"

#include "autostart_entry.h"
#include "hp_files.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

std::string HubPanel::_security_file() const
{
    return hp_join(config_dir, "admin_security.json");
}

// Returns nullopt when the file cannot be read, which includes a missing file. Otherwise it
// returns whatever password_parse gives for the text.
std::optional<AdminPasswordHash> HubPanel::_load_admin_password_hash()
{
    std::string text, err;
    if (!hp_read_file(_security_file(), text, err))
        return std::nullopt;
    return password_parse(text);
}

// nullopt means the file is removed, and a file already absent counts as success. Either failure
// is logged before false is returned.
bool HubPanel::_save_admin_password_hash(const std::optional<AdminPasswordHash>& hash_val)
{
    std::string err;
    if (!hash_val) {
        if (::unlink(_security_file().c_str()) == 0 || errno == ENOENT)
            return true;
        err = std::strerror(errno);
    } else if (hp_write_file_atomic(_security_file(), password_format(*hash_val), 0600, err)) {
        return true;
    }
    log_status("Ошибка сохранения пароля: " + err, "error");
    return false;
}

std::optional<AdminPasswordHash> HubPanel::_hash_password(const std::string& password)
{
    return password_make(password);
}

bool HubPanel::_verify_admin_password(const std::string& password)
{
    std::optional<AdminPasswordHash> rec = _load_admin_password_hash();
    // When no hash can be loaded, for example because the file is missing, the check passes for
    // any password.
    if (!rec)
        return true;
    return password_matches(*rec, password);
}

bool HubPanel::is_autostart_enabled()
{
    std::string err;
    bool exists = false;
    // An error while checking the entry's path counts as autostart being off.
    return hp_path_exists(autostart_entry_path(APP_NAME), exists, err) && exists;
}

void HubPanel::set_autostart(bool enable)
{
    std::string path = autostart_entry_path(APP_NAME);
    std::string err;
    if (enable) {
        // The directory is made first, so the entry can be written on a system that has none yet.
        if (hp_make_dirs(hp_dirname(path), err) &&
            hp_write_file_atomic(path, autostart_entry_text(APP_NAME, exe_argv), 0644, err)) {
            log_status("Добавлено в автозагрузку", "success");
            return;
        }
    } else {
        if (::unlink(path.c_str()) == 0) {
            log_status("Удалено из автозагрузки", "success");
            return;
        }
        // Removing an entry that does not exist is neither logged nor an error.
        if (errno == ENOENT)
            return;
        err = path + ": " + std::strerror(errno);
    }
    log_status("Ошибка автозагрузки: " + err, "error");
}

void HubPanel::_save_state(bool servers_running)
{
    std::string err;
    std::string text = std::string("{\"servers_running\": ") + (servers_running ? "true" : "false") + "}";
    if (!hp_write_file_atomic(state_file, text, 0600, err)) {
        log_status("Ошибка сохранения состояния: " + err, "error");
        return;
    }
    log_status(std::string("Состояние сохранено: running=") + (servers_running ? "True" : "False"),
               "info");
}

nlohmann::json HubPanel::_load_state()
{
    std::string text, err;
    if (!hp_read_file(state_file, text, err))
        return nlohmann::json::object();
    // A file starting with these three bytes is not parsed and yields the empty state.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return nlohmann::json::object();
    // Parsing here does not throw. Invalid or non-object text gives an empty object, so a caller's
    // lookup of servers_running simply finds nothing.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return nlohmann::json::object();
    return j;
}
