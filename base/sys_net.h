// Host-name resolution, this machine's own addresses and interfaces, address
// texts and tests, a TCP connect with a time-out, the wall clock and the
// local-time texts. IPv4 and IPv6 only: any other family is nothing to do.
#pragma once

#include <cstdint>
#include <ctime>

#include <netinet/in.h>
#include <sys/socket.h>

// A resolved host: at most one address per family, ports left 0 for the
// caller to fill in (network byte order).
struct NET_ADDRS {
    int32_t has_v4;
    int32_t has_v6;
    sockaddr_in addr_v4;
    sockaddr_in6 addr_v6;
};

// Wall-clock reading: seconds since 1970-01-01 UTC and microseconds
// (0-999999). The seconds field is to be read as unsigned past 2038.
struct SYS_TIMEVAL {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Interface table written by get_ifinfo_table: a 32-bit count followed by
// that many packed 70-byte entries. The family is the native AF_INET or
// AF_INET6 value.
#pragma pack(push, 1)
struct IFINFO_ENTRY {
    uint16_t family;
    uint16_t prefix_len;  // on-link prefix length
    char addr[66];        // address text, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(IFINFO_ENTRY) == 70, "interface table entries are 70 bytes");

// kind 0 TCP, 1 UDP. Keeps the last IPv4 and the last IPv6 result. 1 when
// resolution succeeded (test the flags), 0 on failure or another kind.
int get_address_by_name(const char *host, int kind, NET_ADDRS *addrs);

// The address to connect to of a resolved host, IPv4 before IPv6, copied to
// ss with port (host order) filled in; its length, 0 when there is none.
socklen_t net_pick_addr(const NET_ADDRS *addrs, int port, sockaddr_storage *ss);

// Fills the address of this machine for addr->sa_family: the source address
// of the default route, else the first interface address of that family.
// addr must have room for that family's socket address (sockaddr_storage
// always does). 1 found, 0 not.
int get_local_ip_addr(sockaddr *addr);

// The local address the kernel would send from towards dst (for the
// unspecified address: towards the default route). out must have room for
// dst's family. 1 found, 0 not.
int get_route_if_ip(const sockaddr *dst, sockaddr *out);

// Addresses of the interfaces that are up and running. *size: capacity in
// bytes on entry, size needed on return. 1 all fitted, 0 buffer too small
// (what fitted is written), -1 out of memory.
int get_ifinfo_table(void *table, int *size);

char *get_ip_str(const sockaddr *addr, char *buf, int size);
// 1 when both are the same IPv4 or IPv6 host (ports not compared).
int net_same_host(const sockaddr_storage *a, const sockaddr_storage *b);
int get_ip_port(const sockaddr *addr);  // host order; 0 for another family

int is_ip_address(const char *text);
int is_ipv4_address(const char *text);
int is_ipv6_address(const char *text);
int is_ipv4_loopback(const uint8_t *addr4);
int is_ipv6_loopback(const uint8_t *addr16);
int is_ipv4_linklocal(const uint8_t *addr4);
int is_ipv6_linklocal(const uint8_t *addr16);
int is_loopback_addr(const sockaddr *addr);
int is_linklocal_addr(const sockaddr *addr);

// A connected, blocking TCP socket to addr (with port), or 0 on failure or
// time-out; nothing is left open on failure.
int tcp_connect_timeout(const sockaddr *addr, int timeout_ms);

// Once at start-up: sockets need no library start on Linux, but a peer that
// closes must not kill the process by SIGPIPE. Returns 0.
int network_init();

int sys_gettimeofday(SYS_TIMEVAL *tv);  // 0, -1 for a null record

// Seldom used; the texts live in static buffers (not reentrant).
const char *get_default_gateway();  // IPv4 gateway of the default route, "" when none
const char *get_dns_server();       // first name server of the resolver, "" when none

// get_local_ip_addr as text; "127.0.0.1" or "::1" when there is none (then 0).
int get_local_ip_str(int family, char *buf, int size);
char *prefix_to_netmask_str(int family, int prefix, char *buf, int size);
int netmask_str_to_prefix(const char *mask);
int netmask_to_prefix(const sockaddr *mask);
// 1 for 127.0.0.1, ::1, or an address on the on-link prefix of one of this
// machine's addresses of the same family.
int is_local_subnet_address(const char *text);

// Local-time texts "YYYY-MM-DD hh:mm:ss" (ISO: with 'T'). The readers return
// seconds since 1970, 0 for a text that does not parse; the writers the
// length written.
time_t time_str_to_time(const char *text);
time_t time_iso_str_to_time(const char *text);
int get_time_str(char *buf, int size);
int get_time_str_days(time_t seconds, char *buf, int size, int days);
int get_time_str_months(time_t seconds, char *buf, int size, int months);
int get_time_iso_str(time_t seconds, char *buf, int size);
