// What the manager asks of the X desktop beyond Tk's own commands: a managed
// window without decorations, its place in the task bar, and whether a tray
// host runs.
#pragma once

#include "tk_host.h"

#include <string>

// Asks the window manager to draw no frame around toplevel (_MOTIF_WM_HINTS
// decorations off). The window stays managed, so it gets the keyboard focus
// and is stacked like any other; an override-redirect window gets neither.
bool hp_desktop_set_undecorated(TkHost& host, const std::string& toplevel);

// Shows or hides the task-bar button of a mapped toplevel
// (_NET_WM_STATE_SKIP_TASKBAR).
bool hp_desktop_set_skip_taskbar(TkHost& host, const std::string& toplevel, bool skip);

// True when a system-tray host owns the tray selection of the screen.
bool hp_desktop_tray_host_present(TkHost& host);
