/*
 * Checks the network helpers of sys_net.h against the live host. The interface table, route source
 * lookup and local-address choice are compared with what iproute2 reports, through small python3
 * scripts run by run(). Address parsing, name resolution, TCP connect/listen/accept, failure
 * texts, netmask conversions and time text helpers are checked against fixed expectations. Tests
 * that need a family, a default route or a network namespace skip themselves when the host lacks
 * it. Descriptor counts from /proc/self/fd, taken before and after failing calls, show that no
 * socket is left open.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "sys_net.h"

namespace {

// Runs a shell command and returns what it printed.
std::string run(const std::string &cmd)
{
    // Stays empty if popen fails, so callers then compare against an empty string.
    std::string out;
    // The PATH prefix lets the shell find ip and python3 in the sbin directories even when the
    // test's environment lacks them.
    std::string full = "PATH=/usr/sbin:/sbin:/usr/bin:/bin " + cmd;
    FILE *f = popen(full.c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads until end of pipe in chunks, since output may exceed one buffer.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    // Trailing newlines and spaces are stripped so one printed value compares equal to a bare
    // literal, e.g. "0\n" becomes "0".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// The kernel's source address for a destination, as iproute2 reports it.
std::string ip_route_prefsrc(const std::string &dst)
{
    // ip -j route get prints a JSON list whose first entry's prefsrc is the source address the
    // kernel would use. Any failure or missing field prints an empty line, which run() trims to
    // ""; the destination is appended as sys.argv[1].
    return run("/usr/bin/python3 -c 'import json,subprocess,sys\n"
               "r=subprocess.run([\"ip\",\"-j\",\"route\",\"get\",sys.argv[1]],capture_output=True,text=True)\n"
               "print(json.loads(r.stdout)[0].get(\"prefsrc\",\"\") if r.returncode==0 and r.stdout.strip() else \"\")' " +
               dst);
}

bool has_default_route(int family)
{
    // Selects ip's -6 or -4 switch; any family other than AF_INET6 is treated as IPv4.
    std::string fam = family == AF_INET6 ? "-6" : "-4";
    // Counts the default routes ip lists for the family; empty output is parsed as an empty list,
    // so the count is "0" and the function returns false.
    return run("/usr/bin/python3 -c 'import json,subprocess\n"
               "print(len(json.loads(subprocess.check_output([\"ip\",\"-j\",\"" + fam + "\",\"route\",\"show\",\"default\"]) or b\"[]\")))'") != "0";
}

std::string addr_text(const sockaddr *sa)
{
    // Starts empty so a family get_ip_str does not handle yields "", since that call leaves the
    // buffer untouched (see the AF_UNIX case further down).
    char buf[INET6_ADDRSTRLEN] = "";
    get_ip_str(sa, buf, sizeof(buf));
    return buf;
}

// Counts every entry of /proc/self/fd, including . and .. and the descriptor opendir holds; only
// differences between two counts are used, so that overhead cancels. Returns -1 if the directory
// cannot be opened.
int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

TEST(IfinfoTable, MatchesIproute)
{
    // Lists each address of interfaces that are administratively UP with operstate UP or UNKNOWN,
    // one "family local prefixlen" line per address, the same text later built from the table
    // entries.
    std::string listed = run("/usr/bin/python3 -c 'import json,subprocess\n"
                             "for i in json.loads(subprocess.check_output([\"ip\",\"-j\",\"addr\"])):\n"
                             "  if \"UP\" in i.get(\"flags\",[]) and i.get(\"operstate\") in (\"UP\",\"UNKNOWN\"):\n"
                             "    for a in i.get(\"addr_info\",[]):\n"
                             "      print(a[\"family\"],a[\"local\"],a[\"prefixlen\"])'");
    // A multiset because two interfaces may carry the same address text and the two sources list
    // in different orders.
    std::multiset<std::string> want;
    size_t pos = 0;
    // Splits on newlines; the last line has no newline after run() trimmed it and is taken by the
    // npos branch.
    while (pos < listed.size()) {
        size_t nl = listed.find('\n', pos);
        std::string line = listed.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty()) {
            want.insert(line);
        }
        pos = nl == std::string::npos ? listed.size() : nl + 1;
    }
    ASSERT_FALSE(want.empty()) << "ip -j addr listed nothing";

    // Probe call: a 4-byte buffer holds only the count header. It returns 0 and reports the size
    // needed, 4 bytes of count plus 70 per entry; three addresses need 4 + 210 = 214.
    int size = 4;
    char small[4];
    EXPECT_EQ(get_ifinfo_table(small, &size), 0);
    EXPECT_EQ(size, 4 + 70 * static_cast<int>(want.size()));
    // Even when the buffer is too small, the header is written with a count of zero.
    int32_t count = -1;
    memcpy(&count, small, 4);
    EXPECT_EQ(count, 0);

    // A second call with exactly the reported size must succeed and return 1.
    std::vector<char> buf(static_cast<size_t>(size));
    ASSERT_EQ(get_ifinfo_table(buf.data(), &size), 1);
    memcpy(&count, buf.data(), 4);
    std::multiset<std::string> got;
    for (int32_t i = 0; i < count; i++) {
        IFINFO_ENTRY e;
        // Entries sit at 4 + 70 * i with no alignment, so each is copied out before its fields are
        // read.
        memcpy(&e, buf.data() + 4 + 70 * i, sizeof(e));
        ASSERT_TRUE(e.family == AF_INET || e.family == AF_INET6);
        got.insert(std::string(e.family == AF_INET ? "inet" : "inet6") + " " + e.addr + " " +
                   std::to_string(e.prefix_len));
    }
    EXPECT_EQ(got, want);
}

TEST(RouteIfIp, LoopbackDestinations)
{
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    sockaddr_storage out{};
    ASSERT_EQ(get_route_if_ip(reinterpret_cast<sockaddr *>(&dst), reinterpret_cast<sockaddr *>(&out)), 1);
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&out)), "127.0.0.1");
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&out)), ip_route_prefsrc("127.0.0.1"));

    // An empty prefsrc means ip found no IPv6 loopback route, so the IPv6 half is skipped.
    std::string v6 = ip_route_prefsrc("::1");
    if (!v6.empty()) {
        sockaddr_in6 d6{};
        d6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::1", &d6.sin6_addr);
        sockaddr_storage o6{};
        ASSERT_EQ(get_route_if_ip(reinterpret_cast<sockaddr *>(&d6), reinterpret_cast<sockaddr *>(&o6)), 1);
        EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&o6)), v6);
    }

    // A family other than IPv4 or IPv6 is refused with 0.
    sockaddr bad{};
    bad.sa_family = AF_UNIX;
    EXPECT_EQ(get_route_if_ip(&bad, reinterpret_cast<sockaddr *>(&out)), 0);
}

// One address family and a global destination whose route lookup names that family's default-route
// source address.
struct default_case {
    int family;
    const char *probe;  // a destination the default route carries; the kernel is only asked
};

class DefaultRouteTest : public ::testing::TestWithParam<default_case> {};

TEST_P(DefaultRouteTest, LocalAddressIsDefaultRouteSource)
{
    const default_case &c = GetParam();
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(c.family);
    // Without a default route only consistency is checked: get_local_ip_str must agree with
    // get_local_ip_addr on whether an address was found, and on failure it writes the family's
    // loopback literal.
    if (!has_default_route(c.family)) {
        // Without a default route the interface table still gives an address
        // when there is one of this family.
        int r = get_local_ip_addr(reinterpret_cast<sockaddr *>(&local));
        char text[64];
        int found = get_local_ip_str(c.family, text, sizeof(text));
        EXPECT_EQ(found, r);
        if (!found) {
            EXPECT_STREQ(text, c.family == AF_INET ? "127.0.0.1" : "::1");
        }
        GTEST_SKIP() << "no default route for this family";
    }
    // iproute2's source address for the global destination is the expected local address; every
    // lookup below must agree with it.
    std::string want = ip_route_prefsrc(c.probe);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(get_local_ip_addr(reinterpret_cast<sockaddr *>(&local)), 1);
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&local)), want);

    // An address with only its family set also asks get_route_if_ip for the default route's
    // source.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(c.family);
    sockaddr_storage out{};
    ASSERT_EQ(get_route_if_ip(reinterpret_cast<sockaddr *>(&any), reinterpret_cast<sockaddr *>(&out)), 1);
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&out)), want);

    char text[64];
    EXPECT_EQ(get_local_ip_str(c.family, text, sizeof(text)), 1);
    EXPECT_EQ(want, text);
    // The chosen address lies on one of the host's own prefixes.
    EXPECT_EQ(is_local_subnet_address(text), 1);
}

// Runs once per family; each case skips itself when that family has no default route.
INSTANTIATE_TEST_SUITE_P(Families, DefaultRouteTest,
                         ::testing::Values(default_case{AF_INET, "1.1.1.1"},
                                           default_case{AF_INET6, "2001:4860:4860::8888"}));

// What the address lookups report inside a fresh network namespace, first
// with its loopback down, then up; no default route either way.
std::string lookups_in_new_namespace()
{
    std::string out;
    auto note = [&](const char *what, const std::string &v) { out += std::string(what) + "=" + v + ";"; };
    // Pass 0 runs with the new namespace's loopback as created, down; pass 1 sets IFF_UP first.
    // Each pass appends the same four results, so the string shows how they change.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            // Read-modify-write of the flags keeps lo's other flags and only adds IFF_UP; the
            // ioctls only need some socket, here a UDP one.
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            strcpy(ifr.ifr_name, "lo");
            ioctl(s, SIOCGIFFLAGS, &ifr);
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            ioctl(s, SIOCSIFFLAGS, &ifr);
            close(s);
        }
        sockaddr_storage local{};
        local.ss_family = AF_INET;
        int found = get_local_ip_addr(reinterpret_cast<sockaddr *>(&local));
        note("local", found ? addr_text(reinterpret_cast<sockaddr *>(&local)) : "none");
        char text[64];
        // Records the return value followed by the text, e.g. "0::1" for a failure that still
        // wrote the loopback literal.
        note("str", std::to_string(get_local_ip_str(AF_INET6, text, sizeof(text))) + text);
        // With no entries the 4-byte count header fits and the call returns 1 with size 4; with lo
        // up its two addresses need 4 + 2 * 70 = 144 and the call returns 0.
        int size = 4;
        char table[4];
        int rc = get_ifinfo_table(table, &size);
        note("table", std::to_string(rc) + "/" + std::to_string(size));
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        // No route of the new namespace covers this destination, so the lookup is expected to give
        // 0 in both passes.
        inet_pton(AF_INET, "192.0.2.9", &dst.sin_addr);
        sockaddr_storage out_addr{};
        note("route", std::to_string(get_route_if_ip(reinterpret_cast<sockaddr *>(&dst), reinterpret_cast<sockaddr *>(&out_addr))));
    }
    return out;
}

TEST(LocalAddress, WithoutDefaultRoute)
{
    // The namespace change happens in a forked child so the test process keeps its own network;
    // results travel back through the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Exit status 77 marks an unshare failure, which the parent turns into a skip rather than
        // an error.
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(77);
        }
        std::string r = lookups_in_new_namespace();
        // _exit skips the inherited exit handlers and does not flush stdio buffers copied from the
        // parent; status 0 only if the whole result was written.
        _exit(write(fds[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 1);
    }
    // The parent closes its write end so read() sees end of file once the child exits.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Loopback down: nothing usable, fall-back texts. Up: the table's
    // loopback entries, still no route to other hosts.
    EXPECT_EQ(got,
              "local=none;str=0::1;table=1/4;route=0;"
              "local=127.0.0.1;str=1::1;table=0/144;route=0;");
}

TEST(AddressByName, ResolvesLiteralsAndLocalhost)
{
    NET_ADDRS a;
    // localhost with 0 must give at least the IPv4 loopback with port left 0; an IPv6 result is
    // checked only when present.
    ASSERT_EQ(get_address_by_name("localhost", 0, &a), 1);
    ASSERT_EQ(a.has_v4, 1);
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&a.addr_v4)), "127.0.0.1");
    EXPECT_EQ(a.addr_v4.sin_port, 0);
    if (a.has_v6) {
        EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&a.addr_v6)), "::1");
    }

    ASSERT_EQ(get_address_by_name("::1", 1, &a), 1);
    EXPECT_EQ(a.has_v4, 0);
    ASSERT_EQ(a.has_v6, 1);
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&a.addr_v6)), "::1");

    ASSERT_EQ(get_address_by_name("127.0.0.1", 1, &a), 1);
    EXPECT_EQ(a.has_v4, 1);
    EXPECT_EQ(a.has_v6, 0);

    // The 0xAB fill shows that the call rejected with second argument 2 still clears both flags
    // instead of leaving old bytes.
    memset(&a, 0xAB, sizeof(a));
    EXPECT_EQ(get_address_by_name("127.0.0.1", 2, &a), 0);
    EXPECT_EQ(a.has_v4, 0);
    EXPECT_EQ(a.has_v6, 0);
}

TEST(AddressByName, PickTakesIpv4FirstWithThePort)
{
    NET_ADDRS a{};
    sockaddr_storage ss{};
    // With neither flag set nothing is picked and the size is 0.
    EXPECT_EQ(net_pick_addr(&a, 554, &ss), 0u);

    ASSERT_EQ(get_address_by_name("::1", 0, &a), 1);
    // With only IPv6 present the IPv6 address is copied with the port, and the return value is its
    // sockaddr length.
    ASSERT_EQ(net_pick_addr(&a, 554, &ss), sizeof(sockaddr_in6));
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port), 554);

    // Once IPv4 is present it wins over IPv6; the port goes only into the copy in ss, as the last
    // check shows.
    a.has_v4 = 1;
    a.addr_v4.sin_family = AF_INET;
    a.addr_v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(net_pick_addr(&a, 1935, &ss), sizeof(sockaddr_in));
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&ss)), "127.0.0.1");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), 1935);
    EXPECT_EQ(a.addr_v4.sin_port, 0);  // the resolved host is left as it was
}

// The loopback address of family with port 0 (any free one).
sockaddr_storage loopback_any_port(int family)
{
    sockaddr_storage addr{};
    // Any family other than AF_INET is built as IPv6.
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
    }
    return addr;
}

// A loopback port with nothing listening: bound (so no one else takes it)
// but never put into listening state.
struct closed_port {
    int fd = -1;
    sockaddr_storage addr{};
    // Binds to port 0 so the kernel assigns a free port, then getsockname reads it back into addr;
    // any failure leaves fd at -1, which callers turn into a skip.
    explicit closed_port(int family) : addr(loopback_any_port(family))
    {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
        }
    }
    // Closing the socket releases the port.
    ~closed_port()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Parameterised by address family; each test skips when that family's loopback cannot be bound.
class TcpConnectTest : public ::testing::TestWithParam<int> {};

TEST_P(TcpConnectTest, RefusedPortGivesZeroAndLeaksNothing)
{
    closed_port port(GetParam());
    if (port.fd < 0) {
        GTEST_SKIP() << "no loopback for this family";
    }
    // A bound but non-listening port refuses the connection; the failure must return 0 and close
    // the socket it made, so the descriptor count is unchanged.
    int before = open_fd_count();
    EXPECT_EQ(tcp_connect_timeout(reinterpret_cast<sockaddr *>(&port.addr), 5000), 0);
    EXPECT_EQ(open_fd_count(), before);
}

TEST_P(TcpConnectTest, ListeningPortConnectsBlocking)
{
    closed_port server(GetParam());
    if (server.fd < 0) {
        GTEST_SKIP() << "no loopback for this family";
    }
    // A backlog of 4 is enough for the single connection made here.
    ASSERT_EQ(listen(server.fd, 4), 0);
    int fd = tcp_connect_timeout(reinterpret_cast<sockaddr *>(&server.addr), 5000);
    // Zero means failure, so a usable descriptor is greater than zero.
    ASSERT_GT(fd, 0);
    // The returned socket is in blocking mode and close-on-exec.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Waits up to 10 s for the connection to reach the accept queue before accept() is called.
    pollfd pfd{server.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // One byte through the connection shows both ends are joined.
    EXPECT_EQ(write(fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(peer, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(peer);
    close(fd);
}

TEST_P(TcpConnectTest, ListeningSocketAcceptsWithOptionsAndPeer)
{
    int family = GetParam();
    sockaddr_storage addr = loopback_any_port(family);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int failed = -1;
    // failed starts at -1 and is not checked after a success.
    int lfd = tcp_listen_socket(reinterpret_cast<sockaddr *>(&addr), len, &failed);
    if (lfd <= 0) {
        GTEST_SKIP() << "no loopback for this family";
    }
    // The listening socket is non-blocking and close-on-exec.
    EXPECT_NE(fcntl(lfd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(lfd, F_GETFD) & FD_CLOEXEC, 0);
    // Reads back the kernel-assigned port so the next calls reuse the exact address.
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len), 0);

    // The port is taken: the bind step fails and nothing stays open.
    int before = open_fd_count();
    failed = 0;
    // Binding the same address again must fail at the bind step; errno is read at once because
    // later calls could overwrite it.
    int again = tcp_listen_socket(reinterpret_cast<sockaddr *>(&addr), len, &failed);
    int bind_errno = errno;
    EXPECT_EQ(again, 0);
    EXPECT_EQ(failed, TCP_LISTEN_BIND);
    EXPECT_EQ(bind_errno, EADDRINUSE);  // the bind's, not the close's
    EXPECT_EQ(open_fd_count(), before);

    sockaddr_storage peer{};
    int err = -1;
    // Non-blocking accept with nothing queued returns -1 and leaves err at 0, so callers can tell
    // an empty queue from a real error.
    EXPECT_EQ(tcp_accept_peer(lfd, &peer, &err), -1);
    EXPECT_EQ(err, 0);  // nothing waiting is no failure

    // A real connection to the listener, then poll until it can be accepted.
    int cfd = tcp_connect_timeout(reinterpret_cast<sockaddr *>(&addr), 5000);
    ASSERT_GT(cfd, 0);
    pollfd pfd{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    // The peer's family matches the listener's, and the accepted socket is also non-blocking and
    // close-on-exec.
    int afd = tcp_accept_peer(lfd, &peer, &err);
    ASSERT_GE(afd, 0);
    EXPECT_EQ(peer.ss_family, family);
    EXPECT_NE(fcntl(afd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(afd, F_GETFD) & FD_CLOEXEC, 0);

    // Only TCP_NODELAY is checked; the 65536 and the text argument are not read back.
    tcp_set_stream_options(afd, 65536, "test");
    int nodelay = 0;
    socklen_t olen = sizeof(nodelay);
    ASSERT_EQ(getsockopt(afd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen), 0);
    EXPECT_NE(nodelay, 0);

    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // Copies into the struct of the peer's family, returns 1 for IPv6 and 0 for IPv4, and leaves
    // the other struct zeroed.
    EXPECT_EQ(net_copy_peer(&peer, &v4, &v6), family == AF_INET6 ? 1 : 0);
    if (family == AF_INET6) {
        EXPECT_EQ(v6.sin6_family, AF_INET6);
        EXPECT_EQ(v4.sin_family, 0);
    } else {
        EXPECT_EQ(v4.sin_family, AF_INET);
        EXPECT_EQ(v6.sin6_family, 0);
    }
    close(afd);
    close(cfd);
    close(lfd);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpConnectTest, ::testing::Values(AF_INET, AF_INET6));

TEST(TcpListen, UnknownFamilyFailsAtTheSocketStep)
{
    sockaddr bad{};
    // Family 250 is unknown to socket(), so the failure is reported as the socket step with return
    // 0.
    bad.sa_family = 250;
    int failed = 0;
    EXPECT_EQ(tcp_listen_socket(&bad, sizeof(bad), &failed), 0);
    EXPECT_EQ(failed, TCP_LISTEN_SOCKET);
}

// Counts calls of the two openers below; reset before each check.
int g_opened = 0;
// Opener that fails for every address.
int open_none(const sockaddr *, socklen_t)
{
    g_opened++;
    return 0;
}

// Opener that succeeds with a distinct descriptor per family, 41 for IPv4 and 61 otherwise, so the
// test can see which output got which.
int open_fake(const sockaddr *addr, socklen_t)
{
    g_opened++;
    return addr->sa_family == AF_INET ? 41 : 61;
}

TEST(TcpListen, PairOpensTheFamiliesAddressesHave)
{
    NET_ADDRS a{};
    // Setting the port also sets both families, although neither flag is set yet.
    net_addrs_set_port(&a, 8554);
    EXPECT_EQ(a.addr_v4.sin_family, AF_INET);
    EXPECT_EQ(a.addr_v6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(a.addr_v4.sin_port), 8554);
    EXPECT_EQ(ntohs(a.addr_v6.sin6_port), 8554);

    int fd4 = 0;
    int fd6 = 0;
    g_opened = 0;
    // With both flags 0 no opener call is made and the result is 0.
    EXPECT_EQ(tcp_listen_addrs(&a, open_fake, &fd4, &fd6), 0);  // no family wanted
    EXPECT_EQ(g_opened, 0);

    a.has_v4 = 1;
    a.has_v6 = 1;
    // With both families wanted each output gets its family's descriptor, the flags stay set and
    // the result is 1.
    EXPECT_EQ(tcp_listen_addrs(&a, open_fake, &fd4, &fd6), 1);
    EXPECT_EQ(fd4, 41);
    EXPECT_EQ(fd6, 61);
    EXPECT_EQ(a.has_v4, 1);
    EXPECT_EQ(a.has_v6, 1);

    fd4 = 0;
    fd6 = 0;
    g_opened = 0;
    // When every open fails each family is tried once, its flag is cleared and the result is 0.
    EXPECT_EQ(tcp_listen_addrs(&a, open_none, &fd4, &fd6), 0);
    EXPECT_EQ(g_opened, 2);
    EXPECT_EQ(a.has_v4, 0);
    EXPECT_EQ(a.has_v6, 0);
}

TEST(ListenHost, LiteralsBindTheirFamilyNamesWhatTheyResolveTo)
{
    NET_ADDRS a{};
    // A literal binds only its own family, whatever the second argument asks.
    ASSERT_EQ(net_listen_host_families("127.0.0.1", 1, &a), 1);
    EXPECT_EQ(a.has_v4, 1);
    EXPECT_EQ(a.has_v6, 0);
    EXPECT_EQ(ntohl(a.addr_v4.sin_addr.s_addr), INADDR_LOOPBACK);

    a = NET_ADDRS{};
    ASSERT_EQ(net_listen_host_families("::1", 0, &a), 1);
    EXPECT_EQ(a.has_v4, 0);
    EXPECT_EQ(a.has_v6, 1);
    EXPECT_EQ(memcmp(&a.addr_v6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)), 0);

    // A name never widens to the wildcard: it binds its own addresses.
    for (int want_v6 : {0, 1}) {
        a = NET_ADDRS{};
        // A name may resolve to IPv4, IPv6 or both; whatever appears must be loopback, and IPv6
        // only when asked for.
        ASSERT_EQ(net_listen_host_families("localhost", want_v6, &a), 1);
        if (a.has_v4) {
            EXPECT_EQ(ntohl(a.addr_v4.sin_addr.s_addr), INADDR_LOOPBACK);
        }
        if (a.has_v6) {
            EXPECT_EQ(want_v6, 1);
            EXPECT_EQ(memcmp(&a.addr_v6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)), 0);
        }
    }
    a = NET_ADDRS{};
    // Unresolvable names return 0 with no family set.
    EXPECT_EQ(net_listen_host_families("no such host", 1, &a), 0);
    EXPECT_EQ(a.has_v4 | a.has_v6, 0);
}

TEST(TcpListen, FailureTextSaysWhereAndWhy)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8554);
    v6.sin6_addr = in6addr_loopback;
    const sockaddr *any4 = reinterpret_cast<sockaddr *>(&v4);
    const sockaddr *lo6 = reinterpret_cast<sockaddr *>(&v6);
    struct Case {
        const sockaddr *addr;
        int failed;
        int err;
        const char *text;
    };
    // Each message names the step, then the address (IPv6 in brackets) and port, then a reason.
    // EACCES on a port below 1024 explains the privilege; EACCES on 8554 falls back to the
    // system's error text, as does EAFNOSUPPORT.
    const Case cases[] = {
        {any4, TCP_LISTEN_BIND, EACCES,
         "Bind 0.0.0.0:80 failed: ports below 1024 need root or the CAP_NET_BIND_SERVICE capability"},
        {lo6, TCP_LISTEN_BIND, EACCES, "Bind [::1]:8554 failed: Permission denied"},
        {lo6, TCP_LISTEN_BIND, EADDRINUSE, "Bind [::1]:8554 failed: already in use"},
        {any4, TCP_LISTEN_BIND, EADDRNOTAVAIL, "Bind 0.0.0.0:80 failed: not an address of this machine"},
        {lo6, TCP_LISTEN_SOCKET, EAFNOSUPPORT, "Socket for [::1]:8554 failed: Address family not supported by protocol"},
        {any4, TCP_LISTEN_LISTEN, EADDRINUSE, "Listen on 0.0.0.0:80 failed: already in use"},
    };
    for (const Case &c : cases) {
        char buf[256];
        // The function returns buf itself, so its return value is compared directly.
        EXPECT_STREQ(tcp_listen_failure_text(c.addr, c.failed, c.err, buf, sizeof(buf)), c.text);
    }
}

TEST(ListenHost, LocalHostTextIsNeverLoopback)
{
    for (int family : {AF_INET, AF_INET6}) {
        sockaddr_storage local{};
        local.ss_family = static_cast<sa_family_t>(family);
        // Expected result: 1 only when a local address of the family exists and is not loopback.
        bool have = get_local_ip_addr(reinterpret_cast<sockaddr *>(&local)) &&
                    !is_loopback_addr(reinterpret_cast<sockaddr *>(&local));
        char text[64] = "kept";
        EXPECT_EQ(net_local_host_text(family, text, sizeof(text)), have ? 1 : 0);
        if (have) {
            char expect[64];
            EXPECT_STREQ(text, get_ip_str(reinterpret_cast<sockaddr *>(&local), expect, sizeof(expect)));
        } else {
            // On failure the buffer is left untouched.
            EXPECT_STREQ(text, "kept");
        }
    }
}

TEST(TcpConnect, OtherFamilyGivesZero)
{
    sockaddr bad{};
    bad.sa_family = AF_UNIX;
    EXPECT_EQ(tcp_connect_timeout(&bad, 100), 0);
    // A null address is refused too, with 0.
    EXPECT_EQ(tcp_connect_timeout(nullptr, 100), 0);
}

struct literal_case {
    const char *text;
    int v4;
    int v6;
};

class AddressLiteralTest : public ::testing::TestWithParam<literal_case> {};

TEST_P(AddressLiteralTest, Classifies)
{
    const literal_case &c = GetParam();
    EXPECT_EQ(is_ipv4_address(c.text), c.v4);
    EXPECT_EQ(is_ipv6_address(c.text), c.v6);
    // is_ip_address accepts whatever either family check accepts.
    EXPECT_EQ(is_ip_address(c.text), c.v4 | c.v6);
}

// Brackets, names, an octet above 255 and the empty string are not literals.
INSTANTIATE_TEST_SUITE_P(Cases, AddressLiteralTest,
                         ::testing::Values(literal_case{"127.0.0.1", 1, 0}, literal_case{"::1", 0, 1},
                                           literal_case{"fe80::1:2", 0, 1}, literal_case{"256.0.0.1", 0, 0},
                                           literal_case{"[::1]", 0, 0}, literal_case{"localhost", 0, 0},
                                           literal_case{"", 0, 0}));

TEST(AddressTests, LoopbackLinkLocalPort)
{
    // IPv4 loopback is all of 127/8 and link-local 169.254/16; IPv6 link-local is fe80::/10, so
    // febf::1 is in it and fec0::1 is not; only ::1 is IPv6 loopback.
    struct {
        const char *text;
        int loopback;
        int linklocal;
    } cases[] = {{"127.0.0.1", 1, 0}, {"127.9.9.9", 1, 0}, {"169.254.3.4", 0, 1}, {"169.253.3.4", 0, 0},
                 {"::1", 1, 0},       {"::2", 0, 0},       {"fe80::1", 0, 1},     {"febf::1", 0, 1},
                 {"fec0::1", 0, 0},   {"192.0.2.1", 0, 0}};
    for (const auto &c : cases) {
        sockaddr_storage ss{};
        // Text that parses as IPv4 fills an IPv4 address, otherwise IPv6; the port is stored in
        // network order and get_ip_port must return it in host order.
        if (inet_pton(AF_INET, c.text, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr) == 1) {
            ss.ss_family = AF_INET;
            reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(8554);
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr), 1);
            ss.ss_family = AF_INET6;
            reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(8554);
        }
        auto *sa = reinterpret_cast<sockaddr *>(&ss);
        EXPECT_EQ(is_loopback_addr(sa), c.loopback) << c.text;
        EXPECT_EQ(is_linklocal_addr(sa), c.linklocal) << c.text;
        EXPECT_EQ(get_ip_port(sa), 8554);
        // get_ip_str gives back the same canonical text that was parsed.
        EXPECT_EQ(addr_text(sa), c.text);
    }
    // For AF_UNIX the port and loopback checks give 0, and get_ip_str leaves the buffer as it was.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(get_ip_port(&other), 0);
    EXPECT_EQ(is_loopback_addr(&other), 0);
    char keep[8] = "same";
    EXPECT_STREQ(get_ip_str(&other, keep, sizeof(keep)), "same");
}

TEST(Netmask, PrefixAndMaskTexts)
{
    struct {
        int family;
        int prefix;
        const char *mask;
    } cases[] = {{AF_INET, 24, "255.255.255.0"}, {AF_INET, 0, "0.0.0.0"},   {AF_INET, 32, "255.255.255.255"},
                 {AF_INET, 20, "255.255.240.0"}, {AF_INET6, 64, "ffff:ffff:ffff:ffff::"},
                 {AF_INET6, 10, "ffc0::"},       {AF_INET6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}};
    // Each prefix must give its mask and the mask its prefix again; e.g. 20 leaves 4 ones in the
    // third octet, 11110000 = 240, hence 255.255.240.0.
    for (const auto &c : cases) {
        char buf[64] = "";
        EXPECT_STREQ(prefix_to_netmask_str(c.family, c.prefix, buf, sizeof(buf)), c.mask);
        EXPECT_EQ(netmask_str_to_prefix(c.mask), c.prefix) << c.mask;
    }
    // Unparsable text gives prefix 0.
    EXPECT_EQ(netmask_str_to_prefix("not a mask"), 0);
    sockaddr_in m{};
    m.sin_family = AF_INET;
    inet_pton(AF_INET, "255.255.128.0", &m.sin_addr);
    EXPECT_EQ(netmask_to_prefix(reinterpret_cast<sockaddr *>(&m)), 17);
}

TEST(LocalSubnet, LoopbackAndOwnPrefixes)
{
    EXPECT_EQ(is_local_subnet_address("127.0.0.1"), 1);
    EXPECT_EQ(is_local_subnet_address("::1"), 1);
    EXPECT_EQ(is_local_subnet_address("not an address"), 0);

    // Every address of the table lies on its own prefix; the neighbour just
    // outside an IPv4 prefix does not (unless another interface covers it).
    int size = 15000;
    std::vector<char> buf(static_cast<size_t>(size));
    ASSERT_EQ(get_ifinfo_table(buf.data(), &size), 1);
    int32_t count;
    memcpy(&count, buf.data(), 4);
    for (int32_t i = 0; i < count; i++) {
        IFINFO_ENTRY e;
        memcpy(&e, buf.data() + 4 + 70 * i, sizeof(e));
        EXPECT_EQ(is_local_subnet_address(e.addr), 1) << e.addr;
    }
    EXPECT_EQ(is_local_subnet_address("198.51.100.77"), 0);  // documentation range, not configured here
}

TEST(Clock, GettimeofdayFollowsTheWallClock)
{
    // time() reads the coarse clock, which lags the precise one by up to a tick
    // and so can still show the previous second; compare with the precise clock.
    SYS_TIMEVAL tv{};
    struct timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(sys_gettimeofday(&tv), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    // The seconds must fall between the two precise readings taken around the call; all three are
    // compared as uint32_t.
    EXPECT_GE(static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(after.tv_sec));
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    // A null argument returns -1; network_init returns 0.
    EXPECT_EQ(sys_gettimeofday(nullptr), -1);
    EXPECT_EQ(network_init(), 0);
}

TEST(TimeText, RoundTripsAndMonthEnds)
{
    // Leading spaces are skipped; a nonzero time means the text was parsed.
    time_t t = time_str_to_time("  2023-01-31 12:34:56");
    ASSERT_NE(t, 0);
    char buf[32];
    // The ISO form uses 'T' and has 19 characters; parsing it gives back the same time.
    EXPECT_EQ(get_time_iso_str(t, buf, sizeof(buf)), 19);
    EXPECT_STREQ(buf, "2023-01-31T12:34:56");
    EXPECT_EQ(time_iso_str_to_time(buf), t);
    // Adding months keeps the day but clamps to the month's end: January 31 plus one month is
    // February 28 in 2023, February 29 in leap year 2024, and 2024 plus 13 months gives February
    // 28, 2025.
    EXPECT_EQ(get_time_str_months(t, buf, sizeof(buf), 1), 19);
    EXPECT_STREQ(buf, "2023-02-28 12:34:56");
    time_t leap = time_str_to_time("2024-01-31 00:00:00");
    get_time_str_months(leap, buf, sizeof(buf), 1);
    EXPECT_STREQ(buf, "2024-02-29 00:00:00");
    get_time_str_months(leap, buf, sizeof(buf), 13);
    EXPECT_STREQ(buf, "2025-02-28 00:00:00");
    // Adding one day to December 31 rolls over into the next year.
    get_time_str_days(time_str_to_time("2023-12-31 10:00:00"), buf, sizeof(buf), 1);
    EXPECT_STREQ(buf, "2024-01-01 10:00:00");
    char small[8];
    EXPECT_EQ(get_time_str(small, sizeof(small)), 7);  // cut, terminated
    EXPECT_EQ(strlen(small), 7u);
    // Unparsable text gives 0.
    EXPECT_EQ(time_str_to_time("garbage"), 0);
}

}  // namespace
