#include "hp_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup()
    {
        if (actions_ok)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ok)
            posix_spawnattr_destroy(&attr);
    }
};

unsigned exit_code_of(int status)
{
    if (WIFEXITED(status))
        return static_cast<unsigned>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128u + static_cast<unsigned>(WTERMSIG(status));
    return 0;
}

} // namespace

bool hp_process_start(const std::string& program, const std::string& work_dir, pid_t& pid,
                      std::string& err)
{
    SpawnSetup s;
    int rc = posix_spawn_file_actions_init(&s.actions);
    if (rc != 0) {
        err = std::strerror(rc);
        return false;
    }
    s.actions_ok = true;
    rc = posix_spawnattr_init(&s.attr);
    if (rc != 0) {
        err = std::strerror(rc);
        return false;
    }
    s.attr_ok = true;

    // The servers read no input: stdin from /dev/null keeps them off the
    // manager's terminal. Output goes where the manager's goes.
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addchdir_np(&s.actions, work_dir.c_str());
    // The lock file, the X connection and anything else the manager holds
    // stay with the manager, whatever their close-on-exec flag says.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (rc != 0) {
        err = std::strerror(rc);
        return false;
    }

    // A session of its own: no controlling terminal, so a Ctrl+C meant for
    // the manager's terminal never reaches the servers. Signals start at
    // their defaults and unblocked, whatever the manager changed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) {
        err = std::strerror(rc);
        return false;
    }

    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t child = 0;
    rc = posix_spawn(&child, program.c_str(), &s.actions, &s.attr, argv, environ);
    if (rc != 0) {
        err = program + ": " + std::strerror(rc);
        return false;
    }
    pid = child;
    return true;
}

bool hp_process_poll(pid_t pid, bool& ended, unsigned& exit_code, std::string& err)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        err = std::strerror(errno);
        return false;
    }
    ended = r == pid;
    if (ended)
        exit_code = exit_code_of(status);
    return true;
}

bool hp_process_kill(pid_t pid, std::string& err)
{
    if (pid <= 0) {
        err = "no process";
        return false;
    }
    // A child that ended already is a zombie until reaped: the signal still
    // reaches its pid, and the wait below collects it.
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        err = std::strerror(errno);
        return false;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // ECHILD: already reaped elsewhere, nothing left of it.
    if (r < 0 && errno != ECHILD) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}
