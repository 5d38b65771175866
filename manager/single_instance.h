// One manager per user session: a lock file held for the life of the process,
// and raising the running manager's window through X11.
#pragma once

#include <string>

// $XDG_RUNTIME_DIR/Kestrava_SingleInstance.lock, or a per-user name in /tmp.
std::string single_instance_lock_path();
// True when another process holds the lock. A lock that cannot be taken for
// any other reason lets this run go on without the guard.
bool single_instance_other_running();
// The message that asks the running manager to show its window.
inline constexpr const char* SINGLE_INSTANCE_SHOW_MESSAGE = "_KESTRAVA_SHOW_WINDOW";
// Finds the top-level window with this title on the default display, waiting
// up to wait_ms for a manager still starting to make it, and asks the manager
// that owns it to show it. The window is never mapped from here: a window
// mapped by another client before its manager has placed it would be left at
// 0,0 without the window manager's frame or state. False when none exists.
bool single_instance_ask_show(const std::string& title, int wait_ms);
