// LD_PRELOAD shim: puts the scripted camera of fake_v4l2 (script named by
// VR_FAKE_V4L2) in front of a real program's /dev/video* nodes; every other
// file, descriptor and mapping goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstdlib>

#include "fake_v4l2.h"

namespace {

// RTLD_NEXT finds the next definition after this library, normally the C library's, so a wrapper
// reaches the real call instead of calling itself.
template <class F>
F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int open_common(const char *name, const char *path, int flags, mode_t mode)
{
    if (fake_v4l2_is_node(path)) {
        // The static initialiser runs once per process, on the first open of a fake node; an unset
        // VR_FAKE_V4L2 loads the empty path, which leaves no camera.
        static int loaded = [] {
            const char *script = getenv("VR_FAKE_V4L2");
            return fake_v4l2_load(script != nullptr ? script : "");
        }();
        (void)loaded;
        return fake_v4l2_ops.open(path, flags);
    }
    using fn = int (*)(const char *, int, ...);
    // The static pointer is looked up once, on the first open of a path the fake does not own.
    static fn real = next_fn<fn>(name);
    return real(path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap)
{
    // Only O_CREAT and O_TMPFILE make the caller pass a third argument, so the mode is read from
    // the variable list just then and is 0 otherwise.
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common("open", path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_common("open64", path, flags, mode);
}

__attribute__((visibility("default"))) int close(int fd)
{
    if (fake_v4l2_owns_fd(fd)) {
        return fake_v4l2_ops.close(fd);
    }
    using fn = int (*)(int);
    static fn real = next_fn<fn>("close");
    return real(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // The single optional argument is taken as a pointer, the form V4L2 requests use, and goes
    // unchanged to the fake or the C library.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fake_v4l2_owns_fd(fd)) {
        return fake_v4l2_ops.ioctl(fd, request, arg);
    }
    using fn = int (*)(int, unsigned long, void *);
    static fn real = next_fn<fn>("ioctl");
    return real(fd, request, arg);
}

__attribute__((visibility("default"))) void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (fake_v4l2_owns_fd(fd)) {
        return fake_v4l2_ops.mmap(addr, len, prot, flags, fd, off);
    }
    using fn = void *(*)(void *, size_t, int, int, int, off_t);
    static fn real = next_fn<fn>("mmap");
    return real(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    // Forwards to this shim's mmap, so both names pass the same descriptor check.
    return mmap(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) int munmap(void *addr, size_t len)
{
    // munmap has no descriptor, so ownership is decided by the mapped address the fake handed out.
    if (fake_v4l2_owns_addr(addr)) {
        return fake_v4l2_ops.munmap(addr, len);
    }
    using fn = int (*)(void *, size_t);
    static fn real = next_fn<fn>("munmap");
    return real(addr, len);
}

// glibc declares poll's array write-only (only revents is written), so GCC
// takes the caller's filled-in fd for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    // Only a one-entry poll on a fake descriptor goes to the fake; any larger set goes to the C
    // library, even if it holds a fake descriptor.
    if (nfds == 1 && fake_v4l2_owns_fd(fds[0].fd)) {
        return fake_v4l2_ops.poll(fds, nfds, timeout);
    }
    using fn = int (*)(struct pollfd *, nfds_t, int);
    static fn real = next_fn<fn>("poll");
    return real(fds, nfds, timeout);
}
#pragma GCC diagnostic pop

}
