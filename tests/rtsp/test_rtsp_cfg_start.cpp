// The server program itself refuses to start on a configuration file that
// is missing, empty or not XML, with its two messages and a failure exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

TEST(CfgStart, BadFilesFailTheStart)
{
    std::string exe = std::string(VR_BINARY_DIR) + "/rtsp/Vidrelay";
    if (access(exe.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "Vidrelay not built";
    }
    struct Case {
        const char *name;
        const char *content;  // null: no file at all
        const char *arg;      // the -c argument, or null for the default name
    };
    const Case cases[] = {
        {"missing default file", nullptr, nullptr},
        {"missing named file", nullptr, "missing.cfg"},
        {"empty file", "", "empty.cfg"},
        {"not XML", "rtsp_port = 554\n", "text.cfg"},
        {"broken XML", "<config><rtsp_port>554</config>\n", "broken.cfg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/vr_cfgstart_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string dir = tmpl;
        const char *file = c.arg != nullptr ? c.arg : "vidrelay.cfg";
        if (c.content != nullptr) {
            FILE *f = fopen((dir + "/" + file).c_str(), "wb");
            fputs(c.content, f);
            fclose(f);
        }
        // Leak reports would change the exit status; this test is about the
        // messages and that the start fails.
        std::string cmd = "cd '" + dir + "' && ASAN_OPTIONS=detect_leaks=0 timeout 30 '" + exe + "'" +
                          (c.arg != nullptr ? std::string(" -c ") + c.arg : std::string()) + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(WEXITSTATUS(status), 124) << "timed out: " << out;
        EXPECT_NE(out.find(std::string("Read config file ") + file + " failed!!!\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("rtsp server start failed, view the log file (vidrelay-1.log) for details.\r\n"),
                  std::string::npos)
            << out;
        std::string log = slurp(dir + "/vidrelay-1.log");
        EXPECT_NE(log.find(std::string("[ERROR] rtsp_start, read config file ") + file + " failed\r\n"),
                  std::string::npos)
            << log;
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
}

}  // namespace
