// Host-name resolution, this machine's own addresses and interfaces, address
// texts and tests, a TCP connect with a time-out, a TCP server's listening
// sockets and accepts, the wall clock and the local-time texts. IPv4 and IPv6
// only: any other family is nothing to do.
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

// Listening side of a TCP server. Each server keeps its own log lines: the
// helpers that can fail say how, and those that log take the caller's name.

// The addresses a server listens on for a configured host: a literal binds its
// own family alone, at that address; a name binds what it resolves to, its
// IPv6 address only when want_v6. 1 done, 0 when the text resolves to no
// address of a family to listen on.
int net_listen_host_families(const char *host, int want_v6, NET_ADDRS *addrs);

// This machine's address of family as text, when it is not a loopback one:
// what a server with no configured host names itself by. 1 written, 0 none
// (buf left as it was).
int net_local_host_text(int family, char *buf, int size);

// Sets the family and the port (host order) of both addresses.
void net_addrs_set_port(NET_ADDRS *addrs, int port);

// The step of tcp_listen_socket that failed.
enum { TCP_LISTEN_SOCKET = 1, TCP_LISTEN_BIND = 2, TCP_LISTEN_LISTEN = 3 };

// A non-blocking, close-on-exec TCP socket bound to addr (address reuse on,
// an IPv6 socket IPv6 only) and listening with a backlog of 128; or 0 with
// *failed set to the step that failed and errno as that step left it.
// Nothing is left open on failure.
int tcp_listen_socket(const sockaddr *addr, socklen_t len, int *failed);

// Why a listening socket for addr (with port) did not open, in words an
// administrator can act on, from the step that failed and its errno:
// "Bind 0.0.0.0:80 failed: ports below 1024 need root or the
// CAP_NET_BIND_SERVICE capability". Returns buf.
char *tcp_listen_failure_text(const sockaddr *addr, int failed, int err, char *buf, int size);

// Opens a listening socket with open_one for each family addrs has, into
// *fd4 and *fd6; a family whose socket did not open is cleared from addrs.
// 1 when either socket is open, else 0.
int tcp_listen_addrs(NET_ADDRS *addrs, int (*open_one)(const sockaddr *addr, socklen_t len), int *fd4, int *fd6);

// Takes one waiting connection of the listening socket lfd as a
// non-blocking, close-on-exec socket, its peer's address in *peer. The
// socket, or -1 with *err 0 when none was waiting (or the call was
// interrupted) and the errno of the failure otherwise.
int tcp_accept_peer(int lfd, sockaddr_storage *peer, int *err);

// An accepted stream socket sends at once (no Nagle delay) with buf_size
// bytes of send and receive buffer; an option the kernel refuses is logged
// under who and passed over.
void tcp_set_stream_options(int fd, int buf_size, const char *who);

// Copies peer into the record of its family, v6 for IPv6 and v4 for any
// other; 1 when it was IPv6.
int net_copy_peer(const sockaddr_storage *peer, sockaddr_in *v4, sockaddr_in6 *v6);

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
