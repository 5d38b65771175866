// Two managers on one desktop: the second one raises the first and ends.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "xdesktop.h"
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <string>

namespace {

struct Found {
    Window w = 0;
    bool viewable = false;
    int stack_index = -1;  // among the root's children, bottom first
};

// The top-level window titled title, looked up under the root window.
Found find_window(Display* d, const std::string& title)
{
    Found f;
    Window r, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &kids, &n))
        return f;
    for (unsigned int i = 0; i < n && !f.w; i++) {
        // Either the window itself or its client inside a window manager frame.
        std::vector<Window> candidates = {kids[i]};
        Window r2, p2, *inner = nullptr;
        unsigned int m = 0;
        if (XQueryTree(d, kids[i], &r2, &p2, &inner, &m)) {
            candidates.insert(candidates.end(), inner, inner + m);
            if (inner)
                XFree(inner);
        }
        for (Window c : candidates) {
            char* name = nullptr;
            if (XFetchName(d, c, &name) && name) {
                if (title == name) {
                    XWindowAttributes a;
                    f.w = c;
                    f.viewable = XGetWindowAttributes(d, c, &a) && a.map_state == IsViewable;
                    f.stack_index = static_cast<int>(i);
                }
                XFree(name);
            }
            if (f.w)
                break;
        }
    }
    if (kids)
        XFree(kids);
    return f;
}

bool wait_exit(pid_t pid, int& status, int timeout_ms)
{
    return XDesktop::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(desk.start(true));
        dir = desk.dir();
        launcher = std::string(VR_BINARY_DIR) + "/launcher/launcher";
        ASSERT_TRUE(std::filesystem::exists(launcher));
        env = {"APPDATA=" + dir + "/appdata", "XDG_CONFIG_HOME=" + dir + "/xdg",
               "XDG_RUNTIME_DIR=" + dir, "DISPLAY=" + desk.display(),
               // Tk keeps fontconfig caches to the end; they are no leak of ours.
               "ASAN_OPTIONS=detect_leaks=0"};
        dpy = XOpenDisplay(desk.display().c_str());
        ASSERT_NE(dpy, nullptr);
        // The window manager makes and destroys frames while the tree is
        // walked: a window gone in between is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    void TearDown() override
    {
        if (first > 0) {
            ::kill(first, SIGKILL);
            int st;
            ::waitpid(first, &st, 0);
        }
        if (dpy)
            XCloseDisplay(dpy);
    }

    // Whether the window manager has taken the window on (its WM_STATE is
    // set once it has framed and placed it).
    bool managed(Window w)
    {
        Atom wm_state = XInternAtom(dpy, "WM_STATE", 0);
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        bool ok = XGetWindowProperty(dpy, w, wm_state, 0, 2, 0, wm_state, &type, &format, &n, &after,
                                     &data) == Success && n >= 1 && format == 32 &&
                  reinterpret_cast<long*>(data)[0] == NormalState;
        if (data)
            XFree(data);
        return ok;
    }

    // Starts the first manager and waits until its window is shown.
    void start_first(Found& f)
    {
        first = XDesktop::spawn({launcher}, env, -1);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(XDesktop::wait_for([&] { return (f = find_window(dpy, "Kestrava 2.0")).viewable; }, 60000));
    }

    XDesktop desk;
    std::string dir, launcher;
    std::vector<std::string> env;
    Display* dpy = nullptr;
    pid_t first = -1;
};

} // namespace

TEST_F(LauncherTest, SecondLauncherRaisesFirstAndExitsZero)
{
    Found f;
    ASSERT_NO_FATAL_FAILURE(start_first(f));

    // Hide it, and cover the screen with another application's window on top.
    Window cover = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1280, 1024, 0, 0, 0);
    XStoreName(dpy, cover, "cover");
    XMapRaised(dpy, cover);
    ASSERT_TRUE(XDesktop::wait_for([&] { return find_window(dpy, "cover").viewable; }, 20000));
    XUnmapWindow(dpy, f.w);
    XSync(dpy, 0);
    ASSERT_TRUE(XDesktop::wait_for([&] { return !find_window(dpy, "Kestrava 2.0").viewable; }, 20000));

    pid_t second = XDesktop::spawn({launcher}, env, -1);
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(second, status, 60000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(XDesktop::wait_for([&] {
        Found g = find_window(dpy, "Kestrava 2.0");
        return g.viewable && g.stack_index > find_window(dpy, "cover").stack_index;
    }, 20000));
    // The first manager is still the one running.
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0);
}

TEST_F(LauncherTest, SecondLauncherWarnsWhenNoWindowIsFound)
{
    // Hold the lock as a manager without a window would.
    std::filesystem::create_directories(dir);
    int fd = ::open((dir + "/Kestrava_SingleInstance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    pid_t second = XDesktop::spawn({launcher}, env, -1);
    ASSERT_GT(second, 0);
    Found box;
    ASSERT_TRUE(XDesktop::wait_for([&] { return (box = find_window(dpy, "Kestrava 2.0")).viewable; }, 60000));
    std::string cmd = "DISPLAY=" + desk.display() + " timeout 10 xdotool windowactivate --sync " +
                      std::to_string(box.w) + " key Return >/dev/null 2>&1";
    int status = 0;
    EXPECT_TRUE(XDesktop::wait_for([&] {
        std::system(cmd.c_str());
        return wait_exit(second, status, 2000);
    }, 60000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing of a second manager was created.
    EXPECT_FALSE(std::filesystem::exists(dir + "/appdata/Kestrava"));
    ::close(fd);
}

TEST_F(LauncherTest, WithoutTrayHostCloseMinimisesAndSecondStartShowsWindow)
{
    // No tray host runs on this desktop: the close button minimises the
    // window to the task bar instead of hiding it for good, and a second
    // start brings it back as well.
    Found f;
    ASSERT_NO_FATAL_FAILURE(start_first(f));

    // A click on the title bar's close button hides the window to the tray.
    // Viewable is not yet ready: the window manager may still be placing it,
    // and a loaded machine may lose the first click, so the button is looked
    // up afresh and clicked again until the window goes.
    auto click_close = [&] {
        Found g = find_window(dpy, "Kestrava 2.0");
        XWindowAttributes a{};
        if (!g.viewable || !managed(g.w) || !XGetWindowAttributes(dpy, g.w, &a))
            return;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, g.w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        // The X server takes the fake motion before the press; no --sync,
        // which would wait for ever once the pointer is there already.
        std::string click = "DISPLAY=" + desk.display() + " timeout 10 xdotool mousemove " +
                            std::to_string(x + a.width - 18) + " " + std::to_string(y + 21) +
                            " click 1 >/dev/null 2>&1";
        std::system(click.c_str());
    };
    ASSERT_TRUE(XDesktop::wait_for([&] {
        click_close();
        return XDesktop::wait_for([&] { return !find_window(dpy, "Kestrava 2.0").viewable; }, 5000);
    }, 60000)) << "the close button did not hide the window";
    std::string iconic = "DISPLAY=" + desk.display() + " xprop -id " +
                         std::to_string(find_window(dpy, "Kestrava 2.0").w) +
                         " WM_STATE | grep -q 'window state: Iconic'";
    EXPECT_EQ(std::system(iconic.c_str()), 0) << "not minimised to the task bar";
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "hiding ended the manager";

    pid_t second = XDesktop::spawn({launcher}, env, -1);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(wait_exit(second, status, 60000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(XDesktop::wait_for([&] { return find_window(dpy, "Kestrava 2.0").viewable; }, 20000))
        << "the hidden window was not shown again";
    // Still the first manager that shows it.
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0);
    std::string info = "DISPLAY=" + desk.display() + " xwininfo -id " +
                       std::to_string(find_window(dpy, "Kestrava 2.0").w) +
                       " | grep -q 'Map State: IsViewable'";
    EXPECT_EQ(std::system(info.c_str()), 0);
}
