#include "hp_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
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
                      std::string& err, int output_fd)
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
    // manager's terminal. Output goes where the manager's goes, unless the
    // caller keeps it.
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && output_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&s.actions, output_fd, 1);
    if (rc == 0 && output_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&s.actions, output_fd, 2);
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

namespace {

std::string read_small_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string canonical_or_same(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

// The socket inodes of every listening TCP socket on port, from one of
// /proc/net/tcp and /proc/net/tcp6.
void listening_inodes(const std::string& table, int port, std::set<std::string>& inodes)
{
    std::istringstream in(read_small_file(table));
    std::string line;
    std::getline(in, line);  // column heads
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
              inode))
            continue;
        size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos)
            continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            inodes.insert(inode);
    }
}

} // namespace

bool hp_process_start_time(pid_t pid, unsigned long long& start)
{
    std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: fields are counted
    // from the last closing parenthesis on.
    size_t p = stat.rfind(')');
    if (p == std::string::npos)
        return false;
    std::istringstream f(stat.substr(p + 1));
    std::string field;
    for (int i = 3; i <= 22 && f >> field; ++i) {
        if (i == 3 && (field == "Z" || field == "X"))
            return false;
        if (i == 22) {
            start = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

bool hp_process_matches(const HpProcessId& id, const std::string& program)
{
    unsigned long long start = 0;
    if (id.pid <= 0 || !hp_process_start_time(id.pid, start) || start != id.start)
        return false;
    const std::string proc = "/proc/" + std::to_string(id.pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    const std::string wanted = canonical_or_same(program);
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
    // A program replaced by a new install shows as deleted: still the same one.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    if (!ec && exe == wanted)
        return true;
    // A script: the kernel runs its interpreter with the script's path after it.
    std::string cmdline = read_small_file(proc + "/cmdline");
    size_t first = cmdline.find('\0');
    if (first == std::string::npos)
        return false;
    std::string arg1 = cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
    return !arg1.empty() && canonical_or_same(arg1) == wanted;
}

bool hp_process_end_foreign(pid_t pid, int wait_ms)
{
    if (pid <= 0)
        return false;
    if (::kill(pid, SIGKILL) != 0 && errno == ESRCH)
        return true;
    unsigned long long start = 0;
    for (int waited = 0; waited <= wait_ms; waited += 20) {
        // Reaped by its new parent, or at least a zombie: it runs no more.
        if (!hp_process_start_time(pid, start))
            return true;
        ::usleep(20000);
    }
    return false;
}

bool hp_process_listens(pid_t pid, const std::vector<int>& ports)
{
    std::set<std::string> owned;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
        std::error_code link_ec;
        std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (!link_ec && target.rfind("socket:[", 0) == 0)
            owned.insert(target.substr(8, target.size() - 9));
    }
    if (ec)
        return false;
    for (int port : ports) {
        std::set<std::string> inodes;
        listening_inodes("/proc/net/tcp", port, inodes);
        listening_inodes("/proc/net/tcp6", port, inodes);
        bool found = false;
        for (const std::string& inode : inodes)
            found = found || owned.count(inode) != 0;
        if (!found)
            return false;
    }
    return true;
}

std::string hp_boot_id()
{
    std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}
