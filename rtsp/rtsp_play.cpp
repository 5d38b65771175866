/*
 * Handles DESCRIBE, SETUP and PLAY for one session. DESCRIBE admits the client, opens its media
 * and answers with SDP. SETUP finds the track from its control name in the URL, parses Transport
 * and opens UDP or multicast sockets. PLAY reads scale, range and delivery headers, then starts,
 * resumes or seeks the media. Multicast entries are shared: the first session picks the ports and
 * groups, members copy them, and a leaving owner hands the entry to an heir. A file seek during
 * playback defers the answer: it is sent later by rtsp_play_send_owed_answer. A request that
 * arrives meanwhile can be parked through answer_owed and posted once the answer has gone.
 */
#include "rtsp_play.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "rtsp_bc.h"
#include "rtsp_cfg.h"
#include "rtsp_mcast.h"
#include "rtsp_media_src.h"
#include "rtsp_media_url.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_rtcp.h"
#include "rtsp_rx.h"
#include "rtsp_sdp.h"
#include "rtsp_srv.h"
#include "rtsp_task.h"
#include "rtsp_util.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_text.h"

namespace {

// DESCRIBE gives these names to the video and audio tracks; SETUP finds its track by searching the
// request URL for them.
const char *k_controls[RUA_TRACKS] = {"realvideo", "realaudio", "metadata", "audioback"};

// TLS sessions take the addresses and host names of the rtsps listener.
const RTSP_LISTENER *listener_of(RUA *rua)
{
    return (rua_flags(rua) & RUA_F_TLS) ? &rtsp_srv_ctx.rtsps_listener : &rtsp_srv_ctx.rtsp_listener;
}

// A substring match on the first 255 characters of Require, so the tag also matches inside a
// longer word.
bool require_has(RTSPMSG *msg, const char *tag)
{
    char v[256];
    return rtsp_get_headline_string(msg, "Require", v, sizeof(v)) && strstr(v, tag) != nullptr;
}

// Require onvif-replay sets the replay flag. The replay stream always plays
// as a replay: ONVIF clients such as GStreamer's onvif mode name it by the
// URL and send the tag in no request.
void take_replay_option(RUA *rua, RTSPMSG *msg)
{
    uint32_t mf = __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
    if ((mf & RUA_MF_REPLAY) || require_has(msg, RTSP_ONVIF_REPLAY)) {
        rua_set_flags(rua, RUA_F_REPLAY);
    } else {
        rua_clear_flags(rua, RUA_F_REPLAY);
    }
}

void send_and_free(RUA *rua, RTSPMSG *resp)
{
    rsua_send_rtsp_msg(rua, resp);
    rtsp_free_msg(resp);
}

// In this code 0 means no socket; the field is reset to 0 even when nothing was closed.
void close_fd(int *fd)
{
    if (*fd > 0) {
        close(*fd);
    }
    *fd = 0;
}

// The item at p up to the next ';' (or the end): its length.
int item_len(const char *p)
{
    return (int)strcspn(p, ";");
}

// Reads the named value from rest and keeps the part before '-', so "client_port=5000-5001" gives
// 5000. At most 65534 is allowed, so port + 1 for RTCP still fits 16 bits.
bool parse_port(const char *rest, const char *name, uint16_t *port)
{
    char v[32];
    if (!get_param_value(rest, (int)strlen(rest), name, v, sizeof(v))) {
        return false;
    }
    v[strcspn(v, "-")] = '\0';
    if (v[0] == '\0' || !is_digits(v)) {
        return false;
    }
    long n = strtol(v, nullptr, 10);
    if (n > 65534) {
        return false;
    }
    *port = (uint16_t)n;
    return true;
}

// Writes the UTC time in compact ISO 8601 form, or an empty string when it does not fit in size.
void format_clock(int64_t seconds, char *out, int size)
{
    time_t t = (time_t)seconds;
    tm g{};
    gmtime_r(&t, &g);
    if (size > 0 && strftime(out, (size_t)size, "%Y%m%dT%H%M%SZ", &g) == 0) {
        out[0] = '\0';
    }
}

}  // namespace

int rtsp_play_init()
{
    rtsp_set_req_handler(RTSP_METHOD_DESCRIBE, rtsp_describe_req);
    rtsp_set_req_handler(RTSP_METHOD_SETUP, rtsp_setup_req);
    rtsp_set_req_handler(RTSP_METHOD_PLAY, rtsp_play_req);
    return 1;
}

// Returns 0 to refuse. Accept must be exactly application/sdp, ignoring case.
int rtsp_describe_req(RUA *rua, RTSPMSG *msg)
{
    char accept[32];
    if (!rtsp_get_headline_string(msg, "Accept", accept, sizeof(accept)) ||
        strcasecmp(accept, "application/sdp") != 0) {
        return 0;
    }
    // The query starts after '?', or failing that after the first '&'. An odd srtp value sets SRTP
    // and an even one clears it, so srtp=1 sets it and srtp=2 clears it; with no srtp the flag
    // stays as it was.
    const char *query = strchr(rua->url, '?');
    if (query == nullptr) {
        query = strchr(rua->url, '&');
    }
    char v[32];
    if (query != nullptr && rtsp_media_query_value(query + 1, "srtp", v, sizeof(v))) {
        if (strtol(v, nullptr, 10) & 1) {
            rua_set_flags(rua, RUA_F_SRTP);
        } else {
            rua_clear_flags(rua, RUA_F_SRTP);
        }
    }
    // Admission is asked before any media is opened, so a refused client costs no source.
    if (!rtsp_http_notify(rua, RTSP_NOTIFY_CONNECT)) {
        return 0;
    }
    // A session describes one source; a second DESCRIBE would leak the first.
    if (rua_has_source(rua)) {
        return 0;
    }
    if (!rtsp_media_init(rua)) {
        // A media status of 500 or 503 gets the matching status; any other failure is answered not
        // found.
        rtsp_answer(rua, rua->media_status == 500   ? RTSP_STATUS_SERVER_ERROR
                         : rua->media_status == 503 ? RTSP_STATUS_UNAVAILABLE
                                                    : RTSP_STATUS_NOT_FOUND);
        return 0;
    }
    // A random session id. base_url is the prefix of the per-track URLs in RTP-Info.
    snprintf(rua->sid, sizeof(rua->sid), "%u", rtsp_random_u32());
    snprintf(rua->base_url, sizeof(rua->base_url), "%s", rua->url);
    snprintf(rua->track[RUA_TRACK_VIDEO].control, sizeof(rua->track[0].control), "%s", k_controls[0]);
    snprintf(rua->track[RUA_TRACK_AUDIO].control, sizeof(rua->track[1].control), "%s", k_controls[1]);
    // Default interleaved channels, which a TCP Transport in SETUP replaces.
    rua->track[RUA_TRACK_VIDEO].interleaved = RTSP_VIDEO_CHANNEL;
    rua->track[RUA_TRACK_AUDIO].interleaved = RTSP_AUDIO_CHANNEL;

    // SDP sections only for media the source reports. Audio uses payload type 97 and recvonly.
    uint32_t mf = __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
    if (mf & RUA_MF_VIDEO) {
        rtsp_sdp_video(rua);
    }
    if (mf & RUA_MF_AUDIO) {
        rtsp_sdp_audio(rua, RUA_TRACK_AUDIO, rua->audio.codec, rua->audio.samplerate, rua->audio.channels,
                       rua->audio.bitrate, 97, "recvonly");
    }
    if (g_rtsp_cfg.flags & RTSP_CFG_METADATA) {
        rtsp_sdp_metadata(rua);
    }
    rtsp_bc_describe(rua, msg);
    if (rua_flags(rua) & RUA_F_SRTP) {
        rtsp_srtp_outbound_init(rua);
    }
    if ((g_rtsp_cfg.flags & RTSP_CFG_MULTICAST) && !(rua_flags(rua) & RUA_F_UNICAST)) {
        rtsp_multicast_init(rua);
    }
    RTSPMSG *resp = rsua_build_descibe_response(rua);
    if (resp == nullptr) {
        return 0;
    }
    send_and_free(rua, resp);
    // The state changes only after the response has been sent.
    rua->state = RUA_STATE_DESCRIBED;
    return 1;
}

// Returns 1 when the Transport value is accepted, for example
// "RTP/AVP/TCP;unicast;interleaved=0-1" sets TCP, plain profile, unicast and channel 0. An unknown
// first item leaves the TCP flag and savp as they were and parsing goes on.
int rtsp_parse_transport(RUA *rua, char *transport, int track)
{
    if (strchr(transport, ';') == nullptr) {
        return 0;
    }
    RUA_TRACK *t = &rua->track[track];
    char *p = transport;
    int n = item_len(p);
    // The plain and the secure profile, each over UDP (with or without the
    // lower transport named) or TCP; the answer repeats the profile asked.
    static const struct {
        const char *spec;
        int tcp;
        uint8_t savp;
    } k_specs[] = {{"RTP/AVP", 0, 0},  {"RTP/AVP/UDP", 0, 0},  {"RTP/AVP/TCP", 1, 0},
                   {"RTP/SAVP", 0, 1}, {"RTP/SAVP/UDP", 0, 1}, {"RTP/SAVP/TCP", 1, 1}};
    for (const auto &k : k_specs) {
        if (n == (int)strlen(k.spec) && strncasecmp(p, k.spec, (size_t)n) == 0) {
            if (k.tcp) {
                rua_set_flags(rua, RUA_F_TCP);
            } else {
                rua_clear_flags(rua, RUA_F_TCP);
            }
            t->savp = k.savp;
            break;
        }
    }
    p += n + 1;
    n = item_len(p);
    // Players end the value with the mode ("RTP/AVP;multicast").
    if (p[n] != ';' && p[n] != '\0') {
        return 0;
    }
    if (n == 7 && strncasecmp(p, "unicast", 7) == 0) {
        rua_set_flags(rua, RUA_F_UNICAST);
    } else if (n == 9 && strncasecmp(p, "multicast", 9) == 0) {
        rua_clear_flags(rua, RUA_F_UNICAST);
    } else {
        return 0;
    }
    // Steps over the ';' only when there is one, so a value ending at the mode leaves p on its
    // terminator.
    p += p[n] == ';' ? n + 1 : n;
    uint32_t f = rua_flags(rua);
    if (f & RUA_F_TCP) {
        // Over TCP, interleaved= must come right after the mode: one to three digits, then '-'.
        // The second number is not read, because RTCP always uses channel + 1; so 254 is accepted
        // and 255 refused.
        if (strncmp(p, "interleaved=", 12) != 0) {
            return 0;
        }
        const char *d = p + 12;
        size_t digits = strspn(d, "0123456789");
        if (digits == 0 || digits > 3 || d[digits] != '-') {
            return 0;
        }
        long ch = strtol(d, nullptr, 10);
        // RTCP goes on the next channel, which must exist too.
        if (ch > 254) {
            return 0;
        }
        t->interleaved = (uint16_t)ch;
        return 1;
    }
    // Unicast UDP needs client_port; its RTCP port is the next one.
    if (f & RUA_F_UNICAST) {
        return parse_port(p, "client_port", &t->port) ? 1 : 0;
    }
    // A multicast port is optional; without one, t->port keeps its value and the transport is
    // accepted.
    char v[32];
    if (!get_param_value(p, (int)strlen(p), "port", v, sizeof(v))) {
        return 1;
    }
    return parse_port(p, "port", &t->port) ? 1 : 0;
}

namespace {

// A datagram socket for the local address (its port replaced) with 2 MiB
// buffers, reusable when asked; *addr is what to bind. 0 on failure.
int udp_socket(const char *fn, const sockaddr *local, int port, bool reuse, sockaddr_storage *addr,
               socklen_t *len)
{
    *len = local->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Copies only the size of the family's address, then puts the requested port into the copy.
    memcpy(addr, local, *len);
    if (local->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons((uint16_t)port);
    } else {
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons((uint16_t)port);
    }
    int fd = socket(local->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_print(VLOG_ERROR, "%s, socket SOCK_DGRAM error!\n", fn);
        return 0;
    }
    int on = 1;
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_REUSEADDR error!\r\n", fn);
    }
    int size = 0x200000;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error!\r\n", fn);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error!\r\n", fn);
    }
    return fd;
}

// Closes fd when bind fails, so callers only check for 0 and never close it themselves.
int udp_bind(const char *fn, int fd, const sockaddr_storage *addr, socklen_t len, int port)
{
    if (bind(fd, reinterpret_cast<const sockaddr *>(addr), len) != 0) {
        log_print(VLOG_ERROR, "%s, Bind udp socket fail, port = %d, error = %s\r\n", fn, port,
                  sys_os_get_socket_error());
        close(fd);
        return 0;
    }
    return fd;
}

// Joins the group on the local address's interface (IPv4) or the default
// one (IPv6), with TTL 64 and loop-back on, so players on this host hear it.
bool join_group(const char *fn, int fd, const sockaddr *local, const char *group)
{
    int loop = 1;
    if (local->sa_family == AF_INET6) {
        int hops = 64;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop));
        ipv6_mreq mreq{};
        if (inet_pton(AF_INET6, group, &mreq.ipv6mr_multiaddr) != 1 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            log_print(VLOG_ERROR, "%s, setsockopt IPV6_JOIN_GROUP error!%s\r\n", fn, sys_os_get_socket_error());
            return false;
        }
        return true;
    }
    unsigned char ttl = 64;
    unsigned char loop4 = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop4, sizeof(loop4));
    ip_mreq mreq{};
    mreq.imr_interface = reinterpret_cast<const sockaddr_in *>(local)->sin_addr;
    if (inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
        log_print(VLOG_ERROR, "%s, setsockopt IP_ADD_MEMBERSHIP error!%s\r\n", fn, sys_os_get_socket_error());
        return false;
    }
    // Only when the local address is a specific IPv4 address; with INADDR_ANY the system picks the
    // interface.
    if (mreq.imr_interface.s_addr != htonl(INADDR_ANY)) {
        // Send on the interface the group was joined on.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof(mreq.imr_interface));
    }
    return true;
}

}  // namespace

// Returns the bound socket, or 0 after any failure.
int rsua_init_udp_connection(const sockaddr *local, int port)
{
    const char *fn = "rsua_init_udp_connection";
    sockaddr_storage addr;
    socklen_t len;
    int fd = udp_socket(fn, local, port, false, &addr, &len);
    return fd > 0 ? udp_bind(fn, fd, &addr, len, port) : 0;
}

// Order: create, join the group, then bind; a failed join closes the socket.
int rsua_init_mc_connection(const sockaddr *local, int port, const char *group)
{
    const char *fn = "rsua_init_mc_connection";
    sockaddr_storage addr;
    socklen_t len;
    // Reusable, so that players on this host can bind the group port too.
    int fd = udp_socket(fn, local, port, true, &addr, &len);
    if (fd <= 0) {
        return 0;
    }
    if (!join_group(fn, fd, local, group)) {
        close(fd);
        return 0;
    }
    return udp_bind(fn, fd, &addr, len, port);
}

// A session that finds an existing entry becomes a member and copies the owner's SSRC, server
// ports and group per track. If the owner's index no longer resolves, nothing is copied.
// Otherwise, when an idle entry is taken, this session picks the ports and groups itself.
void rtsp_multicast_init(RUA *rua)
{
    RMC_ENTRY *e = rmc_add_user(rua);
    if (e != nullptr) {
        RUA *owner = e->owner >= 0 ? rsua_get_rua_by_index((uint32_t)e->owner) : nullptr;
        if (owner == nullptr) {
            return;
        }
        for (int i = 0; i < RUA_TRACKS; i++) {
            RUA_TRACK *t = &rua->track[i];
            const RUA_TRACK *o = &owner->track[i];
            t->ssrc = o->ssrc;
            t->server_port = o->server_port;
            memcpy(t->mcast_addr, o->mcast_addr, sizeof(t->mcast_addr));
            // The group is encrypted once, with the owner's keys: members
            // must describe those keys, and an heir must send with them.
            if ((rua_flags(rua) & RUA_F_SRTP) && (rua_flags(owner) & RUA_F_SRTP) && t->pt_num > 0 &&
                i != RUA_TRACK_BACKCHANNEL) {
                memcpy(t->key, o->key, RTSP_SRTP_KEY_LEN);
                rtsp_srtp_outbound_rekey(rua, i);
            }
        }
        return;
    }
    if (!rmc_get_idle(rua)) {
        return;
    }
    // Eight ports per session and two per track. For example, base 20000, session 3, track 1 gives
    // RTP 20026 and RTCP 20027, the same formula as unicast SETUP.
    int base = g_rtsp_cfg.udp_base_port + 8 * (int)rsua_get_index(rua);
    for (int i = 0; i < RUA_TRACKS; i++) {
        RUA_TRACK *t = &rua->track[i];
        t->server_port = (uint16_t)(base + 2 * i);
        uint32_t r = rtsp_random_u32();
        // An IPv6-only session gets an ff16 group; any other gets a random 232.x.y.z group.
        if (rua->is_v6 && !rua->is_v4) {
            snprintf(t->mcast_addr, sizeof(t->mcast_addr), "ff16:0:0:0:0:%x:%x:%x", (r & 0xFFFF) % 65535,
                     (r >> 16) % 65535, rtsp_random_u32() % 65535);
        } else {
            snprintf(t->mcast_addr, sizeof(t->mcast_addr), "232.%u.%u.%u", r & 0xFF, (r >> 8) & 0xFF,
                     (r >> 16) & 0xFF);
        }
    }
}

// A member only removes itself. An owner removes its entry, and rmc_del_owner may name an heir to
// take it on.
void rtsp_multicast_leave(RUA *rua)
{
    uint32_t f = rua_flags(rua);
    if (f & RUA_F_MC_USER) {
        rmc_del_user(rua);
        return;
    }
    if (!(f & RUA_F_MC_OWNER)) {
        return;
    }
    RUA *heir = nullptr;
    rmc_del_owner(rua, &heir);
    if (heir == nullptr) {
        return;
    }
    // The heir goes on with the group's sequence numbers, so receivers see
    // one stream.
    for (int i = 0; i < RUA_TRACKS; i++) {
        heir->track[i].seq = rua->track[i].seq;
    }
    uint32_t hf = rua_flags(heir);
    // The heir is restarted only when it is playing and itself multicast; TCP or unicast sessions
    // have their own media.
    if (heir->state == RUA_STATE_PLAYING && !(hf & (RUA_F_TCP | RUA_F_UNICAST))) {
        rtsp_media_start(heir);
    }
}

// Makes a session id when none exists yet, as after a SETUP without DESCRIBE. Transport repeats
// the profile and names the pairs in use: interleaved ch and ch + 1, client and server ports, or
// the group with the listener's host for the session's family and ttl 64 as in join_group.
RTSPMSG *rsua_build_setup_response(RUA *rua, int track)
{
    if (rua->sid[0] == '\0') {
        snprintf(rua->sid, sizeof(rua->sid), "%u", rtsp_random_u32());
    }
    RTSPMSG *msg = rsua_build_response(rua, "200 OK");
    if (msg == nullptr) {
        return nullptr;
    }
    RUA_TRACK *t = &rua->track[track];
    uint32_t f = rua_flags(rua);
    const char *profile = t->savp ? "SAVP" : "AVP";
    if (f & RUA_F_TCP) {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/%s/TCP;unicast;interleaved=%u-%u", profile, t->interleaved,
                             t->interleaved + 1);
    } else if (f & RUA_F_UNICAST) {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/%s/UDP;unicast;client_port=%u-%u;server_port=%u-%u", profile,
                             t->port, t->port + 1, t->server_port, t->server_port + 1);
    } else {
        const RTSP_LISTENER *l = listener_of(rua);
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/%s;multicast;destination=%s;source=%s;port=%u-%u;ttl=64", profile,
                             t->mcast_addr, rua->is_v6 && !rua->is_v4 ? l->host6 : l->host4, t->port, t->port + 1);
    }
    return msg;
}

// The track is the first one whose control name appears in the URL. It is marked set up before
// Transport is checked.
int rtsp_setup_req(RUA *rua, RTSPMSG *msg)
{
    int track = -1;
    for (int i = 0; i < RUA_TRACKS; i++) {
        if (rua->track[i].control[0] != '\0' && strstr(rua->url, rua->track[i].control) != nullptr) {
            track = i;
            break;
        }
    }
    if (track < 0) {
        return 0;
    }
    RUA_TRACK *t = &rua->track[track];
    t->setup = 1;
    char transport[256];
    if (!rtsp_get_headline_string(msg, "Transport", transport, sizeof(transport)) ||
        !rtsp_parse_transport(rua, transport, track)) {
        rtsp_answer(rua, "461 Unsupported Transport");  // said before the close
        return 0;
    }
    take_replay_option(rua, msg);
    uint32_t f = rua_flags(rua);
    if (!(f & RUA_F_TCP)) {
        const RTSP_LISTENER *l = listener_of(rua);
        const sockaddr *local;
        // A session with both families binds on the listener's IPv4 address.
        if (rua->is_v4) {
            local = reinterpret_cast<const sockaddr *>(&l->addrs.addr_v4);
        } else if (rua->is_v6) {
            local = reinterpret_cast<const sockaddr *>(&l->addrs.addr_v6);
        } else {
            return 0;
        }
        // Sockets from an earlier SETUP of this track are closed, so a repeated SETUP binds again.
        close_fd(&t->rtp_fd);
        close_fd(&t->rtcp_fd);
        if (f & RUA_F_UNICAST) {
            t->server_port = (uint16_t)(g_rtsp_cfg.udp_base_port + 8 * rsua_get_index(rua) + 2 * track);
            t->rtp_fd = rsua_init_udp_connection(local, t->server_port);
            // RTCP is opened only when RTP succeeded; if RTCP fails, rtcp_fd stays 0 and the
            // answer is still 200.
            t->rtcp_fd = t->rtp_fd > 0 ? rsua_init_udp_connection(local, t->server_port + 1) : 0;
        }
        if (!(f & RUA_F_UNICAST) && t->mcast_addr[0] != '\0') {
            // A member's group port is the owner's: what its client asks
            // cannot move the group the owner already feeds.
            if (t->port == 0 || (rua_flags(rua) & RUA_F_MC_USER)) {
                t->port = t->server_port;
            } else if (t->port != t->server_port) {
                t->server_port = t->port;
            }
            t->rtp_fd = rsua_init_mc_connection(local, t->server_port, t->mcast_addr);
            t->rtcp_fd = t->rtp_fd > 0 ? rsua_init_mc_connection(local, t->server_port + 1, t->mcast_addr) : 0;
        }
        // A socket failure answers 461 but returns 1, so the session stays open in its previous
        // state.
        if (t->rtp_fd <= 0) {
            RTSPMSG *resp = rsua_build_response(rua, "461 Unsupported Transport");
            if (resp != nullptr) {
                send_and_free(rua, resp);
            }
            return 1;
        }
    }
    RTSPMSG *resp = rsua_build_setup_response(rua, track);
    if (resp == nullptr) {
        return 0;
    }
    send_and_free(rua, resp);
    // READY only after the answer has been sent.
    rua->state = RUA_STATE_READY;
    return 1;
}

int64_t rtsp_timegm(const tm *utc)
{
    // timegm normalises the fields it is given, so it works on a copy and the caller's tm stays
    // unchanged. It returns -1 when the time cannot be represented.
    tm copy = *utc;
    time_t t = timegm(&copy);
    return t == (time_t)-1 ? -1 : (int64_t)t;
}

// Returns 1 and sets *seconds for three forms, chosen by separator: "YYYY-MM-DDThh:mm:ss",
// "YYYYMMDDThh:mm:ss" and "YYYYMMDDThhmmss". With no suffix, or '.' and digits, the time is local
// (mktime). "+hh:mm", "+hhmm" and their '-' forms shift it to UTC. Any other suffix, such as Z, is
// taken as UTC.
int rtsp_parse_time(const char *text, int64_t *seconds)
{
    tm fields{};
    char suffix[32] = "";
    int n;
    // Field widths keep every number far from the int range, and each field
    // is bounded before any arithmetic on it.
    const char *fmt = strchr(text, '-') != nullptr   ? "%6d-%4d-%4dT%4d:%4d:%4d%31s"
                      : strchr(text, ':') != nullptr ? "%4d%2d%2dT%4d:%4d:%4d%31s"
                                                     : "%4d%2d%2dT%2d%2d%2d%31s";
    n = sscanf(text, fmt, &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min,
               &fields.tm_sec, suffix);
    if (n < 6) {
        return 0;
    }
    // A year of 1 is taken as 1970.
    if (fields.tm_year == 1) {
        fields.tm_year = 1970;
    }
    // Hour 24 and second 60 pass the checks; mktime or timegm then roll them into the next day or
    // minute.
    if (fields.tm_year < 0 || fields.tm_year > 9999 || fields.tm_mon < 1 || fields.tm_mon > 12 ||
        fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour < 0 || fields.tm_hour > 24 ||
        fields.tm_min < 0 || fields.tm_min > 59 || fields.tm_sec < 0 || fields.tm_sec > 60) {
        return 0;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    bool local = suffix[0] == '\0' || (suffix[0] == '.' && suffix[1] != '\0' && is_digits(suffix + 1));
    if (local) {
        fields.tm_isdst = -1;
        time_t t = mktime(&fields);
        *seconds = t == (time_t)-1 ? -1 : (int64_t)t;
        return 1;
    }
    if (suffix[0] == '+' || suffix[0] == '-') {
        int hh = 0, mm = 0;
        if (suffix[3] == ':') {
            sscanf(suffix + 1, "%2d:%2d", &hh, &mm);
        } else {
            sscanf(suffix + 1, "%2d%2d", &hh, &mm);
        }
        if (hh < 0 || hh > 23 || mm < 0 || mm > 59) {
            return 0;
        }
        int sign = suffix[0] == '+' ? 1 : -1;
        // For example, 10:00 with suffix "+02:00" becomes hour 8 UTC; timegm normalises fields
        // that go negative.
        fields.tm_hour -= sign * hh;
        fields.tm_min -= sign * mm;
    }
    *seconds = rtsp_timegm(&fields);
    return 1;
}

namespace {

// An npt number within a sane span; NaN becomes 0.
double npt_bounded(double v)
{
    // Positive values are clipped to RTSP_NPT_MAX. Negative values within -RTSP_NPT_MAX are kept,
    // and anything else, NaN included, becomes 0.
    if (!(v > 0)) {
        return v < 0 && v >= -RTSP_NPT_MAX ? v : 0;
    }
    return v > RTSP_NPT_MAX ? RTSP_NPT_MAX : v;
}

// Whole seconds of an npt number; nothing outside a sane span (or NaN)
// reaches the integer conversion.
int64_t npt_seconds(double v)
{
    return (int64_t)npt_bounded(v);
}

}  // namespace

// Returns 1 and stores the range in rua only after every check passes; on 0, the previous range
// stays. Accepts "npt=a-b", "npt=a-", "npt=-b", "npt=now-" with or without an end, and
// "clock=start[-end]".
int rtsp_parse_range(RUA *rua, const char *range)
{
    double a = 0, b = 0;
    int pos = -1, after = -1;
    int64_t start = 0, end = 0;
    char s1[128] = "", s2[128] = "";
    double npt_start = 0, npt_end = 0;
    uint32_t type = 0;
    int now = 0;
    if (sscanf(range, "npt = %lf - %lf", &a, &b) == 2) {
        // A time before the start of the stream names no place.
        if (a < 0 || b < 0) {
            return 0;
        }
        npt_start = npt_bounded(a);
        npt_end = npt_bounded(b);
    } else if (sscanf(range, "npt = %n%lf%n", &pos, &a, &after) == 1 && pos >= 0 && after > pos) {
        const char *rest = range + after + strspn(range + after, " \t");
        if (range[pos] == '-') {
            // "-x" is a range up to x; "-x-" would start before the stream.
            if (*rest != '\0') {
                return 0;
            }
            npt_end = npt_bounded(-a);
        } else {
            npt_start = npt_bounded(a);
        }
    } else if (sscanf(range, "npt = now - %lf", &b) == 1) {
        if (b < 0) {
            return 0;
        }
        npt_end = npt_bounded(b);
        now = 1;
    } else if (pos = -1, sscanf(range, "npt = now -%n", &pos), pos > 0 && range[pos + strspn(range + pos, " ")] == '\0') {
        now = 1;
    } else if (pos = -1, sscanf(range, "clock = %n", &pos), pos > 0) {
        // A clock time that does not parse becomes 0, which leaves that side open.
        int parts = sscanf(range + pos, "%127[^-]-%127[^\r\n]", s1, s2);
        if (parts < 1) {
            return 0;
        }
        if (!rtsp_parse_time(s1, &start)) {
            start = 0;
        }
        if (parts == 2 && !rtsp_parse_time(s2, &end)) {
            end = 0;
        }
        type = 1;
    } else {
        return 0;
    }
    if (type == 0) {
        start = npt_seconds(npt_start);
        end = npt_seconds(npt_end);
    }
    uint32_t mf = __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
    bool file = (mf & RUA_MF_FILE) && !(mf & RUA_MF_REPLAY);
    // An end of 0 is open; a nonzero end before the start is refused.
    if (type == 0 ? (npt_end > 0 && npt_end < npt_start) : (end > 0 && end < start)) {
        return 0;
    }
    // A file has no wall-clock time to seek to, and nothing past its end.
    if (file && (type == 1 || (!now && rua->media_duration > 0 && npt_start * 1000 >= (double)rua->media_duration))) {
        return 0;
    }
    rua->range_type = type;
    rua->range_now = now;
    rua->range_start = start;
    rua->range_end = end;
    rua->npt_start = npt_start;
    rua->npt_end = npt_end;
    return 1;
}

namespace {

// Status, Server, CSeq, Date and Scale: what the request alone decides.
RTSPMSG *play_response_head(RUA *rua)
{
    // Its Session line comes later, with the time-out.
    RTSPMSG *msg = rsua_build_ok_lines(rua, "rsua_build_play_response", false);
    if (msg != nullptr && (rua_flags(rua) & RUA_F_SCALE)) {
        // scale is stored times 100, so 200 is sent as 2.000000.
        rtsp_add_tx_msg_line(msg, "Scale", "%f", rua->scale / 100.0);
    }
    return msg;
}

// Range, Session and RTP-Info: the place served and the first packet of
// each track from there. Only the senders change the sequence numbers; the
// answer names the next one each will send.
void play_response_tail(RUA *rua, RTSPMSG *msg)
{
    uint32_t f = rua_flags(rua);
    int64_t pos_ms = __atomic_load_n(&rua->media_pos, __ATOMIC_SEQ_CST);
    // A replay names its clock range when a start was given. A file or live range goes by npt.
    // With no Range, the answer gives the current media position.
    if (f & RUA_F_REPLAY) {
        if ((f & RUA_F_RANGE) && rua->range_start != 0) {
            char s[32], e[32];
            format_clock(rua->range_start, s, sizeof(s));
            if (rua->range_end > 0) {
                format_clock(rua->range_end, e, sizeof(e));
                rtsp_add_tx_msg_line(msg, "Range", "clock=%s-%s", s, e);
            } else {
                rtsp_add_tx_msg_line(msg, "Range", "clock=%s-", s);
            }
        }
    } else if (f & RUA_F_RANGE) {
        // A file answers where it really starts: the key frame at or before
        // the time asked for, or where it stands for "now".
        bool file = (__atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST) & RUA_MF_FILE) != 0;
        double start = file ? (double)pos_ms / 1000.0 : rua->npt_start;
        if (rua->npt_end > 0) {
            rtsp_add_tx_msg_line(msg, "Range", "npt=%.3f-%.3f", start, rua->npt_end);
        } else {
            rtsp_add_tx_msg_line(msg, "Range", "npt=%.3f-", start);
        }
    } else {
        rtsp_add_tx_msg_line(msg, "Range", "npt=%.3f-", (double)pos_ms / 1000.0);
    }
    rtsp_add_tx_msg_line(msg, "Session", "%s;timeout=%d", rua->sid, rtsp_srv_ctx.session_timeout);

    char info[4096] = "";
    int len = 0;
    uint32_t mf = __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
    static const uint32_t k_flags[3] = {RUA_MF_VIDEO, RUA_MF_AUDIO, RUA_MF_METADATA};
    for (int i = 0; i < 3; i++) {
        RUA_TRACK *t = &rua->track[i];
        if (!(mf & k_flags[i]) || !t->setup) {
            continue;
        }
        // RTP sequence numbers are 16 bits. rtptime uses the audio sample rate for audio and 90
        // kHz for other tracks.
        uint32_t seq = __atomic_load_n(&t->seq, __ATOMIC_SEQ_CST) & 0xFFFF;
        uint32_t rtptime;
        if (i == RUA_TRACK_AUDIO) {
            rtptime = sys_get_clock_time(rua->audio.samplerate);
            // Audio without times of its own goes on from here.
            __atomic_store_n(&rua->audio_ts_next, (uint64_t)1 << 32 | rtptime, __ATOMIC_SEQ_CST);
        } else {
            rtptime = sys_get_clock_time(90000);
        }
        int n = snprintf(info + len, sizeof(info) - (size_t)len, "%surl=%s/%s;seq=%u;rtptime=%u", len ? "," : "",
                         rua->base_url, t->control, seq, rtptime);
        // Stops at the first track that would not fit in 4096 bytes; tracks already written stay.
        if (n < 0 || len + n >= (int)sizeof(info)) {
            break;
        }
        len += n;
    }
    if (len > 0) {
        rtsp_add_tx_msg_line(msg, "RTP-Info", "%s", info);
    }
}

}  // namespace

// The whole answer on the path where nothing is deferred.
RTSPMSG *rsua_build_play_response(RUA *rua)
{
    RTSPMSG *msg = play_response_head(rua);
    if (msg != nullptr) {
        play_response_tail(rua, msg);
    }
    return msg;
}

// Finishes the deferred seek answer with the position now served and sends it. It resumes a paused
// session when play_resume asks for it. Then it clears answer_owed, marks the request done and
// posts any parked request to the task thread. A parked request that cannot be posted is freed and
// also marked done.
void rtsp_play_send_owed_answer(RUA *rua)
{
    RTSPMSG *msg = rua->play_answer;
    rua->play_answer = nullptr;
    if (msg == nullptr) {
        return;  // a seek without an answer to give (a replay's clock)
    }
    play_response_tail(rua, msg);
    send_and_free(rua, msg);
    if (rua->play_resume) {
        rtsp_media_resume(rua);
    }
    uint32_t was = __atomic_exchange_n(&rua->answer_owed, (uint32_t)RTSP_ANSWER_NONE, __ATOMIC_SEQ_CST);
    rua_rx_request_done(rua);
    if (was == RTSP_ANSWER_PARKED &&
        !rtsp_task_post(rsua_get_index(rua), RTSP_TASK_MSG, rua->parked_msg, rua->parked_generation)) {
        log_print(VLOG_ERROR, "%s, send msg to main task failed!!!\r\n", "rtsp_play_send_owed_answer");
        rtsp_free_msg(rua->parked_msg);
        rua_rx_request_done(rua);
    }
    rtsp_rx_wake();
}

// Returns 1 when msg is now held until the owed answer goes, or 0 when the caller must handle it.
// The fields are written before the compare-exchange, so a sender that sees PARKED also finds the
// message.
int rtsp_play_park(RUA *rua, RTSPMSG *msg, uint32_t generation)
{
    if (__atomic_load_n(&rua->answer_owed, __ATOMIC_SEQ_CST) != RTSP_ANSWER_OWED) {
        return 0;
    }
    rua->parked_msg = msg;
    rua->parked_generation = generation;
    uint32_t owed = RTSP_ANSWER_OWED;
    if (__atomic_compare_exchange_n(&rua->answer_owed, &owed, (uint32_t)RTSP_ANSWER_PARKED, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        return 1;
    }
    // The exchange to NONE in rtsp_play_send_owed_answer won the race, so nothing will post this
    // message.
    rua->parked_msg = nullptr;  // answered meanwhile: handled now
    return 0;
}

// Frees a parked request and any answer not yet sent. The exchange makes the PARKED state and its
// message belong to exactly one caller.
void rtsp_play_release(RUA *rua)
{
    uint32_t was = __atomic_exchange_n(&rua->answer_owed, (uint32_t)RTSP_ANSWER_NONE, __ATOMIC_SEQ_CST);
    if (was == RTSP_ANSWER_PARKED) {
        rtsp_free_msg(rua->parked_msg);
    }
    rua->parked_msg = nullptr;
    rtsp_free_msg(rua->play_answer);
    rua->play_answer = nullptr;
}

int rtsp_play_req(RUA *rua, RTSPMSG *msg)
{
    take_replay_option(rua, msg);
    uint32_t mf = __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
    // Scale is taken only for files; a missing or zero Scale clears it.
    if (mf & RUA_MF_FILE) {
        int scale = 0;
        if (rtsp_get_scale(msg, &scale) && scale != 0) {
            rua->scale = scale;
            rua_set_flags(rua, RUA_F_SCALE);
        } else {
            rua_clear_flags(rua, RUA_F_SCALE);
        }
    }
    rtsp_get_rate_control(msg, &rua->rate_control);
    rtsp_get_immediate(msg, &rua->immediate);
    rtsp_get_frames(msg, &rua->frames, &rua->frames_interval);
    // For each of the first three tracks, writes the low byte of CSeq into bits 8 to 15 of
    // ext_flags and sets 0x20 when immediate is set. For example, CSeq 0x1234 gives 0x34 there.
    // The compare-exchange loop keeps bits that other threads change meanwhile.
    for (int i = 0; i < 3; i++) {
        uint32_t *ext = &rua->track[i].ext_flags;
        uint32_t cur = __atomic_load_n(ext, __ATOMIC_SEQ_CST);
        uint32_t next;
        do {
            next = (cur & ~0xFF00u) | ((rua->cseq & 0xFF) << 8);
            if (rua->immediate) {
                next |= 0x20;
            }
        } while (!__atomic_compare_exchange_n(ext, &cur, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    }
    char range[256];
    // Only a file that is not a replay seeks, and not for "now"; other media get RUA_MF_SEEK.
    bool file = (mf & RUA_MF_FILE) && !(mf & RUA_MF_REPLAY);
    bool seek = false;
    if (rtsp_get_headline_string(msg, "Range", range, sizeof(range))) {
        // Nothing moves for a range that cannot be served.
        if (!rtsp_parse_range(rua, range)) {
            rtsp_answer(rua, RTSP_STATUS_INVALID_RANGE);
            return 1;
        }
        rua_set_flags(rua, RUA_F_RANGE);
        if (file) {
            seek = !rua->range_now;
        } else {
            __atomic_fetch_or(&rua->media_flags, RUA_MF_SEEK, __ATOMIC_SEQ_CST);
        }
    } else {
        rua_clear_flags(rua, RUA_F_RANGE);
    }
    if (!rtsp_bc_play(rua)) {
        return 0;
    }
    // One RTCP receive thread per UDP session, started on the first PLAY.
    if (!(rua_flags(rua) & RUA_F_TCP) && rua->rtcp_thread == nullptr) {
        rua_set_flags(rua, RUA_F_RTCP);
        rua->rtcp_thread = sys_os_create_thread(rtsp_rtcp_rx_thread, rua);
    }
    if (seek && rua->media_thread != nullptr &&
        (rua->state == RUA_STATE_PLAYING || rua->state == RUA_STATE_PAUSED)) {
        // The file's reader seeks and answers: this thread never waits for
        // the session's senders, and the answer leaves before the new place.
        RTSPMSG *head = play_response_head(rua);
        if (head == nullptr) {
            return 0;
        }
        rtsp_media_file_seek_answer(rua, head, rua->state == RUA_STATE_PAUSED);
        // Marks that the answer for this request leaves later, from the file's reader.
        rua->answer_deferred = 1;
        if (rua_flags(rua) & (RUA_F_TCP | RUA_F_UNICAST)) {
            rtsp_multicast_leave(rua);
        }
        rua->state = RUA_STATE_PLAYING;
        return 1;
    }
    if (seek) {
        // The answer names the position served, so a file seeks before it.
        rtsp_media_file_seek(rua);
    }
    RTSPMSG *resp = rsua_build_play_response(rua);
    if (resp == nullptr) {
        return 0;
    }
    send_and_free(rua, resp);
    // A session that plays over TCP or unicast after all is no part of a
    // group: it leaves the entry (an owner hands it on) and gets its own media.
    if (rua_flags(rua) & (RUA_F_TCP | RUA_F_UNICAST)) {
        rtsp_multicast_leave(rua);
    }
    // A paused session resumes and a playing one continues; other states start the media below.
    switch (rua->state) {
    case RUA_STATE_PAUSED:
        rtsp_media_resume(rua);
        rua->state = RUA_STATE_PLAYING;
        return 1;
    case RUA_STATE_PLAYING:
        return 1;
    default:
        // Asked before any media leaves: a refused client gets its answer
        // and the close, never a frame.
        if (!rtsp_http_notify(rua, RTSP_NOTIFY_PLAY)) {
            return 0;
        }
        // A member receives the owner's media through the group.
        if (!(rua_flags(rua) & RUA_F_MC_USER)) {
            rtsp_media_start(rua);
        }
        rua->state = RUA_STATE_PLAYING;
        return 1;
    }
}
