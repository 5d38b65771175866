/*
 * Builds the manager's per-user autostart entry: its path under the user config home and its text,
 * whose Exec line joins every argument as autostart_exec_quote escapes it.
 */
#include "autostart_entry.h"

#include "hp_files.h"


std::string autostart_dir()
{
    return hp_join(hp_user_config_home(), "autostart");
}

std::string autostart_entry_path(const std::string& app_name)
{
    return hp_join(autostart_dir(), app_name + ".desktop");
}

std::string autostart_exec_quote(const std::string& arg)
{
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument, or one with any reserved character, gets double quotes.
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    std::string q;
    if (quote)
        q += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            q += '\\';
        q += c;
        // Percent is doubled whether quoted or not, so it is never read as a field code.
        if (c == '%')
            q += '%';
    }
    if (quote)
        q += '"';
    // The string-value escapes apply on top of the quoting.
    std::string out;
    // Example: a\b is quoted to "a\\b" with two backslashes, and this pass doubles each, giving
    // "a\\\\b".
    for (char c : q) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string autostart_entry_text(const std::string& app_name, const std::vector<std::string>& argv)
{
    std::string exec;
    for (const std::string& a : argv) {
        if (!exec.empty())
            exec += ' ';
        exec += autostart_exec_quote(a);
    }
    return "[Desktop Entry]\nType=Application\nName=" + app_name + "\nExec=" + exec +
           "\nX-GNOME-Autostart-enabled=true\n";
}
