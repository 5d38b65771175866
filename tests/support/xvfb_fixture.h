// A private Xvfb for one test: the server picks a free display number itself
// (-displayfd), DISPLAY is set for the test, and the server is stopped when
// the object goes. Extra server arguments (for example "-extension MIT-SHM")
// shape the display. Also paints and moves the pointer through Xlib and XTest.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_stop.h"

extern char **environ;

class XvfbFixture {
public:
    ~XvfbFixture() { stop(); }

    bool start(int width, int height, const std::vector<std::string> &extra = {})
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten", "tcp"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1 /* O_WRONLY */, 0);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char c;
                if (read(fds[0], &c, 1) != 1 || c == '\n') {
                    break;
                }
                number += c;
            }
        }
        close(fds[0]);
        if (number.empty()) {
            return false;
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        dpy_ = XOpenDisplay(display_.c_str());
        return dpy_ != nullptr;
    }

    void stop()
    {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
            dpy_ = nullptr;
        }
        stop_child(pid_);
    }

    Display *dpy() const { return dpy_; }
    const std::string &display() const { return display_; }

    // Fills a rectangle of the root window with an 0xRRGGBB colour.
    void fill(int x, int y, int w, int h, unsigned long rgb)
    {
        GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
        XSetForeground(dpy_, gc, rgb);
        XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, x, y, w, h);
        XFreeGC(dpy_, gc);
        XSync(dpy_, 0);
    }

    // Four quarters: red top left, green top right, blue bottom left, white
    // bottom right, so that a flipped or mirrored picture shows.
    void paint_quarters(int w, int h)
    {
        fill(0, 0, w / 2, h / 2, 0xff0000);
        fill(w / 2, 0, w - w / 2, h / 2, 0x00ff00);
        fill(0, h / 2, w / 2, h - h / 2, 0x0000ff);
        fill(w / 2, h / 2, w - w / 2, h - h / 2, 0xffffff);
    }

    void move_pointer(int x, int y)
    {
        XTestFakeMotionEvent(dpy_, 0, x, y, 0);
        XSync(dpy_, 0);
    }

private:
    pid_t pid_ = -1;
    Display *dpy_ = nullptr;
    std::string display_;
};

// Xlib's short macro names collide with GoogleTest and the C++ library.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
