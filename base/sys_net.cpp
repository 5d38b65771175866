// Resolution, address texts and tests, TCP connect, clock and time texts.
// The interface and route lookups are in sys_net_if.cpp.
#include "sys_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "sys_log.h"
#include "sys_os.h"

int get_address_by_name(const char *host, int kind, NET_ADDRS *addrs)
{
    if (addrs == nullptr) {
        return 0;
    }
    // addrs is cleared first, so a failed lookup leaves has_v4 and has_v6 at 0.
    memset(addrs, 0, sizeof(*addrs));
    if (host == nullptr || (kind != 0 && kind != 1)) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // kind 0 asks for TCP addresses and kind 1 for UDP. The hints only filter getaddrinfo's
    // results.
    hints.ai_socktype = kind == 0 ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = kind == 0 ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
        return 0;
    }
    // For each family, a later entry overwrites an earlier one, so the last address listed is
    // kept. Ports are zeroed here; net_pick_addr or net_addrs_set_port sets them. The function
    // returns 1 whenever getaddrinfo succeeds, so callers still check has_v4 and has_v6.
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(&addrs->addr_v4, ai->ai_addr, sizeof(sockaddr_in));
            addrs->addr_v4.sin_port = 0;
            addrs->has_v4 = 1;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            memcpy(&addrs->addr_v6, ai->ai_addr, sizeof(sockaddr_in6));
            addrs->addr_v6.sin6_port = 0;
            addrs->has_v6 = 1;
        }
    }
    freeaddrinfo(res);
    return 1;
}

socklen_t net_pick_addr(const NET_ADDRS *addrs, int port, sockaddr_storage *ss)
{
    // IPv4 wins when both families are known. With neither set, the result is 0 and ss is left
    // untouched.
    if (addrs->has_v4) {
        sockaddr_in a = addrs->addr_v4;
        a.sin_port = htons(static_cast<uint16_t>(port));
        memcpy(ss, &a, sizeof(a));
        return sizeof(a);
    }
    if (addrs->has_v6) {
        sockaddr_in6 a = addrs->addr_v6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        memcpy(ss, &a, sizeof(a));
        return sizeof(a);
    }
    return 0;
}

int net_same_host(const sockaddr_storage *a, const sockaddr_storage *b)
{
    // Only the addresses are compared, never the ports, so two connections from one peer match.
    if (a->ss_family != b->ss_family) {
        return 0;
    }
    if (a->ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    }
    if (a->ss_family == AF_INET6) {
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return 0;
}

char *get_ip_str(const sockaddr *addr, char *buf, int size)
{
    if (addr == nullptr || buf == nullptr || size <= 0) {
        return buf;
    }
    // Other families leave buf as the caller filled it.
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, buf, static_cast<socklen_t>(size));
    } else if (addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, buf, static_cast<socklen_t>(size));
    }
    return buf;
}

int get_ip_port(const sockaddr *addr)
{
    if (addr == nullptr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    }
    return 0;
}

int is_ipv4_address(const char *text)
{
    in_addr a;
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int is_ipv6_address(const char *text)
{
    in6_addr a;
    return text != nullptr && inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

int is_ip_address(const char *text)
{
    return is_ipv4_address(text) || is_ipv6_address(text) ? 1 : 0;
}

int is_ipv4_loopback(const uint8_t *addr4)
{
    // Any 127.x.x.x address counts as loopback, not only 127.0.0.1.
    return addr4 != nullptr && addr4[0] == 127 ? 1 : 0;
}

int is_ipv6_loopback(const uint8_t *addr16)
{
    if (addr16 == nullptr) {
        return 0;
    }
    for (int i = 0; i < 15; i++) {
        if (addr16[i] != 0) {
            return 0;
        }
    }
    return addr16[15] == 1 ? 1 : 0;
}

int is_ipv4_linklocal(const uint8_t *addr4)
{
    return addr4 != nullptr && addr4[0] == 169 && addr4[1] == 254 ? 1 : 0;
}

int is_ipv6_linklocal(const uint8_t *addr16)
{
    // This tests fe80::/10: the first byte is 0xFE and the top two bits of the second are 10, so
    // second bytes 0x80 through 0xBF match.
    return addr16 != nullptr && addr16[0] == 0xFE && (addr16[1] & 0xC0) == 0x80 ? 1 : 0;
}

int is_loopback_addr(const sockaddr *addr)
{
    if (addr == nullptr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return is_ipv4_loopback(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(addr)->sin_addr));
    }
    if (addr->sa_family == AF_INET6) {
        return is_ipv6_loopback(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr);
    }
    return 0;
}

int is_linklocal_addr(const sockaddr *addr)
{
    if (addr == nullptr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return is_ipv4_linklocal(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(addr)->sin_addr));
    }
    if (addr->sa_family == AF_INET6) {
        return is_ipv6_linklocal(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr);
    }
    return 0;
}

namespace {

bool set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

int tcp_connect_timeout(const sockaddr *addr, int timeout_ms)
{
    if (addr == nullptr) {
        return 0;
    }
    socklen_t len;
    if (addr->sa_family == AF_INET) {
        len = sizeof(sockaddr_in);
    } else if (addr->sa_family == AF_INET6) {
        len = sizeof(sockaddr_in6);
    } else {
        return 0;  // "no socket" is 0 everywhere in this code base
    }
    // A negative timeout becomes 0, which means a single poll that returns at once.
    if (timeout_ms < 0) {
        timeout_ms = 0;
    }
    // The socket starts non-blocking so that connect returns at once and poll enforces the
    // timeout. It is switched back to blocking only after a successful connect.
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        log_print(VLOG_ERROR, "%s, socket failed\n", "tcp_connect_timeout");
        return 0;
    }

    bool connected = false;
    if (connect(fd, addr, len) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // poll, not select: descriptors can be 1024 or above.
        uint32_t start = sys_os_get_ms();
        for (;;) {
            uint32_t spent = sys_os_get_ms() - start;
            // The time left is recomputed on each pass, so a poll interrupted by a signal resumes
            // with only the remainder. For example, timeout 3000 with 1200 ms spent polls for
            // 1800.
            int left = spent >= static_cast<uint32_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spent);
            pollfd pfd{fd, POLLOUT, 0};
            int rc = poll(&pfd, 1, left);
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            // Writability alone is not success, since a refused connection also makes the socket
            // writable; SO_ERROR holds the real outcome. A timeout (rc 0) or another poll error
            // leaves connected false.
            if (rc > 0) {
                int err = 0;
                socklen_t elen = sizeof(err);
                connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
            }
            break;
        }
    }
    // If blocking mode cannot be restored, the connected socket is closed and 0 returned.
    if (connected && set_blocking(fd, true)) {
        return fd;
    }
    close(fd);
    return 0;
}

int net_listen_host_families(const char *host, int want_v6, NET_ADDRS *addrs)
{
    if (!get_address_by_name(host, 0, addrs)) {
        return 0;
    }
    // A literal address keeps only its own family, whatever want_v6 says.
    if (is_ip_address(host)) {
        bool v4 = is_ipv4_address(host) != 0;
        addrs->has_v4 = v4 ? 1 : 0;
        addrs->has_v6 = v4 ? 0 : 1;
    } else if (!want_v6) {
        // A name stands for the addresses it resolves to, never for all of
        // this machine's: the administrator chose where to be reachable.
        addrs->has_v6 = 0;
    }
    return addrs->has_v4 || addrs->has_v6 ? 1 : 0;
}

int net_local_host_text(int family, char *buf, int size)
{
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    // Only a non-loopback local address is reported; buf is untouched when 0 is returned.
    if (get_local_ip_addr(reinterpret_cast<sockaddr *>(&local)) &&
        !is_loopback_addr(reinterpret_cast<sockaddr *>(&local))) {
        get_ip_str(reinterpret_cast<sockaddr *>(&local), buf, size);
        return 1;
    }
    return 0;
}

void net_addrs_set_port(NET_ADDRS *addrs, int port)
{
    // The families are written too, so both entries are complete sockaddrs even where the lookup
    // filled neither.
    addrs->addr_v4.sin_family = AF_INET;
    addrs->addr_v6.sin6_family = AF_INET6;
    addrs->addr_v4.sin_port = htons(static_cast<uint16_t>(port));
    addrs->addr_v6.sin6_port = htons(static_cast<uint16_t>(port));
}

int tcp_listen_socket(const sockaddr *addr, socklen_t len, int *failed)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failed = TCP_LISTEN_SOCKET;
        return 0;
    }
    int one = 1;
    // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
    // IPV6_V6ONLY keeps the IPv6 socket off the IPv4 side of the port, so a separate IPv4 socket
    // can bind the same port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (addr->sa_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    // step stays 0 only if both bind and listen succeed; otherwise it names the step that failed,
    // with a backlog of 128 for listen.
    int step = 0;
    if (bind(fd, addr, len) != 0) {
        step = TCP_LISTEN_BIND;
    } else if (listen(fd, 128) != 0) {
        step = TCP_LISTEN_LISTEN;
    }
    if (step != 0) {
        // The caller's log line reports the failed step's errno, not the close's.
        int err = errno;
        close(fd);
        errno = err;
        *failed = step;
        return 0;
    }
    return fd;
}

char *tcp_listen_failure_text(const sockaddr *addr, int failed, int err, char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return buf;
    }
    char ip[INET6_ADDRSTRLEN] = "";
    get_ip_str(addr, ip, sizeof(ip));
    int port = get_ip_port(addr);
    bool v6 = addr != nullptr && addr->sa_family == AF_INET6;
    char reason[160];
    if (err == EACCES && port > 0 && port < 1024) {
        snprintf(reason, sizeof(reason), "ports below 1024 need root or the CAP_NET_BIND_SERVICE capability");
    } else if (err == EADDRINUSE) {
        snprintf(reason, sizeof(reason), "already in use");
    } else if (err == EADDRNOTAVAIL) {
        snprintf(reason, sizeof(reason), "not an address of this machine");
    } else {
        snprintf(reason, sizeof(reason), "%s", strerror(err));
    }
    // Any failed value other than socket and listen is reported as "Bind".
    const char *step = failed == TCP_LISTEN_SOCKET ? "Socket for" : failed == TCP_LISTEN_LISTEN ? "Listen on" : "Bind";
    snprintf(buf, static_cast<size_t>(size), "%s %s%s%s:%d failed: %s", step, v6 ? "[" : "", ip, v6 ? "]" : "", port,
             reason);
    return buf;
}

int tcp_listen_addrs(NET_ADDRS *addrs, int (*open_one)(const sockaddr *addr, socklen_t len), int *fd4, int *fd6)
{
    // Each family's flag is cleared when its socket could not be opened, so afterwards has_v4 and
    // has_v6 name exactly the sockets that exist. fd4 and fd6 keep the caller's values for
    // families not requested.
    if (addrs->has_v4) {
        *fd4 = open_one(reinterpret_cast<sockaddr *>(&addrs->addr_v4), sizeof(addrs->addr_v4));
        addrs->has_v4 = *fd4 > 0 ? 1 : 0;
    }
    if (addrs->has_v6) {
        *fd6 = open_one(reinterpret_cast<sockaddr *>(&addrs->addr_v6), sizeof(addrs->addr_v6));
        addrs->has_v6 = *fd6 > 0 ? 1 : 0;
    }
    // The result is 1 when at least one socket opened, judged by a positive descriptor.
    return (*fd4 > 0 || *fd6 > 0) ? 1 : 0;
}

int tcp_accept_peer(int lfd, sockaddr_storage *peer, int *err)
{
    socklen_t plen = sizeof(*peer);
    // accept4 sets non-blocking and close-on-exec on the new socket in the same call. EAGAIN,
    // EWOULDBLOCK and EINTR only mean nothing was waiting: err stays 0 and the caller sees cfd < 0
    // with no error.
    int cfd = accept4(lfd, reinterpret_cast<sockaddr *>(peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    *err = 0;
    if (cfd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        *err = errno;
    }
    return cfd;
}

void tcp_set_stream_options(int fd, int buf_size, const char *who)
{
    int one = 1;
    // Each failure only logs a warning with who, and the connection is used regardless.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt TCP_NODELAY error[%d]\r\n", who, errno);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error[%d]\r\n", who, errno);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof(buf_size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error[%d]\r\n", who, errno);
    }
}

int net_copy_peer(const sockaddr_storage *peer, sockaddr_in *v4, sockaddr_in6 *v6)
{
    // For an IPv6 peer, only v6 is filled and 1 returned. Any other family is copied as IPv4 and
    // returns 0.
    if (peer->ss_family == AF_INET6) {
        memcpy(v6, peer, sizeof(*v6));
        return 1;
    }
    memcpy(v4, peer, sizeof(*v4));
    return 0;
}

int network_init()
{
    // Ignoring SIGPIPE turns a write to a closed peer into an EPIPE error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int sys_gettimeofday(SYS_TIMEVAL *tv)
{
    if (tv == nullptr) {
        return -1;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Past 2038 the field wraps; readers take it as unsigned.
    tv->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(ts.tv_sec));
    // Nanoseconds become microseconds, which always fall in 0..999999.
    tv->tv_usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}

int get_local_ip_str(int family, char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(family);
    if ((family == AF_INET || family == AF_INET6) && get_local_ip_addr(reinterpret_cast<sockaddr *>(&ss))) {
        get_ip_str(reinterpret_cast<sockaddr *>(&ss), buf, size);
        return 1;
    }
    // On failure, the loopback text of the family is written as a fallback, but the return is
    // still 0.
    snprintf(buf, static_cast<size_t>(size), "%s", family == AF_INET6 ? "::1" : "127.0.0.1");
    return 0;
}

char *prefix_to_netmask_str(int family, int prefix, char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return buf;
    }
    if (prefix < 0) {
        prefix = 0;
    }
    if (family == AF_INET) {
        if (prefix > 32) {
            prefix = 32;
        }
        in_addr a;
        a.s_addr = htonl(prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix));
        inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size));
    } else if (family == AF_INET6) {
        if (prefix > 128) {
            prefix = 128;
        }
        in6_addr a{};
        int i = 0;
        // Whole 0xFF bytes come first, then the partial byte. Prefix 68 gives eight 0xFF bytes and
        // then 0xF0 (0xFF00 >> 4, cut to 8 bits), printed as "ffff:ffff:ffff:ffff:f000::".
        for (; prefix >= 8; prefix -= 8) {
            a.s6_addr[i++] = 0xFF;
        }
        if (prefix > 0) {
            a.s6_addr[i] = static_cast<uint8_t>(0xFF00 >> prefix);
        }
        inet_ntop(AF_INET6, &a, buf, static_cast<socklen_t>(size));
    }
    return buf;
}

namespace {

int leading_ones(const uint8_t *bytes, int count)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            if ((bytes[i] >> bit & 1) == 0) {
                return n;
            }
            n++;
        }
    }
    return n;
}

}  // namespace

int netmask_str_to_prefix(const char *mask)
{
    if (mask == nullptr) {
        return 0;
    }
    in_addr a4;
    if (inet_pton(AF_INET, mask, &a4) == 1) {
        return leading_ones(reinterpret_cast<const uint8_t *>(&a4), 4);
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, mask, &a6) == 1) {
        return leading_ones(a6.s6_addr, 16);
    }
    // Text that is neither an IPv4 nor an IPv6 address gives prefix 0.
    return 0;
}

int netmask_to_prefix(const sockaddr *mask)
{
    if (mask == nullptr) {
        return 0;
    }
    if (mask->sa_family == AF_INET) {
        return leading_ones(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr), 4);
    }
    if (mask->sa_family == AF_INET6) {
        return leading_ones(reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr, 16);
    }
    return 0;
}

// ---- local-time texts ----

namespace {

time_t parse_time(const char *text, const char *format)
{
    if (text == nullptr) {
        return 0;
    }
    // Leading spaces and tabs are skipped. Text without all six fields, or a time mktime cannot
    // represent, returns 0.
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    tm t{};
    if (sscanf(text, format, &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
        return 0;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;  // let the time-zone rules decide
    time_t r = mktime(&t);
    return r == static_cast<time_t>(-1) ? 0 : r;
}

int format_fields(char *buf, int size, const char *format, int year, int mon, int day, int hour, int min, int sec)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    int n = snprintf(buf, static_cast<size_t>(size), format, year, mon, day, hour, min, sec);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // The count returned is of characters actually stored, so a truncated text reports size - 1
    // rather than snprintf's would-be length.
    return n < size ? n : size - 1;
}

int format_local(time_t seconds, char *buf, int size, const char *format)
{
    tm t{};
    if (localtime_r(&seconds, &t) == nullptr) {
        if (buf != nullptr && size > 0) {
            buf[0] = '\0';
        }
        return 0;
    }
    return format_fields(buf, size, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

const char k_time_format[] = "%04d-%02d-%02d %02d:%02d:%02d";
const char k_time_iso_format[] = "%04d-%02d-%02dT%02d:%02d:%02d";

}  // namespace

time_t time_str_to_time(const char *text)
{
    return parse_time(text, k_time_format);
}

time_t time_iso_str_to_time(const char *text)
{
    return parse_time(text, k_time_iso_format);
}

int get_time_str(char *buf, int size)
{
    return format_local(time(nullptr), buf, size, k_time_format);
}

int get_time_str_days(time_t seconds, char *buf, int size, int days)
{
    // Whole days of 86400 seconds keep the clock time, except across a daylight-saving change,
    // where the local hour shifts by the offset.
    return format_local(seconds + static_cast<time_t>(days) * 86400, buf, size, k_time_format);
}

int get_time_str_months(time_t seconds, char *buf, int size, int months)
{
    static const int k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    tm t{};
    if (localtime_r(&seconds, &t) == nullptr) {
        if (buf != nullptr && size > 0) {
            buf[0] = '\0';
        }
        return 0;
    }
    // Months are counted from year 0, so any offset, positive or negative, splits into a year and
    // a month. The day is then clamped: day 31 of month 1 plus one month gives day 28 of month 2,
    // or 29 in a leap year.
    long long total = static_cast<long long>(t.tm_year + 1900) * 12 + t.tm_mon + months;
    long long year = total / 12;
    int mon = static_cast<int>(total % 12);
    // Division truncates toward zero, so a negative total leaves a negative remainder. For
    // example, total -1 gives year 0 and mon -1, corrected here to mon 11 of year -1.
    if (mon < 0) {
        mon += 12;
        year--;
    }
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = k_days[mon] + (mon == 1 && leap ? 1 : 0);
    int day = t.tm_mday > last ? last : t.tm_mday;
    return format_fields(buf, size, k_time_format, static_cast<int>(year), mon + 1, day, t.tm_hour, t.tm_min, t.tm_sec);
}

int get_time_iso_str(time_t seconds, char *buf, int size)
{
    return format_local(seconds, buf, size, k_time_iso_format);
}
