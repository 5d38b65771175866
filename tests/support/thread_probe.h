// Waiting helpers for tests of blocking code: poll for a state with a
// generous deadline instead of sleeping a fixed time.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace probe {

inline pid_t current_tid()
{
    return (pid_t)syscall(SYS_gettid);
}

// Polls pred until it holds or the deadline passes; returns its last value.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True while the thread sleeps in a futex wait, which is where a thread
// blocked on a mutex or condition variable rests.
inline bool sleeping_in_futex(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", (int)tid);
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') {
        return false;
    }
    snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
    std::ifstream sc(path);
    long nr = -1;
    sc >> nr;
    return nr == SYS_futex;
}

// Waits until the thread is blocked in a futex wait.
inline bool wait_blocked(pid_t tid)
{
    return poll_until([tid] { return sleeping_in_futex(tid); });
}

// Runs a call that is expected to block on a new thread. blocked() waits
// until the thread rests in a futex wait; finished() tells whether the call
// has returned; join() waits for it.
class BlockingCall {
public:
    explicit BlockingCall(std::function<void()> call)
        : thread_([this, call] {
              tid_ = current_tid();
              call();
              finished_ = true;
          })
    {
    }
    ~BlockingCall() { join(); }
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;

    bool blocked()
    {
        return poll_until([this] { return tid_ != 0; }) && wait_blocked(tid_);
    }
    bool finished() const { return finished_; }
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace probe
