#include "sys_log.h"
#include "test_tmpdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    return std::filesystem::exists(path);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_set_level(VLOG_ERROR);
        log_set_size_limit(1024);
        log_set_rotate_count(3);
        log_set_numbered(1);
    }
    void TearDown() override { log_close(); }
    TempDir dir;
};

TEST_F(LogTest, NamesFollowTheRotatingNumber)
{
    struct Case {
        const char *given;
        const char *expected;
    };
    // Each init opens the next number of the series; the index is process-wide.
    const Case cases[] = {
        {"server", "server-%d.log"},
        {"server.", "server-%d.log"},
        {"a.b.log", "a.b-%d.log"},
        {"vidrelay.log", "vidrelay-%d.log"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, log_init(dir.file(c.given).c_str()));
        std::string current = log_current_file();
        std::regex re(std::regex_replace(dir.file(c.expected), std::regex("%d"), "[123]"));
        EXPECT_TRUE(std::regex_match(current, re)) << c.given << " -> " << current;
        EXPECT_TRUE(exists(current));
    }
}

TEST_F(LogTest, LinesCarryThePrefixAndRespectTheLevel)
{
    ASSERT_EQ(0, log_init(dir.file("lv.log").c_str()));
    std::string file = log_current_file();
    log_set_level(VLOG_INFO);
    EXPECT_EQ(0, log_print(VLOG_DEBUG, "dropped\r\n"));
    EXPECT_EQ(0, log_print(6, "bad level\r\n"));
    EXPECT_EQ(0, log_print(-1, "bad level\r\n"));
    EXPECT_EQ(11, log_print(VLOG_WARN, "%s, hi %d\r\n", "fn", 42));
    EXPECT_GT(log_print(VLOG_FATAL, "last\r\n"), 0);
    log_close();

    std::string text = read_file(file);
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : \[(WARN|FATAL)\] .*\r\n)");
    std::istringstream lines(text);
    std::string l;
    int n = 0;
    while (std::getline(lines, l)) {
        EXPECT_TRUE(std::regex_match(l + "\n", line)) << l;
        n++;
    }
    EXPECT_EQ(2, n);
    EXPECT_NE(std::string::npos, text.find("[WARN] fn, hi 42\r\n"));
    EXPECT_EQ(std::string::npos, text.find("dropped"));

    EXPECT_EQ(0, log_print(VLOG_FATAL, "after close\r\n"));
    log_close();  // a second close does nothing
}

TEST_F(LogTest, RotatesThroughThreeFilesAtTheLimit)
{
    log_set_size_limit(1);  // 1 KiB
    const std::string base = dir.file("rot.log");
    ASSERT_EQ(0, log_init(base.c_str()));
    log_set_level(VLOG_TRACE);
    std::string first = log_current_file();

    // Each entry is about 100 bytes; 1024 bytes need 11 entries to cross.
    std::string payload(70, 'x');
    std::vector<std::string> opened{first};
    for (int i = 0; i < 200; i++) {
        log_print(VLOG_INFO, "%03d %s\r\n", i, payload.c_str());
        std::string cur = log_current_file();
        if (cur != opened.back()) {
            opened.push_back(cur);
        }
    }
    log_close();

    // Every change moves to the next number, wrapping after three.
    ASSERT_GE(opened.size(), 5u);
    for (size_t i = 1; i < opened.size(); i++) {
        int prev = opened[i - 1][opened[i - 1].size() - 5] - '0';
        int cur = opened[i][opened[i].size() - 5] - '0';
        EXPECT_EQ(prev % 3 + 1, cur) << opened[i - 1] << " -> " << opened[i];
    }
    int files = 0;
    for (auto &entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        files++;
    }
    EXPECT_EQ(3, files);

    // The entry that crosses the limit stays whole in the old file; no file
    // is larger than the limit plus one entry.
    for (auto &entry : std::filesystem::directory_iterator(dir.path())) {
        std::string text = read_file(entry.path());
        if (text.empty()) {
            continue;  // the file opened by the last change
        }
        EXPECT_LT(text.size(), 1024u + 200u);
        EXPECT_EQ("\r\n", text.substr(text.size() - 2));
    }
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines)
{
    ASSERT_EQ(0, log_init(dir.file("mt.log").c_str()));
    log_set_level(VLOG_TRACE);
    std::string file = log_current_file();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) {
                log_print(VLOG_INFO, "thread %d line %d %s\r\n", t, i, "abcdefghijklmnopqrstuvwxyz");
            }
        });
    }
    // A multi-part entry through the held lock stays together too.
    log_lock_start("multi ");
    log_lock_print("part ");
    log_lock_end("entry\r\n");
    for (auto &th : threads) {
        th.join();
    }
    log_close();

    std::istringstream lines(read_file(file));
    std::regex line(R"(\[[^\]]+\] : \[INFO\] thread \d line \d+ abcdefghijklmnopqrstuvwxyz\r|multi part entry\r)");
    std::string l;
    int n = 0;
    while (std::getline(lines, l)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        n++;
    }
    EXPECT_EQ(8 * 200 + 1, n);
}

// Another process logging in the same folder opens the same file: whatever
// it does to the file (empty it, as an older build did, or append), our lines
// land at its end whole, with no hole of zero bytes before them.
TEST_F(LogTest, AnotherWriterOfTheFileLeavesNoHole)
{
    ASSERT_EQ(0, log_init(dir.file("shared.log").c_str()));
    log_set_level(VLOG_TRACE);
    std::string file = log_current_file();
    for (int i = 0; i < 20; i++) {
        log_print(VLOG_INFO, "before %02d %s\r\n", i, std::string(60, 'b').c_str());
    }
    const char *modes[] = {"w", "a"};
    for (const char *mode : modes) {
        FILE *other = fopen(file.c_str(), mode);
        ASSERT_NE(other, nullptr);
        fprintf(other, "other writer (%s)\r\n", mode);
        fclose(other);
        log_print(VLOG_INFO, "after %s\r\n", mode);
    }
    log_close();

    std::string text = read_file(file);
    EXPECT_EQ(std::string::npos, text.find('\0'));
    EXPECT_EQ(0u, text.find("other writer (w)\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("] : [INFO] after w\r\nother writer (a)\r\n["));
    EXPECT_EQ("] : [INFO] after a\r\n", text.substr(text.size() - 20));
}

// A file kept from an earlier run is appended to, and what it holds counts
// towards the limit; the file a rotation moves to is emptied first.
TEST_F(LogTest, InitKeepsTheFileAndRotationEmptiesTheNext)
{
    log_set_numbered(0);
    log_set_size_limit(1);
    const std::string file = dir.file("kept.log");
    const std::string earlier(900, 'e');
    {
        std::ofstream out(file, std::ios::binary);
        out << earlier;
    }
    ASSERT_EQ(0, log_init(file.c_str()));
    log_set_level(VLOG_TRACE);
    ASSERT_EQ(file, log_current_file());
    // 900 kept bytes and two entries of about 100 cross 1 KiB: the second
    // entry closes the file, and the unnumbered name is opened again, empty.
    log_print(VLOG_INFO, "first %s\r\n", std::string(70, 'f').c_str());
    std::string text = read_file(file);
    EXPECT_EQ(0u, text.find(earlier));
    EXPECT_NE(std::string::npos, text.find("first"));
    log_print(VLOG_INFO, "second %s\r\n", std::string(70, 's').c_str());
    EXPECT_EQ("", read_file(file));
    log_print(VLOG_INFO, "third\r\n");
    log_close();
    text = read_file(file);
    EXPECT_EQ(std::string::npos, text.find("eee"));
    EXPECT_NE(std::string::npos, text.find("third"));
}

TEST_F(LogTest, UnopenableFileFailsAndWritesNothing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, log_init(dir.file("missing/sub/x.log").c_str()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("log init fopen["));
    EXPECT_EQ(0, log_print(VLOG_FATAL, "nothing\r\n"));
}

uint32_t g_fake_ms = 0;
uint32_t fake_clock()
{
    return g_fake_ms;
}

TEST_F(LogTest, RepeatedLinesAreWrittenOnceThenCountedEachMinute)
{
    log_set_clock(fake_clock);
    g_fake_ms = 0xFFFFF000u;  // the clock wraps during the test
    std::string file = dir.file("limit.log");
    log_set_numbered(0);
    ASSERT_EQ(0, log_init(file.c_str()));
    log_set_level(VLOG_INFO);
    LOG_LIMIT limit = LOG_LIMIT_INIT("fn, refused");
    struct Step {
        uint32_t after_ms;  // since the previous step
        int lines;          // how many refusals
        bool flush;         // the owner's loop round instead
        const char *expect; // the text the log gains, "" none
    };
    const Step steps[] = {
        {0, 1, false, "[ERROR] fn, refused cfd(7)!!!\r\n"},
        {10, 1233, false, ""},
        {59000, 1, false, ""},
        {989, 0, true, ""},
        {1, 0, true, "[ERROR] fn, refused ... and 1,234 more in the last 60 s\r\n"},
        // The storm goes on: counted from the summary on.
        {5000, 2, false, ""},
        {55000, 0, true, "[ERROR] fn, refused ... and 2 more in the last 60 s\r\n"},
        // A minute with none left out ends the hold.
        {60000, 0, true, ""},
        {1000, 1, false, "[ERROR] fn, refused cfd(7)!!!\r\n"},
    };
    size_t seen = 0;
    for (const Step &st : steps) {
        g_fake_ms += st.after_ms;
        if (st.flush) {
            log_limit_flush(&limit);
        }
        for (int i = 0; i < st.lines; i++) {
            log_limited(&limit, VLOG_ERROR, "%s, refused cfd(%d)!!!\r\n", "fn", 7);
        }
        std::string text = read_file(file);
        std::string gained = text.substr(seen);
        seen = text.size();
        SCOPED_TRACE(st.expect);
        if (st.expect[0] == '\0') {
            EXPECT_EQ("", gained);
        } else {
            EXPECT_NE(std::string::npos, gained.find(st.expect)) << gained;
            EXPECT_EQ(1, std::count(gained.begin(), gained.end(), '\n')) << gained;
        }
    }
    // Below the level nothing is written or counted.
    LOG_LIMIT quiet = LOG_LIMIT_INIT("quiet");
    EXPECT_EQ(0, log_limited(&quiet, VLOG_DEBUG, "x\r\n"));
    g_fake_ms += 60000;
    log_limit_flush(&quiet);
    EXPECT_EQ(seen, read_file(file).size());
    log_set_clock(nullptr);
}

TEST(LogCount, ThousandsAreSeparated)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {123456, "123,456"}, {4294967295u, "4,294,967,295"}};
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(c.second, log_count_text(c.first, out, sizeof(out)));
    }
}

}  // namespace
