// This machine's own addresses: interfaces from getifaddrs, routes from the
// kernel's routing table over rtnetlink. Asking the kernel sends nothing on
// the network.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "sys_log.h"
#include "sys_net.h"

namespace {

// Lets a unique_ptr hand the getifaddrs list back with freeifaddrs on every return path.
struct ifaddrs_deleter {
    void operator()(ifaddrs *p) const { freeifaddrs(p); }
};
using ifaddrs_ptr = std::unique_ptr<ifaddrs, ifaddrs_deleter>;

// A failure is logged under the caller's name and gives a null pointer, so a loop over the result
// then runs zero times.
ifaddrs_ptr list_interfaces(const char *caller)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_print(VLOG_WARN, "%s, getifaddrs error: %d\n", caller, errno);
        return nullptr;
    }
    return ifaddrs_ptr(list);
}

socklen_t family_len(int family)
{
    // Any other family gives 0, so a copy or clear sized by it touches nothing.
    return family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

const uint8_t *addr_bytes(const sockaddr *sa)
{
    // Every family other than AF_INET is read as IPv6, so callers check the family before calling.
    if (sa->sa_family == AF_INET) {
        return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
    }
    return reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr;
}

int addr_size(int family)
{
    // 4 bytes for IPv4, and 16 for anything else.
    return family == AF_INET ? 4 : 16;
}

// Does the interface entry (whose name may carry an IPv4 label "eth0:1")
// belong to the interface called name?
bool same_interface(const char *entry, const char *name)
{
    // With name "eth0", "eth0" and the labelled "eth0:1" match, but "eth01" does not: the
    // character after the shared prefix must be the end or ':'.
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && (entry[n] == '\0' || entry[n] == ':');
}

// Copies an address from an interface entry into out, port 0; link-local
// IPv6 addresses keep their interface as scope.
void take_address(const ifaddrs *ifa, sockaddr *out)
{
    int family = ifa->ifa_addr->sa_family;
    memcpy(out, ifa->ifa_addr, family_len(family));
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(out)->sin_port = 0;
    } else {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
        a6->sin6_port = 0;
        // A link-local IPv6 address is only usable with its link, so a missing scope is filled
        // with the index of the entry's interface.
        if (is_linklocal_addr(out) && a6->sin6_scope_id == 0) {
            a6->sin6_scope_id = if_nametoindex(ifa->ifa_name);
        }
    }
}

bool same_prefix(const uint8_t *a, const uint8_t *b, int bytes, int prefix)
{
    // Whole bytes are compared while 8 or more prefix bits remain, then only the top bits of the
    // last partial byte. Prefix 20 over IPv4: bytes 0 and 1 are compared whole, byte 2 under mask
    // 0xF0, and byte 3 not at all. Prefix 0 matches every address.
    for (int i = 0; i < bytes && prefix > 0; i++, prefix -= 8) {
        // For a partial byte of p bits, 0xFF00 >> p keeps the top p bits in its low byte: p 3
        // gives 0x1FE0, cut to 0xE0.
        uint8_t mask = prefix >= 8 ? 0xFF : static_cast<uint8_t>(0xFF00 >> prefix);
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
    }
    return true;
}

// ---- rtnetlink ----

struct route_info {
    // oif 0 means no output interface is known; an unset priority stays 0 and so counts as the
    // lowest metric.
    int oif = 0;
    bool has_prefsrc = false;
    bool has_gateway = false;
    uint8_t prefsrc[16] = {};
    uint8_t gateway[16] = {};
    uint32_t priority = 0;
    // Starts as the 8-bit table of the route header; an RTA_TABLE attribute, which can hold larger
    // ids, replaces it.
    uint32_t table = 0;
};

struct fd_closer {
    int fd;
    // A negative fd means the socket never opened, and then nothing is closed.
    ~fd_closer()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

void add_attr(nlmsghdr *h, size_t room, int type, const void *data, size_t len)
{
    // The attribute goes at the aligned end of the message. One that would pass room is dropped
    // without notice, leaving the message unchanged.
    size_t at = NLMSG_ALIGN(h->nlmsg_len);
    size_t total = RTA_LENGTH(len);
    if (at + RTA_ALIGN(total) > room) {
        return;
    }
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(h) + at);
    rta->rta_type = static_cast<unsigned short>(type);
    rta->rta_len = static_cast<unsigned short>(total);
    memcpy(RTA_DATA(rta), data, len);
    h->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(total));
}

// Only the attributes present are written, so other fields keep what ri held; callers pass a
// freshly built route_info.
void parse_route(const nlmsghdr *h, int family, route_info *ri)
{
    auto *rtm = static_cast<const rtmsg *>(NLMSG_DATA(h));
    int alen = addr_size(family);
    ri->table = rtm->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto *rta = RTM_RTA(rtm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        size_t plen = RTA_PAYLOAD(rta);
        switch (rta->rta_type) {
        case RTA_OIF:
            if (plen >= sizeof(int)) {
                memcpy(&ri->oif, RTA_DATA(rta), sizeof(int));
            }
            break;
        case RTA_PREFSRC:
            if (plen >= static_cast<size_t>(alen)) {
                memcpy(ri->prefsrc, RTA_DATA(rta), static_cast<size_t>(alen));
                ri->has_prefsrc = true;
            }
            break;
        case RTA_GATEWAY:
            if (plen >= static_cast<size_t>(alen)) {
                memcpy(ri->gateway, RTA_DATA(rta), static_cast<size_t>(alen));
                ri->has_gateway = true;
            }
            break;
        case RTA_PRIORITY:
            if (plen >= sizeof(uint32_t)) {
                memcpy(&ri->priority, RTA_DATA(rta), sizeof(uint32_t));
            }
            break;
        case RTA_TABLE:
            if (plen >= sizeof(uint32_t)) {
                memcpy(&ri->table, RTA_DATA(rta), sizeof(uint32_t));
            }
            break;
        case RTA_MULTIPATH:
            // Several next hops: the first one stands for the route.
            if (plen >= sizeof(rtnexthop)) {
                auto *nh = static_cast<const rtnexthop *>(RTA_DATA(rta));
                // A next hop's interface counts only when no RTA_OIF came first; an RTA_OIF later
                // in the message still overwrites it.
                if (ri->oif == 0) {
                    ri->oif = nh->rtnh_ifindex;
                }
                // nlen is the bytes of nested attributes after the next hop's header; requiring
                // rtnh_len to fit in plen keeps the walk inside this attribute.
                int nlen = static_cast<int>(nh->rtnh_len) - static_cast<int>(sizeof(rtnexthop));
                if (nlen > 0 && nh->rtnh_len <= plen) {
                    for (auto *a = RTNH_DATA(nh); RTA_OK(a, nlen); a = RTA_NEXT(a, nlen)) {
                        // A gateway from a top-level RTA_GATEWAY or from an earlier nested
                        // attribute is kept.
                        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= static_cast<size_t>(alen) && !ri->has_gateway) {
                            memcpy(ri->gateway, RTA_DATA(a), static_cast<size_t>(alen));
                            ri->has_gateway = true;
                        }
                    }
                }
            }
            break;
        default:
            break;
        }
    }
}

// NLMSG_OK with the length kept signed (it shrinks below 0 past the end).
bool message_fits(const nlmsghdr *h, int len)
{
    // The message must also claim at least a header's length: a claimed length of 0 would keep
    // NLMSG_NEXT from moving on.
    return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(len);
}

// Sends one request and hands every answer message to on_msg until the
// kernel signals the end (an error/ack, NLMSG_DONE, or the single answer of
// a non-dump request). Each wait is bounded.
template <typename F>
bool netlink_request(nlmsghdr *req, bool dump, F on_msg)
{
    // Each request opens its own netlink socket, closed by fd_closer whatever way the function
    // returns.
    fd_closer s{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (s.fd < 0) {
        return false;
    }
    // A zeroed netlink address, with nl_pid 0, is the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        return false;
    }
    // A dump can arrive over several datagrams, so the loop keeps receiving until NLMSG_DONE or an
    // error message ends it.
    std::vector<char> buf(32768);
    for (;;) {
        pollfd pfd{s.fd, POLLIN, 0};
        // Every wait is limited to 2000 ms; a time-out or a poll error other than EINTR ends the
        // request as failed.
        int rc = poll(&pfd, 1, 2000);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf.data()); message_fits(h, len); h = NLMSG_NEXT(h, len)) {
            // Messages carrying another sequence number do not answer this request and are
            // skipped.
            if (h->nlmsg_seq != req->nlmsg_seq) {
                continue;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // An acknowledgement with error 0 is success; a negative errno, or a message too
                // short to hold the error record, is failure.
                return h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == 0;
            }
            on_msg(h);
            // A non-dump request ends with its first answer message.
            if (!dump) {
                return true;
            }
        }
    }
}

// Route header followed by 64 bytes for attributes: a 16-byte destination takes 20 of them and an
// output interface 8.
struct route_request {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
};

// The route the kernel would take towards dst.
bool route_get(const sockaddr *dst, route_info *ri)
{
    route_request req{};
    int family = dst->sa_family;
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = static_cast<unsigned char>(family);
    // A destination length of the full address, 32 or 128 bits, asks for the route towards that
    // one host.
    req.r.rtm_dst_len = static_cast<unsigned char>(addr_size(family) * 8);
    add_attr(&req.h, sizeof(req), RTA_DST, addr_bytes(dst), static_cast<size_t>(addr_size(family)));
    if (family == AF_INET6) {
        // A scope id on the destination is sent as the output interface, so a link-local lookup
        // stays on that link.
        int scope = static_cast<int>(reinterpret_cast<const sockaddr_in6 *>(dst)->sin6_scope_id);
        if (scope != 0) {
            add_attr(&req.h, sizeof(req), RTA_OIF, &scope, sizeof(scope));
        }
    }
    bool got = false;
    bool ok = netlink_request(&req.h, false, [&](const nlmsghdr *h) {
        if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            parse_route(h, family, ri);
            got = true;
        }
    });
    // Success needs both a cleanly ended request and a parsed RTM_NEWROUTE answer.
    return ok && got;
}

// The default route of the main table with the lowest metric. Asking for the
// route towards the unspecified address would give the local route over the
// loopback interface instead.
bool default_route(int family, route_info *ri)
{
    route_request req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    // Dumps every route of the family; the callback filters them down to the default route.
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 2;
    req.r.rtm_family = static_cast<unsigned char>(family);
    bool got = false;
    bool ok = netlink_request(&req.h, true, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            return;
        }
        auto *rtm = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // Destination length 0 is a default route; only unicast routes count, which leaves out
        // kinds such as blackhole or unreachable.
        if (rtm->rtm_family != family || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) {
            return;
        }
        route_info cand;
        parse_route(h, family, &cand);
        // Routes of other tables, and those with no output interface, are passed over.
        if (cand.table != RT_TABLE_MAIN || cand.oif == 0) {
            return;
        }
        // The lowest metric wins: with metrics 100 and 600 the 100 route is kept. On equal metrics
        // the first route seen stays.
        if (!got || cand.priority < ri->priority) {
            *ri = cand;
            got = true;
        }
    });
    return ok && got;
}

void fill_address(int family, const uint8_t *bytes, int scope, sockaddr *out)
{
    // Port, flow info and scope are all left 0; only a link-local IPv6 address takes the given
    // scope.
    memset(out, 0, family_len(family));
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(out);
        a->sin_family = AF_INET;
        memcpy(&a->sin_addr, bytes, 4);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(out);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, bytes, 16);
        if (is_ipv6_linklocal(bytes)) {
            a->sin6_scope_id = static_cast<uint32_t>(scope);
        }
    }
}

// An address of the interface with index oif. For the default route
// (gateway given): IPv4 prefers the address whose subnet holds the gateway,
// IPv6 skips link-local addresses, as the kernel's own source choice does.
bool interface_address(int family, int oif, const route_info *dflt, sockaddr *out)
{
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(oif), name) == nullptr) {
        return false;
    }
    // If the list cannot be read the loop finds nothing and the function gives false.
    ifaddrs_ptr list = list_interfaces("get_route_if_ip");
    const ifaddrs *first = nullptr;
    for (const ifaddrs *ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family || !same_interface(ifa->ifa_name, name)) {
            continue;
        }
        if (dflt != nullptr) {
            // For the default route, loopback addresses and IPv6 link-local addresses are never
            // chosen.
            if (is_loopback_addr(ifa->ifa_addr) || (family == AF_INET6 && is_linklocal_addr(ifa->ifa_addr))) {
                continue;
            }
            if (family == AF_INET && dflt->has_gateway && ifa->ifa_netmask != nullptr &&
                same_prefix(addr_bytes(ifa->ifa_addr), dflt->gateway, 4, netmask_to_prefix(ifa->ifa_netmask))) {
                take_address(ifa, out);
                return true;
            }
        }
        // Otherwise the first matching address is kept as the answer.
        if (first == nullptr) {
            first = ifa;
        }
    }
    if (first == nullptr) {
        return false;
    }
    take_address(first, out);
    return true;
}

bool is_unspecified(const sockaddr *sa)
{
    const uint8_t *b = addr_bytes(sa);
    for (int i = 0; i < addr_size(sa->sa_family); i++) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int get_route_if_ip(const sockaddr *dst, sockaddr *out)
{
    if (dst == nullptr || out == nullptr || (dst->sa_family != AF_INET && dst->sa_family != AF_INET6)) {
        return 0;
    }
    int family = dst->sa_family;
    route_info ri;
    bool to_default = is_unspecified(dst);
    // The unspecified address stands for the default route, dumped and filtered; any other address
    // is looked up directly by the kernel.
    bool routed = to_default ? default_route(family, &ri) : route_get(dst, &ri);
    if (routed) {
        if (ri.has_prefsrc) {
            // A preferred source named by the route wins, with the output interface as scope for a
            // link-local one.
            fill_address(family, ri.prefsrc, ri.oif, out);
            return 1;
        }
        // Without one, an address of the output interface is used; the route is passed only for
        // the default route, so only then do the gateway-subnet preference and the skipping apply.
        return ri.oif != 0 && interface_address(family, ri.oif, to_default ? &ri : nullptr, out) ? 1 : 0;
    }

    // No route known: the first address that is neither loopback nor
    // link-local, whatever the state of its interface.
    ifaddrs_ptr list = list_interfaces("get_route_if_ip");
    for (const ifaddrs *ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family) {
            continue;
        }
        if (is_loopback_addr(ifa->ifa_addr) || is_linklocal_addr(ifa->ifa_addr)) {
            continue;
        }
        take_address(ifa, out);
        return 1;
    }
    return 0;
}

int get_ifinfo_table(void *table, int *size)
{
    if (size == nullptr) {
        return 0;
    }
    // A null table or a size of 0 or less gives no capacity: then only the needed size is worked
    // out.
    int capacity = table != nullptr && *size > 0 ? *size : 0;
    // The first 4 bytes hold the entry count.
    int needed = 4;
    int32_t count = 0;
    ifaddrs *list = nullptr;
    // A failure other than ENOMEM leaves list null, so the table reports 0 entries and a size of
    // 4.
    if (getifaddrs(&list) != 0) {
        int err = errno;
        log_print(VLOG_WARN, "%s, getifaddrs error: %d\n", "get_ifinfo_table", err);
        if (err == ENOMEM) {
            return -1;
        }
    }
    ifaddrs_ptr guard(list);
    auto *bytes = static_cast<char *>(table);
    for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        // An interface counts only when it is both up and running.
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        // needed grows for every qualifying entry, even past capacity, so *size reports the whole
        // size. Capacity 144 with three entries: needed goes 74, 144, 214; two are written, the
        // function returns 0 and *size is 214.
        needed += static_cast<int>(sizeof(IFINFO_ENTRY));
        if (capacity < needed) {
            continue;
        }
        IFINFO_ENTRY e{};
        e.family = ifa->ifa_addr->sa_family;
        e.prefix_len = static_cast<uint16_t>(ifa->ifa_netmask != nullptr ? netmask_to_prefix(ifa->ifa_netmask) : 0);
        char text[INET6_ADDRSTRLEN] = "";
        get_ip_str(ifa->ifa_addr, text, sizeof(text));
        // At most 64 characters and a NUL are written, so the last byte of addr stays 0 from the
        // zeroed entry.
        snprintf(e.addr, 65, "%s", text);
        // Entry i starts at 4 + i*70; the entries are packed and unaligned, so the whole entry is
        // copied with memcpy.
        memcpy(bytes + 4 + count * static_cast<int>(sizeof(IFINFO_ENTRY)), &e, sizeof(e));
        count++;
    }
    // The count is written whenever it fits and is the number of entries actually written, even
    // when some did not fit.
    if (capacity >= 4) {
        memcpy(bytes, &count, sizeof(count));
    }
    *size = needed;
    return capacity >= needed ? 1 : 0;
}

namespace {

// The interface table's entries, read with a second call when the first
// buffer is short.
std::vector<IFINFO_ENTRY> read_ifinfo_entries()
{
    // 15000 bytes hold (15000 - 4) / 70 = 214 entries.
    std::vector<char> buf(15000);
    int size = static_cast<int>(buf.size());
    int rc = get_ifinfo_table(buf.data(), &size);
    // On 0, size now holds the needed size and one more try is made; if the table grew between the
    // calls, or memory ran out, the result is empty.
    if (rc == 0) {
        buf.resize(static_cast<size_t>(size));
        rc = get_ifinfo_table(buf.data(), &size);
    }
    std::vector<IFINFO_ENTRY> entries;
    if (rc != 1) {
        return entries;
    }
    int32_t count;
    memcpy(&count, buf.data(), sizeof(count));
    // A count the buffer cannot hold gives no entries.
    if (count <= 0 || static_cast<size_t>(count) > (buf.size() - 4) / sizeof(IFINFO_ENTRY)) {
        return entries;
    }
    entries.resize(static_cast<size_t>(count));
    memcpy(entries.data(), buf.data() + 4, entries.size() * sizeof(IFINFO_ENTRY));
    return entries;
}

}  // namespace

int get_local_ip_addr(sockaddr *addr)
{
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        return 0;
    }
    int family = addr->sa_family;
    // The unspecified address of the family makes get_route_if_ip use the default route.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    if (get_route_if_ip(reinterpret_cast<sockaddr *>(&any), addr)) {
        return 1;
    }
    // Failing that, the first up and running interface address of the family is used, which can be
    // a loopback one.
    for (const IFINFO_ENTRY &e : read_ifinfo_entries()) {
        if (e.family != family) {
            continue;
        }
        uint8_t bytes[16];
        // A first matching entry that does not parse ends the search with 0; no later entry is
        // tried.
        if (inet_pton(family, e.addr, bytes) != 1) {
            return 0;
        }
        fill_address(family, bytes, 0, addr);
        return 1;
    }
    return 0;
}

int is_local_subnet_address(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    // Only these two exact texts are taken as loopback here; any other form goes through the
    // prefix test.
    if (strcmp(text, "127.0.0.1") == 0 || strcmp(text, "::1") == 0) {
        return 1;
    }
    uint8_t want[16];
    int family = AF_INET;
    // The text is tried as IPv4 first, then as IPv6.
    if (inet_pton(AF_INET, text, want) != 1) {
        family = AF_INET6;
        if (inet_pton(AF_INET6, text, want) != 1) {
            return 0;
        }
    }
    for (const IFINFO_ENTRY &e : read_ifinfo_entries()) {
        uint8_t have[16];
        if (e.family != family || inet_pton(family, e.addr, have) != 1) {
            continue;
        }
        // Each interface's own prefix length is used; an entry with prefix 0 matches any address
        // of its family.
        if (same_prefix(want, have, addr_size(family), e.prefix_len)) {
            return 1;
        }
    }
    return 0;
}

const char *get_default_gateway()
{
    // One static buffer, overwritten by each call.
    static char text[64];
    text[0] = '\0';
    route_info ri;
    if (default_route(AF_INET, &ri) && ri.has_gateway) {
        in_addr a;
        memcpy(&a, ri.gateway, 4);
        // A zero gateway gives the empty text.
        if (a.s_addr != 0) {
            inet_ntop(AF_INET, &a, text, sizeof(text));
        }
    }
    return text;
}

const char *get_dns_server()
{
    static char text[64];
    text[0] = '\0';
    // The "e" mode flag opens the file close-on-exec.
    FILE *f = fopen("/etc/resolv.conf", "re");
    if (f == nullptr) {
        return text;
    }
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        char word[16];
        char addr[64];
        // The first nameserver line whose value is an IP address is taken. The keyword is read up
        // to 15 characters, and a line longer than 255 characters is read in pieces.
        if (sscanf(line, "%15s %63s", word, addr) == 2 && strcmp(word, "nameserver") == 0 && is_ip_address(addr)) {
            snprintf(text, sizeof(text), "%s", addr);
            break;
        }
    }
    fclose(f);
    return text;
}
