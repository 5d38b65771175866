// File helpers of the manager: every file it writes goes through a temporary
// file in the same folder and a rename, so a crash never leaves half a file.
#pragma once

#include <string>

bool hp_read_file(const std::string& path, std::string& data, std::string& err);
// Writes data to a temporary file beside path with the given mode, then
// renames it over path.
bool hp_write_file_atomic(const std::string& path, const std::string& data, unsigned mode,
                          std::string& err);
// Copies content and access/modification times; the copy is owner-only.
bool hp_copy_file(const std::string& src, const std::string& dst, std::string& err);
// Existence test; false with err set when the test itself fails (not ENOENT).
bool hp_path_exists(const std::string& path, bool& exists, std::string& err);
// Creates the folder with its missing parents; an existing folder is fine.
bool hp_make_dirs(const std::string& path, std::string& err);
// $XDG_CONFIG_HOME when set and not empty, else ~/.config.
std::string hp_user_config_home();
std::string hp_dirname(const std::string& path);
std::string hp_basename(const std::string& path);
std::string hp_join(const std::string& dir, const std::string& name);
