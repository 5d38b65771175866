// Child processes of the manager: started in their folder, in a session of
// their own, with only the standard descriptors; every one of them reaped.
#include "hp_process.h"
#include "test_tmpdir.h"
#include "thread_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes the body under a /bin/sh shebang and sets the mode to owner read, write and execute only,
// so hp_process_start can exec the path directly.
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body)
{
    std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// A file that cannot be opened yields an empty string, so a poll on a /proc file that is not there
// yet simply keeps waiting.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True only when waitpid reports ECHILD, meaning nothing is left to collect; a running child gives
// 0 and an uncollected zombie gives its pid, and both give false.
bool reaped(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, StartsInItsFolderWithOnlyTheStandardDescriptors)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("work"));
    std::string prog = write_script(dir, "server", "pwd > started\nexec sleep 1000");
    // A descriptor the manager holds without close-on-exec must not reach the
    // child either.
    int leaky = ::open("/dev/null", O_RDONLY);
    // At least 3 shows that this descriptor lies beyond stdin, stdout and stderr, so the child's
    // fd listing can show whether it leaked.
    ASSERT_GE(leaky, 3);
    pid_t pid = 0;
    std::string err;
    ASSERT_TRUE(hp_process_start(prog, dir.file("work"), pid, err)) << err;
    ::close(leaky);
    // comm reads "sleep" only after the script's exec, by which time the pwd line has already
    // written 'started'.
    ASSERT_TRUE(probe::poll_until([&] { return slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
    // pwd prints the shell's working folder, so a match proves the start changed into work before
    // running the program.
    EXPECT_EQ(slurp(dir.file("work/started")), dir.file("work") + "\n");

    // The program loader opens and closes files of its own right after the
    // exec: look once sleep has gone to sleep.
    ASSERT_TRUE(probe::poll_until([&] {
        return slurp("/proc/" + std::to_string(pid) + "/wchan").find("nanosleep") != std::string::npos;
    }));
    // Entry names under /proc/<pid>/fd are the child's open descriptor numbers; sorting them makes
    // the comparison independent of directory order.
    auto fds = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> standard = {"0", "1", "2"};
    EXPECT_EQ(fds(), standard);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    // A session id equal to the pid means the child leads a session of its own.
    EXPECT_EQ(::getsid(pid), pid);

    bool ended = true;
    unsigned code = 0;
    // ended starts true, so the test passes only if the poll itself reports the sleeping child as
    // still running.
    ASSERT_TRUE(hp_process_poll(pid, ended, code, err)) << err;
    EXPECT_FALSE(ended);
    ASSERT_TRUE(hp_process_kill(pid, err)) << err;
    // The kill must also collect the child: afterwards waitpid finds no such child and /proc has
    // no entry for it.
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, ExitCodesAsReported)
{
    // A death by signal is expected as 128 plus the signal number, so kill -9 gives 137 and TERM
    // gives 143.
    struct Case {
        const char* body;
        unsigned code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string prog = write_script(dir, "server", c.body);
        pid_t pid = 0;
        std::string err;
        ASSERT_TRUE(hp_process_start(prog, dir.path(), pid, err)) << err;
        bool ended = false;
        // 9999 matches no case, so a poll that reports ended without setting the code fails the
        // comparison.
        unsigned code = 9999;
        // A failed poll counts as not ended yet and the loop keeps polling.
        ASSERT_TRUE(probe::poll_until([&] { return hp_process_poll(pid, ended, code, err) && ended; }))
            << c.body;
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_TRUE(reaped(pid)) << c.body;
    }
}

TEST(Process, KillAfterTheChildEndedByItself)
{
    TempDir dir;
    std::string prog = write_script(dir, "server", "exit 0");
    pid_t pid = 0;
    std::string err;
    ASSERT_TRUE(hp_process_start(prog, dir.path(), pid, err)) << err;
    // Ended but not yet polled: a zombie until the kill reaps it.
    ASSERT_TRUE(probe::poll_until([&] {
        // The command field in /proc stat is in parentheses and may itself hold ')' or spaces, so
        // the state letter is taken two bytes after the last ')'; 'Z' marks a zombie.
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t p = stat.rfind(')');
        return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
    }));
    EXPECT_TRUE(hp_process_kill(pid, err)) << err;
    EXPECT_TRUE(reaped(pid));
}

TEST(Process, StartFailures)
{
    TempDir dir;
    pid_t pid = 0;
    std::string err;
    // The error text must name the program path that could not be run.
    EXPECT_FALSE(hp_process_start(dir.file("missing"), dir.path(), pid, err));
    EXPECT_NE(err.find("missing"), std::string::npos) << err;

    std::string prog = write_script(dir, "server", "exit 0");
    err.clear();
    // A working folder that does not exist fails the start too.
    EXPECT_FALSE(hp_process_start(prog, dir.file("nowhere"), pid, err));
    EXPECT_FALSE(err.empty());
}

} // namespace
