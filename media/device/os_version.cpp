/*
 * Works out one operating-system version for the process and decides from it whether the capture
 * library may load. fill_version reads VERSION_ID from /etc/os-release, or from
 * /usr/lib/os-release when the first cannot be read. It also parses the kernel release from uname
 * and keeps the higher of the two through os_version_choose. get_os_version runs this once and
 * hands out copies; a source that cannot be read stays all zeros, so the other one wins.
 */
#include "os_version.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Written only inside fill_version under g_version_once, so every caller after call_once sees it
// complete.
os_version_info g_version;
std::once_flag g_version_once;

void fill_version()
{
    os_version_info distro = {0, 0, 0, 0};
    if (!os_version_from_os_release("/etc/os-release", &distro)) {
        os_version_from_os_release("/usr/lib/os-release", &distro);
    }
    os_version_info kernel = {0, 0, 0, 0};
    struct utsname u;
    if (uname(&u) == 0) {
        os_version_parse(u.release, &kernel);
        // Only three kernel numbers take part; the revision is kept from the distribution alone.
        kernel.revision = 0;
    }
    os_version_choose(&distro, &kernel, &g_version);
}

}  // namespace

void os_version_parse(const char *text, os_version_info *out)
{
    if (out == nullptr) {
        return;
    }
    int32_t *fields[4] = {&out->major, &out->minor, &out->build, &out->revision};
    for (int32_t *f : fields) {
        *f = 0;
    }
    if (text == nullptr) {
        return;
    }
    const char *p = text;
    for (int k = 0; k < 4; k++) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            break;
        }
        char *next = nullptr;
        long v = strtol(p, &next, 10);
        *fields[k] = v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v);
        p = next;
        if (*p != '.') {
            break;
        }
        p++;
    }
}

int os_version_from_os_release(const char *path, os_version_info *out)
{
    if (path == nullptr || out == nullptr) {
        return 0;
    }
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char line[512];
    int found = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VERSION_ID=", 11) != 0) {
            continue;
        }
        const char *v = line + 11;
        // A quoted value such as "22.04" skips its opening quote; the parser then stops at the
        // closing one.
        if (*v == '"' || *v == '\'') {
            v++;
        }
        os_version_parse(v, out);
        found = 1;
        // Only the first VERSION_ID line counts.
        break;
    }
    fclose(f);
    return found;
}

// On a tie the distribution is taken, so its revision survives.
void os_version_choose(const os_version_info *distro, const os_version_info *kernel, os_version_info *out)
{
    if (out == nullptr || distro == nullptr || kernel == nullptr) {
        return;
    }
    *out = os_version_compare(kernel, distro) > 0 ? *kernel : *distro;
}

int os_version_compare(const os_version_info *a, const os_version_info *b)
{
    const int32_t av[3] = {a->major, a->minor, a->build};
    const int32_t bv[3] = {b->major, b->minor, b->build};
    for (int k = 0; k < 3; k++) {
        if (av[k] != bv[k]) {
            return av[k] > bv[k] ? 1 : -1;
        }
    }
    return 0;
}

void get_os_version(os_version_info *out)
{
    if (out == nullptr) {
        return;
    }
    std::call_once(g_version_once, fill_version);
    *out = g_version;
}

int os_version_allows_capture_lib(const os_version_info *v)
{
    const os_version_info min = {OS_CAPTURE_LIB_MIN_MAJOR, OS_CAPTURE_LIB_MIN_MINOR, OS_CAPTURE_LIB_MIN_BUILD, 0};
    // For example 22.4.0 from os-release passes, while a 2.6.32 kernel with no os-release fails
    // because 2 < 3.
    return v != nullptr && os_version_compare(v, &min) >= 0;
}

int os_version_capture_lib_allowed()
{
    os_version_info v;
    get_os_version(&v);
    return os_version_allows_capture_lib(&v);
}
