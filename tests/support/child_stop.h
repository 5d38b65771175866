// Ends a child process a fixture started: SIGTERM, then SIGKILL when it is
// still there after grace_ms (a daemon stuck on a loaded machine), so that no
// fixture waits without limit. Header-only so every test folder can use it.
#pragma once

#include <chrono>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

inline void stop_child(pid_t& pid, int grace_ms = 5000)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}
