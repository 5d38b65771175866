// Starts the desktop manager: loads libhubpanel.so from this program's own
// folder and runs it. The library stays loaded for the life of the process.
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

int main()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        std::perror("launcher: cannot find its own folder");
        return 1;
    }
    std::string exe(buf, static_cast<size_t>(n));
    std::string lib = exe.substr(0, exe.find_last_of('/') + 1) + "libhubpanel.so";
    void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "launcher: cannot load %s: %s\n", lib.c_str(), ::dlerror());
        return 1;
    }
    using entry_fn = int (*)();
    auto entry = reinterpret_cast<entry_fn>(::dlsym(handle, "hubpanel_main"));
    if (!entry) {
        std::fprintf(stderr, "launcher: %s has no hubpanel_main: %s\n", lib.c_str(), ::dlerror());
        return 1;
    }
    return entry();
}
