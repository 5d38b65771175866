/*
 * Finds and binds an external capture library at run time. capture_lib_path builds an absolute
 * file name from a folder set by tests, or else from the running executable's folder.
 * capture_lib_load checks that the system version permits it, opens the module and looks up each
 * operation. capture_lib_unload closes the module and empties the binding. A binding with a null
 * module or null operations tells callers which parts they can use.
 */
#include "capture_lib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "os_version.h"

namespace {

const char kLibName[] = "libframewick.so";

// Guards g_folder, since tests may set it while another thread builds a path.
std::mutex g_folder_lock;
std::string g_folder;  // empty: the executable's folder

std::string exe_folder()
{
    char buf[PATH_MAX];
    // readlink does not terminate the result, so one byte is kept free for the terminator written
    // next.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    buf[n] = '\0';
    char *slash = strrchr(buf, '/');
    if (slash == nullptr) {
        return std::string();
    }
    *slash = '\0';
    return buf;
}

}  // namespace

void capture_lib_set_folder(const char *folder)
{
    std::lock_guard<std::mutex> lock(g_folder_lock);
    g_folder = folder != nullptr ? folder : "";
}

int capture_lib_path(char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_folder_lock);
        // Copied under the lock, so the path is built from one consistent value without holding
        // the lock.
        folder = g_folder;
    }
    if (folder.empty()) {
        folder = exe_folder();
    }
    // Only ever an absolute file name: dlopen must not search the library path.
    if (folder.empty() || folder[0] != '/') {
        return 0;
    }
    int n = snprintf(buf, size, "%s/%s", folder.c_str(), kLibName);
    // snprintf returns the untruncated length, so n >= size means the name did not fit and is
    // rejected.
    return n > 0 && n < size;
}

int capture_lib_load(capture_lib *lib)
{
    if (lib == nullptr) {
        return 0;
    }
    // Emptied before any check, so every early return leaves a binding with a null module and no
    // operations.
    memset(lib, 0, sizeof(*lib));
    if (!os_version_capture_lib_allowed()) {
        return 0;
    }
    char path[PATH_MAX];
    if (!capture_lib_path(path, sizeof(path))) {
        return 0;
    }
    // RTLD_NOW resolves every symbol at open, so a broken module fails here and not at a later
    // call. RTLD_LOCAL keeps its symbols out of the global namespace.
    lib->module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->module == nullptr) {
        return 0;
    }
    // dlsym gives null for a missing symbol. The load still reports 1, and callers check each
    // field before use.
    lib->init_monitor = reinterpret_cast<framewick_init_monitor_fn>(dlsym(lib->module, "framewick_init_monitor"));
    lib->init_window = reinterpret_cast<framewick_init_window_fn>(dlsym(lib->module, "framewick_init_window"));
    lib->uninit = reinterpret_cast<framewick_uninit_fn>(dlsym(lib->module, "framewick_uninit"));
    lib->start = reinterpret_cast<framewick_start_fn>(dlsym(lib->module, "framewick_start"));
    lib->set_callback = reinterpret_cast<framewick_set_callback_fn>(dlsym(lib->module, "framewick_set_callback"));
    return 1;
}

void capture_lib_unload(capture_lib *lib)
{
    if (lib == nullptr) {
        return;
    }
    if (lib->module != nullptr) {
        dlclose(lib->module);
    }
    // Zeroed after dlclose, so the function pointers into the unloaded module cannot be called,
    // and a second unload does nothing.
    memset(lib, 0, sizeof(*lib));
}
