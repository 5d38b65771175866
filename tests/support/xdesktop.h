// A private X display for one test process: Xvfb on a display number it picks
// itself (-displayfd), optionally with openbox as window manager. Stops both
// when destroyed. Header-only so every test folder can use it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "child_stop.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

class XDesktop {
public:
    XDesktop() = default;
    ~XDesktop() { stop(); }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // Starts Xvfb (and openbox when asked) and sets DISPLAY for this process.
    bool start(bool window_manager, int width = 1280, int height = 1024)
    {
        char tmpl[] = "/tmp/xdesktop-XXXXXX";
        if (!::mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        xvfb_ = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                       "-nolisten", "unix", "-noreset"}, {}, fds[0]);
        ::close(fds[1]);
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char c;
                ssize_t r = ::read(fds[0], &c, 1);
                if (r <= 0 || c == '\n')
                    break;
                number += c;
            }
        }
        ::close(fds[0]);
        if (number.empty() || xvfb_ <= 0)
            return false;
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        if (!window_manager)
            return true;
        std::filesystem::create_directories(dir_ + "/home");
        // openbox leaves X events that reach it during its start-up unread
        // until a later event wakes it, so a window mapped then could stay
        // unmanaged: the tests' windows come after the command it runs once
        // it is up.
        std::string ready = dir_ + "/openbox-ready";
        openbox_ = spawn({"openbox", "--sm-disable", "--startup", "touch " + ready},
                         {"HOME=" + dir_ + "/home", "XDG_CONFIG_HOME=" + dir_ + "/home/.config"}, -1);
        return openbox_ > 0 && wait_for([&ready] { return std::filesystem::exists(ready); }, 60000);
    }

    const std::string& display() const { return display_; }
    const std::string& dir() const { return dir_; }

    void stop()
    {
        for (pid_t* p : {&openbox_, &xvfb_})
            stop_child(*p);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    // Polls cond every 20 ms until it holds or timeout_ms passes.
    template <typename F>
    static bool wait_for(F cond, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }

    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                       int close_fd)
    {
        // The extra values replace inherited ones of the same name: getenv
        // would otherwise find the inherited one first.
        auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env_store;
        for (char** e = environ; *e; e++) {
            std::string entry = *e;
            bool overridden = false;
            for (const std::string& x : extra_env)
                overridden = overridden || name_of(x) == name_of(entry);
            if (!overridden)
                env_store.push_back(entry);
        }
        env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp, args;
        for (auto& e : env_store)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_store = argv;
        for (auto& a : argv_store)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (close_fd >= 0)
            posix_spawn_file_actions_addclose(&fa, close_fd);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

private:
    std::string dir_, display_;
    pid_t xvfb_ = -1, openbox_ = -1;
};

// Xlib's short macro names collide with GoogleTest and the C++ library.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
