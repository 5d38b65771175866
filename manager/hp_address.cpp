/*
 * Finds an IPv4 address of this machine to use, in three ways. hp_address_physical_adapters lists
 * addresses on interfaces that are up and have a device in sysfs. hp_address_choose filters such a
 * list: it drops loopback, link-local and keyword-matched virtual adapters and prefers a private
 * address. hp_address_probe_local asks the routing table which source address reaches a given
 * host, and hp_address_host_addresses with hp_address_pick_from_host resolve the host name
 * instead. Errors go to the caller's err string; hp_address_choose reports through the optional
 * log callback.
 */
#include "hp_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True only when s begins with prefix, since rfind from position 0 can match nowhere else.
bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An empty or all-whitespace input yields an empty string.
std::string strip(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A missing or unreadable file yields an empty string, as getline leaves line empty.
std::string read_first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return strip(line);
}

// The driver bound to the interface's device, as the adapter's description.
std::string driver_name(const std::string& dev_dir)
{
    // Takes the last path part of the driver link's target. readlink does not null-terminate, so n
    // bounds the text, and no link gives an empty description.
    char buf[4096];
    std::string link = dev_dir + "/driver";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string target(buf, static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Closes the socket on every return path of hp_address_probe_local; a failed socket call leaves
// -1, which is skipped.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool hp_address_is_private(const std::string& ip)
{
    if (starts_with(ip, "192.168.") || starts_with(ip, "10."))
        return true;
    if (!starts_with(ip, "172."))
        return false;
    for (int n = 16; n <= 31; ++n)
        if (starts_with(ip, ("172." + std::to_string(n) + ".").c_str()))
            return true;
    return false;
}

bool hp_address_physical_adapters(std::vector<HpAdapterAddress>& out, std::string& err,
                                  const std::string& sysfs_net)
{
    out.clear();
    ifaddrs* list = nullptr;
    // Only a failing getifaddrs returns false; finding no usable adapter still returns true with
    // out empty.
    if (::getifaddrs(&list) != 0) {
        err = std::string("getifaddrs: ") + std::strerror(errno);
        return false;
    }
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        std::string name = a->ifa_name;
        // An alias label such as eth0:1 belongs to its interface.
        std::string iface = name.substr(0, name.find(':'));
        std::string dir = sysfs_net + "/" + iface;
        struct stat st {};
        // Interfaces the kernel makes up (loopback, bridges, tunnels, veth)
        // have no device behind them.
        if (::stat((dir + "/device").c_str(), &st) != 0)
            continue;
        if (read_first_line(dir + "/operstate") != "up")
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)))
            continue;
        // Each IPv4 entry adds one record, so an interface with aliases appears once per address.
        out.push_back({text, iface, driver_name(dir + "/device")});
    }
    return true;
}

std::optional<std::string> hp_address_choose(const std::vector<HpAdapterAddress>& adapters,
                                             const std::vector<std::string>& virtual_keywords,
                                             const HpAddressLog& log)
{
    std::vector<HpAdapterAddress> candidates;
    for (const HpAdapterAddress& raw : adapters) {
        // Fields are stripped before any test, so padding in the input does not hide a loopback
        // prefix or keyword.
        HpAdapterAddress a{strip(raw.address), strip(raw.name), strip(raw.description)};
        if (starts_with(a.address, "127.") || starts_with(a.address, "169.254."))
            continue;
        // Only name and description are lowercased, so keywords must be given in lowercase to
        // match.
        std::string desc = lower(a.description), name = lower(a.name);
        bool is_virtual = std::any_of(virtual_keywords.begin(), virtual_keywords.end(),
                                      [&](const std::string& kw) {
                                          return desc.find(kw) != std::string::npos ||
                                                 name.find(kw) != std::string::npos;
                                      });
        if (is_virtual) {
            if (log)
                log("Пропуск виртуального: " + a.name + " (" + a.address + ")", "info");
            continue;
        }
        candidates.push_back(a);
    }
    if (candidates.empty())
        return std::nullopt;
    const HpAdapterAddress* pick = &candidates.front();
    for (const HpAdapterAddress& c : candidates)
        if (hp_address_is_private(c.address)) {
            pick = &c;
            break;
        }
    if (log)
        log("Физический адаптер: " + pick->name + " — " + pick->address, "info");
    return pick->address;
}

bool hp_address_probe_local(const std::string& probe_ip, int port, std::string& local,
                            std::string& err)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, probe_ip.c_str(), &to.sin_addr) != 1) {
        err = "invalid probe address: " + probe_ip;
        return false;
    }
    FdCloser s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    timeval tv{0, 100000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // A datagram connect sends nothing: it only picks the route and the
    // source address.
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        err = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    // getsockname returns the local address bound at connect, which is the one this machine would
    // use to reach probe_ip.
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
        err = std::string("getsockname: ") + std::strerror(errno);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &me.sin_addr, text, sizeof(text))) {
        err = std::string("inet_ntop: ") + std::strerror(errno);
        return false;
    }
    local = text;
    return true;
}

bool hp_address_host_addresses(std::vector<std::string>& out, std::string& err)
{
    out.clear();
    char host[256] = {};
    // One byte is held back and the buffer is zeroed, so the name stays terminated even if
    // truncated.
    if (::gethostname(host, sizeof(host) - 1) != 0) {
        err = std::string("gethostname: ") + std::strerror(errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        err = std::string(host) + ": " + ::gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    // Each address is kept once, in first-seen order.
    for (addrinfo* a = res; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) &&
            std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
    return true;
}

std::string hp_address_pick_from_host(const std::vector<std::string>& host_addresses)
{
    for (const std::string& a : host_addresses)
        if (hp_address_is_private(a))
            return a;
    for (const std::string& a : host_addresses)
        if (!starts_with(a, "127."))
            return a;
    return "127.0.0.1";
}
