// One manager per user session: a lock file held for the life of the process,
// and raising the running manager's window through X11.
#pragma once

#include <string>

// $XDG_RUNTIME_DIR/Kestrava_SingleInstance.lock, or a per-user name in /tmp.
std::string single_instance_lock_path();
// True when another process holds the lock. A lock that cannot be taken for
// any other reason lets this run go on without the guard.
bool single_instance_other_running();
// Maps and raises the top-level window with this title on the default
// display and asks the window manager to activate it. False when none exists.
bool single_instance_raise(const std::string& title);
