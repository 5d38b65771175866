// The per-user XDG autostart entry that starts the manager at log-on.
#pragma once

#include <string>
#include <vector>

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string autostart_dir();
// The entry file, named after the application: Kestrava.desktop.
std::string autostart_entry_path(const std::string& app_name);
// One Exec argument quoted by the Desktop Entry rules (reserved characters,
// field-code percent signs and the string-value backslash escape).
std::string autostart_exec_quote(const std::string& arg);
// The whole entry text for a command given as separate arguments.
std::string autostart_entry_text(const std::string& app_name, const std::vector<std::string>& argv);
