#include "single_instance.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string single_instance_lock_path()
{
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt && *rt)
        return std::string(rt) + "/Kestrava_SingleInstance.lock";
    return "/tmp/Kestrava_SingleInstance-" + std::to_string(::getuid()) + ".lock";
}

bool single_instance_other_running()
{
    std::string path = single_instance_lock_path();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return false;
}

namespace {

int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

std::string window_title(Display* dpy, Window w)
{
    Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success && data) {
        if (type == utf8 && format == 8)
            title.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    if (!title.empty())
        return title;
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

Window find_titled(Display* dpy, Window w, const std::string& title, int depth)
{
    if (window_title(dpy, w) == title)
        return w;
    if (depth == 0)
        return None;
    Window root_ret = None, parent = None, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root_ret, &parent, &kids, &n))
        return None;
    Window found = None;
    // Top of the stacking order first.
    for (unsigned int i = n; i-- > 0 && found == None;)
        found = find_titled(dpy, kids[i], title, depth - 1);
    if (kids)
        XFree(kids);
    return found;
}

} // namespace

bool single_instance_ask_show(const std::string& title, int wait_ms)
{
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    auto old = XSetErrorHandler(ignore_x_error);
    Window root = DefaultRootWindow(dpy);
    // Top-level windows sit directly under the root or inside a window
    // manager's frame, so three levels are enough. A manager that has just
    // taken the lock may not have made its window yet.
    Window w = None;
    for (int waited = 0;; waited += 100) {
        Window root_ret = None, parent = None, *kids = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, root, &root_ret, &parent, &kids, &n)) {
            for (unsigned int i = n; i-- > 0 && w == None;)
                w = find_titled(dpy, kids[i], title, 2);
            if (kids)
                XFree(kids);
        }
        if (w != None || waited >= wait_ms)
            break;
        ::usleep(100 * 1000);
    }
    if (w != None) {
        // With no event mask the message goes to the client that made the
        // window: the running manager, which shows the window itself.
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, SINGLE_INSTANCE_SHOW_MESSAGE, False);
        ev.xclient.format = 32;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        XSync(dpy, False);
    }
    XSetErrorHandler(old);
    XCloseDisplay(dpy);
    return w != None;
}
