// Operating-system version that gates the outside capture library. On Linux
// the two sources are the distribution's os-release VERSION_ID and the
// kernel release from uname; the higher of the two is taken.
#pragma once

#include <cstdint>

struct os_version_info {
    int32_t major;
    int32_t minor;
    int32_t build;
    int32_t revision;  // fourth number of os-release; 0 from the kernel
};

// Oldest version on which the capture library loads: the C library this
// program is built against refuses kernels before 3.2.
#define OS_CAPTURE_LIB_MIN_MAJOR 3
#define OS_CAPTURE_LIB_MIN_MINOR 2
#define OS_CAPTURE_LIB_MIN_BUILD 0

// Filled once per process; a null pointer does nothing.
void get_os_version(os_version_info *out);
// 1 when a is higher, 0 when equal, -1 when lower; revision not compared.
int os_version_compare(const os_version_info *a, const os_version_info *b);
// 1 when the capture library may be loaded on this machine.
int os_version_capture_lib_allowed();

// The pieces of get_os_version, for tests.
void os_version_parse(const char *text, os_version_info *out);           // "6.1.0-18-amd64", "22.04"
int os_version_from_os_release(const char *path, os_version_info *out);  // 1 when VERSION_ID was read
void os_version_choose(const os_version_info *distro, const os_version_info *kernel, os_version_info *out);
int os_version_allows_capture_lib(const os_version_info *v);
