// Finding the IPv4 address under which this machine's servers are reached:
// the physical adapters that are up come first; a routing probe and the
// host's own name are the fallbacks.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One IPv4 address of one adapter, in the adapter order of the system.
struct HpAdapterAddress {
    std::string address;
    std::string name;         // the interface name, e.g. "eth0"
    std::string description;  // the driver behind it, e.g. "e1000e"; may be empty
};

// A log line for the event log: message and level ("info", "warn", ...).
using HpAddressLog = std::function<void(const std::string& message, const std::string& level)>;

// True for 10.x, 172.16-31.x and 192.168.x, judged by the text alone.
bool hp_address_is_private(const std::string& ip);

// IPv4 addresses of the adapters that sit on a device (not virtual interfaces
// of the kernel) and whose operstate is "up". sysfs_net is the folder of the
// interfaces' sysfs entries.
bool hp_address_physical_adapters(std::vector<HpAdapterAddress>& out, std::string& err,
                                  const std::string& sysfs_net = "/sys/class/net");

// Chooses among the adapters' addresses: loopback and link-local addresses are
// dropped silently, adapters named or described by a virtual keyword with an
// info line; the first private address wins, else the first left. The winner
// is logged. Empty when none is left.
std::optional<std::string> hp_address_choose(const std::vector<HpAdapterAddress>& adapters,
                                             const std::vector<std::string>& virtual_keywords,
                                             const HpAddressLog& log);

// The local address the system would use to reach probe_ip:port. A datagram
// socket is connected and read back; nothing is sent.
bool hp_address_probe_local(const std::string& probe_ip, int port, std::string& local,
                            std::string& err);

// The IPv4 addresses of this host's own name, in the resolver's order.
bool hp_address_host_addresses(std::vector<std::string>& out, std::string& err);

// The fallback's choice once the probe gave a local address that is not
// private: the first private address of the host's list, else its first
// address outside 127., else "127.0.0.1".
std::string hp_address_pick_from_host(const std::vector<std::string>& host_addresses);
