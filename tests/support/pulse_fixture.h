// A private PulseAudio daemon for one test: its own socket, HOME and runtime
// folder and one null sink (the default output), whose monitor records what
// is played. The environment points the process's sound clients at it; the
// daemon is stopped when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pulse_audio.h"
#include "child_stop.h"
#include "test_tmpdir.h"

extern char **environ;

class PulseFixture {
public:
    static constexpr const char *kSink = "vr_out";

    ~PulseFixture() { stop(); }

    bool start(int rate = 48000)
    {
        chmod(dir_.path().c_str(), 0700);
        setenv("PULSE_SERVER", ("unix:" + dir_.file("native")).c_str(), 1);
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", dir_.file("pulse").c_str(), 1);
        std::vector<std::string> args = {
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
            "--system=no", "--log-target=file:" + dir_.file("daemon.log"), "-L",
            "module-native-protocol-unix socket=" + dir_.file("native") + " auth-anonymous=1", "-L",
            std::string("module-null-sink sink_name=") + kSink + " rate=" + std::to_string(rate)};
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        // Ready when the sink is listed; the daemon may take a while on a
        // loaded machine.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<pulse_endpoint> capture, render;
            if (pulse_list_endpoints(&capture, &render)) {
                for (auto &e : render) {
                    if (e.source == monitor()) {
                        return true;
                    }
                }
            }
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void stop() { stop_child(pid_); }

    // Ends the daemon at once, as a crash would; start() runs it again on the
    // same socket.
    void crash() { end(SIGKILL); }

    static std::string monitor() { return std::string(kSink) + ".monitor"; }
    pid_t pid() const { return pid_; }
    std::string log_path() const { return dir_.file("daemon.log"); }

private:
    void end(int sig)
    {
        if (pid_ > 0) {
            kill(pid_, sig);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    TempDir dir_;
    pid_t pid_ = -1;
};
