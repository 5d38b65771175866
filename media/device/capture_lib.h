// Binding of the outside capture library libframewick.so, loaded from the
// folder of the running executable.
#pragma once

#include "framewick.h"

// One binding per capture instance; a missing operation leaves its field
// empty.
struct capture_lib {
    void *module;
    framewick_init_window_fn init_window;
    framewick_init_monitor_fn init_monitor;
    framewick_uninit_fn uninit;
    framewick_start_fn start;
    framewick_set_callback_fn set_callback;
};

// Loads the library and looks its operations up when the system version
// allows it; 1 when the module was loaded. *lib is emptied first.
int capture_lib_load(capture_lib *lib);
// Unloads the module and empties the binding.
void capture_lib_unload(capture_lib *lib);
// Full file name the next load uses; 0 when it cannot be made.
int capture_lib_path(char *buf, int size);
// Tests point the lookup at another folder (null: the executable's folder again).
void capture_lib_set_folder(const char *folder);
