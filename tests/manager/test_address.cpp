// Address detection: the private rule, the choice among adapters, the sysfs
// filter for physical adapters that are up, and the fallback pieces.
#include "hp_address.h"
#include "hubpanel.h"
#include "test_tmpdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

std::vector<std::string> keywords()
{
    return {HubPanel::_VIRTUAL_KEYWORDS.begin(), HubPanel::_VIRTUAL_KEYWORDS.end()};
}

struct LogLine {
    std::string message, level;
    bool operator==(const LogLine&) const = default;
};

TEST(AddressPrivate, ByTextPrefix)
{
    struct Case {
        const char* ip;
        bool priv;
    } cases[] = {
        {"10.1.2.3", true},      {"172.16.0.1", true},   {"172.31.255.255", true},
        {"192.168.0.10", true},  {"172.15.0.1", false},  {"172.32.0.1", false},
        {"192.169.0.1", false},  {"100.64.0.1", false},  {"11.10.0.1", false},
        {"169.254.1.1", false},  {"172.160.0.1", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hp_address_is_private(c.ip), c.priv) << c.ip;
}

// Each case gives the adapters in order, the expected pick and the exact log lines. A private
// address wins over a public one that comes earlier; with none private, the first public one is
// taken. A keyword in the name or description, in any letter case, skips the adapter with an info
// line. Link-local and loopback addresses drop out without a line.
TEST(AddressChoose, AdapterTable)
{
    struct Case {
        const char* what;
        std::vector<HpAdapterAddress> adapters;
        std::optional<std::string> result;
        std::vector<LogLine> log;
    } cases[] = {
        {"public first, private second: the private one",
         {{"203.0.113.5", "eth0", "e1000e"}, {"192.168.1.20", "eth1", "igb"}},
         "192.168.1.20",
         {{"Физический адаптер: eth1 — 192.168.1.20", "info"}}},
        {"only public: the first printed",
         {{"203.0.113.5", "eth0", "e1000e"}, {"198.51.100.7", "eth1", "igb"}},
         "203.0.113.5",
         {{"Физический адаптер: eth0 — 203.0.113.5", "info"}}},
        {"Hyper-V description skipped with a line",
         {{"172.20.0.1", "vEthernet", "Hyper-V Virtual Ethernet Adapter"},
          {"10.0.0.8", "eth0", "virtio_net"}},
         "10.0.0.8",
         {{"Пропуск виртуального: vEthernet (172.20.0.1)", "info"},
          {"Физический адаптер: eth0 — 10.0.0.8", "info"}}},
        {"a name holding vpn is skipped",
         {{"10.8.0.2", "myvpn0", "tun"}, {"192.0.2.2", "eth0", "virtio_net"}},
         "192.0.2.2",
         {{"Пропуск виртуального: myvpn0 (10.8.0.2)", "info"},
          {"Физический адаптер: eth0 — 192.0.2.2", "info"}}},
        {"keywords match in any letter case",
         {{"10.0.0.3", "Docker0", ""}},
         std::nullopt,
         {{"Пропуск виртуального: Docker0 (10.0.0.3)", "info"}}},
        {"link-local and loopback skipped without a word",
         {{"169.254.10.20", "eth0", "e1000e"}, {"127.0.0.1", "lo", ""}},
         std::nullopt,
         {}},
        {"white space around the pieces is stripped",
         {{" 192.168.5.5 ", " eth0 ", " igb "}},
         "192.168.5.5",
         {{"Физический адаптер: eth0 — 192.168.5.5", "info"}}},
        {"no adapter", {}, std::nullopt, {}},
    };
    // A fresh log vector is used for each case, so a case's expected lines are compared alone and
    // in order.
    for (const Case& c : cases) {
        std::vector<LogLine> log;
        // The logger lambda only appends message and level, so EXPECT_EQ on the vector checks both
        // the wording and the order of the calls.
        auto got = hp_address_choose(c.adapters, keywords(),
                                     [&](const std::string& m, const std::string& l) {
                                         log.push_back({m, l});
                                     });
        EXPECT_EQ(got, c.result) << c.what;
        EXPECT_EQ(log, c.log) << c.what;
    }
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// function under test reads it. A failed open is ignored.
void put(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The loopback interface always has 127.0.0.1; a fake sysfs folder decides
// whether it counts as a physical adapter that is up.
TEST(AddressPhysical, SysfsDecidesDeviceAndOperstate)
{
    // Only a device folder together with an operstate of "up" lists the adapter. "unknown" counts
    // the same as "down".
    struct Case {
        const char* what;
        bool device;
        const char* operstate;
        bool listed;
    } cases[] = {
        {"device and up", true, "up\n", true},
        {"device but down", true, "down\n", false},
        {"device, state unknown", true, "unknown\n", false},
        {"no device behind it", false, "up\n", false},
    };
    for (const Case& c : cases) {
        // A new TempDir for each case keeps an earlier case's device folder from leaking into the
        // next one.
        TempDir sys;
        std::filesystem::create_directories(sys.file("lo"));
        if (c.device)
            std::filesystem::create_directories(sys.file("lo/device"));
        put(sys.file("lo/operstate"), c.operstate);
        std::vector<HpAdapterAddress> out;
        std::string err;
        ASSERT_TRUE(hp_address_physical_adapters(out, err, sys.path())) << err;
        bool found = false;
        for (const HpAdapterAddress& a : out)
            if (a.name == "lo" && a.address == "127.0.0.1")
                found = true;
        EXPECT_EQ(found, c.listed) << c.what;
    }
}

// The description is the name of the folder that the device's driver symlink points to.
TEST(AddressPhysical, DriverNameIsTheDescription)
{
    TempDir sys;
    std::filesystem::create_directories(sys.file("lo/device"));
    std::filesystem::create_directories(sys.file("drivers/virtio_net"));
    std::filesystem::create_directory_symlink(sys.file("drivers/virtio_net"),
                                              sys.file("lo/device/driver"));
    put(sys.file("lo/operstate"), "up\n");
    std::vector<HpAdapterAddress> out;
    std::string err;
    ASSERT_TRUE(hp_address_physical_adapters(out, err, sys.path())) << err;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].description, "virtio_net");
}

// The machine's own adapters: whatever they are, each one listed has a device
// and is up, and the choice among them is one of their addresses.
TEST(AddressPhysical, RealRun)
{
    // The check runs against the live sysfs. Each listed adapter must have a device folder, and
    // loopback must never be listed.
    std::vector<HpAdapterAddress> out;
    std::string err;
    ASSERT_TRUE(hp_address_physical_adapters(out, err)) << err;
    for (const HpAdapterAddress& a : out) {
        struct stat st {};
        EXPECT_EQ(::stat(("/sys/class/net/" + a.name + "/device").c_str(), &st), 0) << a.name;
        EXPECT_NE(a.name, "lo");
    }
    // An empty callable is passed as the logger. When a pick exists, it must be one of the listed
    // addresses.
    auto pick = hp_address_choose(out, keywords(), {});
    if (pick) {
        bool among = false;
        for (const HpAdapterAddress& a : out)
            among = among || a.address == *pick;
        EXPECT_TRUE(among);
    }
}

TEST(AddressFallback, ProbeOnLoopback)
{
    std::string local, err;
    ASSERT_TRUE(hp_address_probe_local("127.0.0.1", 80, local, err)) << err;
    EXPECT_EQ(local, "127.0.0.1");
    EXPECT_FALSE(hp_address_probe_local("not-an-address", 80, local, err));
    EXPECT_FALSE(err.empty());
}

TEST(AddressFallback, HostListChoice)
{
    struct Case {
        std::vector<std::string> list;
        const char* result;
    } cases[] = {
        {{"203.0.113.9", "192.168.1.4"}, "192.168.1.4"},
        {{"127.0.1.1", "203.0.113.9"}, "203.0.113.9"},
        {{"127.0.1.1"}, "127.0.0.1"},
        {{}, "127.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hp_address_pick_from_host(c.list), c.result);
}

TEST(AddressFallback, HostAddressesRealRun)
{
    std::vector<std::string> out;
    std::string err;
    // The test is skipped rather than failed when the host name does not resolve. Otherwise at
    // least one address must come back.
    if (!hp_address_host_addresses(out, err))
        GTEST_SKIP() << "this host's name does not resolve: " << err;
    EXPECT_FALSE(out.empty());
}

} // namespace
