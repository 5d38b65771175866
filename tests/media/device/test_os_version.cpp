// Version gate for the capture library: os-release and kernel release.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <fstream>

#include "media_test_support.h"
#include "os_version.h"

namespace {

// Leaving the fourth argument out gives revision 0, so three-number expectations also pin the
// revision to zero.
os_version_info v(int a, int b, int c, int d = 0)
{
    return os_version_info{a, b, c, d};
}

// Compares all four fields, revision included, so it is stricter than os_version_compare, which
// the next test shows ignores revision.
bool same(const os_version_info &a, const os_version_info &b)
{
    return a.major == b.major && a.minor == b.minor && a.build == b.build && a.revision == b.revision;
}

TEST(OsVersion, Parse)
{
    const struct {
        const char *text;
        os_version_info expected;
    } cases[] = {
        {"6.1.0-18-amd64", v(6, 1, 0)}, {"22.04", v(22, 4, 0)}, {"12", v(12, 0, 0)},
        {"3.18.4.7", v(3, 18, 4, 7)},  {"", v(0, 0, 0)},       {"rolling", v(0, 0, 0)},
        {"5.15.90.1-microsoft-standard-WSL2", v(5, 15, 90, 1)},
    };
    for (const auto &c : cases) {
        // Pre-filled with 9s so that a field the parser leaves unwritten shows up: "12" and
        // "rolling" must both clear every field they do not set.
        os_version_info out = v(9, 9, 9, 9);
        os_version_parse(c.text, &out);
        EXPECT_TRUE(same(out, c.expected)) << c.text;
    }
}

TEST(OsVersion, CompareAndChoose)
{
    os_version_info a = v(10, 0, 19045, 3930);
    os_version_info b = v(10, 0, 19045);
    EXPECT_EQ(os_version_compare(&a, &b), 0);  // revision not compared
    os_version_info out;
    os_version_choose(&a, &b, &out);
    EXPECT_TRUE(same(out, a));  // equal: the distribution's record with its revision

    // The distribution's 10.0.22631 outranks the kernel's 6.2.9200 on major alone, so the
    // distribution record is chosen.
    os_version_info kernel = v(6, 2, 9200);
    os_version_info distro = v(10, 0, 22631);
    os_version_choose(&distro, &kernel, &out);
    EXPECT_TRUE(same(out, distro));

    // An all-zero distribution record loses to any real kernel version, here 10.0.17763.
    os_version_info none = v(0, 0, 0);
    os_version_info k2 = v(10, 0, 17763);
    os_version_choose(&none, &k2, &out);
    EXPECT_TRUE(same(out, k2));
}

TEST(OsVersion, GateThreshold)
{
    const struct {
        os_version_info ver;
        int open;
    } cases[] = {{v(3, 2, 0), 1}, {v(3, 1, 99), 0}, {v(2, 6, 32), 0}, {v(4, 0, 0), 1}, {v(12, 0, 0), 1},
                 {v(0, 0, 0), 0}};
    // The cases place the gate at 3.2.0: 3.1.99 stays shut while 3.2.0 opens it, and 0.0.0 is
    // shut.
    for (const auto &c : cases) {
        EXPECT_EQ(os_version_allows_capture_lib(&c.ver), c.open) << c.ver.major << "." << c.ver.minor;
    }
}

TEST(OsVersion, ReadsOsReleaseFile)
{
    media_test::TempDir dir;
    std::string path = dir.file("os-release");
    // The temporary stream truncates the file and closes at the end of the statement, so the whole
    // text is on disk before it is read; the quoted "12" parses to 12.0.0.
    std::ofstream(path) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                           "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n";
    os_version_info out = v(0, 0, 0);
    ASSERT_EQ(os_version_from_os_release(path.c_str(), &out), 1);
    EXPECT_TRUE(same(out, v(12, 0, 0)));

    std::ofstream(path) << "NAME=Alpine\nVERSION_ID=3.18.4\n";
    ASSERT_EQ(os_version_from_os_release(path.c_str(), &out), 1);
    EXPECT_TRUE(same(out, v(3, 18, 4)));

    // With no VERSION_ID line, or no file at all, the reader returns 0.
    std::ofstream(path) << "NAME=Arch\n";
    EXPECT_EQ(os_version_from_os_release(path.c_str(), &out), 0);
    EXPECT_EQ(os_version_from_os_release(dir.file("missing").c_str(), &out), 0);
}

// This machine: at least the running kernel, and the gate is open where the
// capture library runs.
TEST(OsVersion, ThisMachine)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    os_version_info kernel;
    // The running kernel's release, parsed the same way, is the floor that get_os_version must
    // reach.
    os_version_parse(u.release, &kernel);
    os_version_info got;
    get_os_version(&got);
    EXPECT_GE(os_version_compare(&got, &kernel), 0);
    os_version_info again;
    get_os_version(&again);
    EXPECT_TRUE(same(got, again));
    EXPECT_EQ(os_version_capture_lib_allowed(), 1);
    // A null output is passed to show the call returns without writing anything.
    get_os_version(nullptr);
}

}  // namespace
