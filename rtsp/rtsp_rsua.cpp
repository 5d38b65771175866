#include "rtsp_rsua.h"
#include "rtsp_publish.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <unistd.h>

#include "http_srv.h"
#include "rtsp_bc.h"
#include "rtsp_http.h"
#include "rtsp_media_src.h"
#include "rtsp_play.h"
#include "rtsp_request.h"
#include "rtsp_sdp.h"
#include "rtsp_srv.h"
#include "rtsp_task.h"
#include "rtsp_ws.h"
#include "sys_log.h"

static_assert(std::is_standard_layout_v<RUA>, "reset_slot clears RUA by offset");

namespace {

PPSN_CTX *g_rua_pool = nullptr;
PPSN_CTX *g_rua_list = nullptr;

// Clears a slot for its next use. The fields shared with the receive thread
// are never written in bulk: a reader that saw the connection lock pointer
// half-cleared would take one lock and release none (or the reverse), and
// the lock would stay held for ever.
void reset_slot(RUA *rua)
{
    memset(rua, 0, offsetof(RUA, flags));
    __atomic_store_n(&rua->flags, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&rua->fd, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&rua->rx_inflight, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&rua->conn_open, 0u, __ATOMIC_SEQ_CST);
}

// Milliseconds left until deadline (sys_os_get_ms time), 0 when passed.
int ms_left(uint32_t deadline)
{
    int32_t d = (int32_t)(deadline - sys_os_get_ms());
    return d > 0 ? d : 0;
}

bool server_stopping()
{
    return __atomic_load_n(&rtsp_srv_ctx.stopping, __ATOMIC_SEQ_CST) != 0;
}

// Looked at between short steps, so that a stop never waits a whole bound.
constexpr int k_stop_step_ms = 100;

bool wait_socket(int fd, short events, uint32_t deadline)
{
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0 || server_stopping()) {
            return false;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, left < k_stop_step_ms ? left : k_stop_step_ms);
        if (r != 0) {
            return r > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
        }
    }
}

// The connection lock within the deadline; false when it stayed taken or
// the server stops.
bool enter_conn_lock(RUA *rua, uint32_t deadline)
{
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0 || server_stopping()) {
            return false;
        }
        if (sys_os_mutex_enter_timeout(rua->ssl_mutex, (uint32_t)(left < k_stop_step_ms ? left : k_stop_step_ms))) {
            return true;
        }
    }
}

int plain_send(RUA *rua, const char *buf, int len, uint32_t deadline)
{
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(rua->sock, buf + sent, (size_t)(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_socket(rua->sock, POLLOUT, deadline)) {
            continue;
        }
        return -1;
    }
    return sent;
}

int tls_send(RUA *rua, const char *buf, int len, uint32_t deadline)
{
    int sent = 0;
    while (sent < len) {
        if (rua->ssl == nullptr) {
            return -1;
        }
        int n = SSL_write(rua->ssl, buf + sent, len - sent);
        if (n > 0) {
            sent += n;
            continue;
        }
        int err = SSL_get_error(rua->ssl, n);
        if (err == SSL_ERROR_WANT_WRITE && wait_socket(rua->sock, POLLOUT, deadline)) {
            continue;
        }
        if (err == SSL_ERROR_WANT_READ && wait_socket(rua->sock, POLLIN, deadline)) {
            continue;
        }
        ERR_clear_error();
        return -1;
    }
    return sent;
}

}  // namespace

uint32_t rua_flags(const RUA *rua)
{
    return __atomic_load_n(&rua->flags, __ATOMIC_SEQ_CST);
}

void rua_set_flags(RUA *rua, uint32_t bits)
{
    __atomic_fetch_or(&rua->flags, bits, __ATOMIC_SEQ_CST);
}

void rua_clear_flags(RUA *rua, uint32_t bits)
{
    __atomic_fetch_and(&rua->flags, ~bits, __ATOMIC_SEQ_CST);
}

uint32_t rua_activity(const RUA *rua)
{
    return __atomic_load_n(&rua->activity, __ATOMIC_SEQ_CST);
}

void rua_set_activity(RUA *rua, uint32_t seconds)
{
    __atomic_store_n(&rua->activity, seconds, __ATOMIC_SEQ_CST);
}

int rua_fd(const RUA *rua)
{
    return __atomic_load_n(&rua->fd, __ATOMIC_SEQ_CST);
}

int rua_conn_open(const RUA *rua)
{
    if (rua->carrier == RUA_CARRIER_SOCKET) {
        return rua_fd(rua) != 0 ? 1 : 0;
    }
    return __atomic_load_n(&rua->conn_open, __ATOMIC_SEQ_CST) != 0 ? 1 : 0;
}

int rua_has_source(const RUA *rua)
{
    return (__atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST) & RUA_MF_SOURCES) != 0 ? 1 : 0;
}

int rua_rx_enter(RUA *rua, uint32_t generation)
{
    // Paired with rtsp_free_rua_res: it clears fd and then waits for rx_busy,
    // this sets rx_busy and then reads fd; one of the two sees the other.
    __atomic_store_n(&rua->rx_busy, 1u, __ATOMIC_SEQ_CST);
    if (rua_fd(rua) == 0 || __atomic_load_n(&rua->generation, __ATOMIC_SEQ_CST) != generation ||
        !(rua_flags(rua) & RUA_F_USED)) {
        __atomic_store_n(&rua->rx_busy, 0u, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

void rua_rx_leave(RUA *rua)
{
    __atomic_store_n(&rua->rx_busy, 0u, __ATOMIC_SEQ_CST);
}

void rua_rx_request_done(RUA *rua)
{
    uint32_t n = __atomic_load_n(&rua->rx_inflight, __ATOMIC_SEQ_CST);
    while (n > 0 && !__atomic_compare_exchange_n(&rua->rx_inflight, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST)) {
    }
}

int rsua_init()
{
    if (g_rua_pool != nullptr) {
        return 1;
    }
    g_rua_pool = pps_ctx_fl_init(RTSP_MAX_SESSIONS, sizeof(RUA), 1);
    if (g_rua_pool == nullptr) {
        return 0;
    }
    g_rua_list = pps_ctx_ul_init(g_rua_pool, 1);
    bool ok = g_rua_list != nullptr;
    for (uint32_t i = 0; ok && i < RTSP_MAX_SESSIONS; i++) {
        auto *rua = static_cast<RUA *>(pps_get_node_by_index(g_rua_pool, i));
        rua->ssl_mutex = sys_os_create_mutex();
        rua->frame_mutex = sys_os_create_mutex();
        ok = rua->ssl_mutex != nullptr && rua->frame_mutex != nullptr && rtsp_bc_slot_init(rua);
    }
    if (!ok) {
        log_print(VLOG_ERROR, "%s, create session pool failed\r\n", "rsua_init");
        rsua_deinit();
        return 0;
    }
    return 1;
}

void rsua_deinit()
{
    if (g_rua_pool != nullptr) {
        for (uint32_t i = 0; i < RTSP_MAX_SESSIONS; i++) {
            auto *rua = static_cast<RUA *>(pps_get_node_by_index(g_rua_pool, i));
            sys_os_destroy_mutex(rua->ssl_mutex);
            rua->ssl_mutex = nullptr;
            sys_os_destroy_mutex(rua->frame_mutex);
            rua->frame_mutex = nullptr;
            rtsp_bc_slot_deinit(rua);
        }
    }
    if (g_rua_list != nullptr) {
        pps_ctx_ul_deinit(g_rua_list);
        free(g_rua_list);
        g_rua_list = nullptr;
    }
    pps_fl_free(g_rua_pool);
    g_rua_pool = nullptr;
}

RUA *rsua_get_idle_rua()
{
    auto *rua = static_cast<RUA *>(pps_fl_pop(g_rua_pool));
    if (rua == nullptr) {
        return nullptr;
    }
    reset_slot(rua);
    // The idle rule reads activity of every slot in use: it must be set
    // before the slot is marked, or a fresh session looks idle for decades.
    rua_set_activity(rua, (uint32_t)rtsp_uptime());
    __atomic_fetch_add(&rua->generation, 1u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&rua->flags, (uint32_t)RUA_F_USED, __ATOMIC_SEQ_CST);
    log_print(VLOG_INFO, "%s, p_sua=%p, index[%u]\r\n", "rsua_get_idle_rua", (void *)rua, rsua_get_index(rua));
    return rua;
}

void rsua_add_rua(RUA *rua)
{
    pps_ctx_ul_add(g_rua_list, rua);
}

void rsua_set_idle_rua(RUA *rua)
{
    if (rua == nullptr) {
        return;
    }
    log_print(VLOG_INFO, "%s, p_rua=%p, index[%u]\r\n", "rsua_set_idle_rua", (void *)rua, rsua_get_index(rua));
    pps_ctx_ul_del(g_rua_list, rua);
    reset_slot(rua);
    pps_fl_push_tail(g_rua_pool, rua);
}

RUA *rsua_get_rua_by_index(uint32_t index)
{
    if (g_rua_pool == nullptr || index >= RTSP_MAX_SESSIONS) {
        return nullptr;
    }
    return static_cast<RUA *>(pps_get_node_by_index(g_rua_pool, index));
}

uint32_t rsua_get_index(RUA *rua)
{
    return pps_get_index(g_rua_pool, rua);
}

RUA *rsua_find_by_cookie(const char *cookie)
{
    if (cookie == nullptr || cookie[0] == '\0') {
        return nullptr;
    }
    RUA *found = nullptr;
    for (RUA *r = rsua_lookup_start(); r != nullptr; r = rsua_lookup_next(r)) {
        if (r->carrier == RUA_CARRIER_TUNNEL && strcmp(r->cookie, cookie) == 0) {
            found = r;
            break;
        }
    }
    rsua_lookup_stop();
    return found;
}

RUA *rsua_lookup_start()
{
    return static_cast<RUA *>(pps_lookup_start(g_rua_list));
}

RUA *rsua_lookup_next(RUA *rua)
{
    return static_cast<RUA *>(pps_lookup_next(g_rua_list, rua));
}

void rsua_lookup_stop()
{
    pps_post_mutex(g_rua_list);
}

uint32_t rsua_get_num()
{
    return g_rua_list != nullptr ? pps_node_count(g_rua_list) : 0;
}

int rtsp_conn_end(RUA *rua)
{
    if (rua == nullptr) {
        return 0;
    }
    if (rua->carrier != RUA_CARRIER_SOCKET) {
        // No lock: a writer blocked on the carrier holds the connection
        // lock, and the shutdown is what wakes it.
        if (__atomic_exchange_n(&rua->conn_open, 0u, __ATOMIC_SEQ_CST) == 0) {
            return 0;
        }
        rtsp_http_conn_shutdown(rua);
        return 1;
    }
    // A writer blocked on a client that reads nothing holds the lock: the
    // shutdown wakes it first, so that nobody waits here for its bound. The
    // descriptor stays open until the slot is released, which no thread
    // that can get here races with.
    int open_fd = rua_fd(rua);
    if (open_fd != 0) {
        shutdown(open_fd, SHUT_RDWR);
    }
    sys_os_mutex_enter(rua->ssl_mutex);
    int fd = rua->fd;
    if (fd != 0) {
        shutdown(fd, SHUT_RDWR);
        __atomic_store_n(&rua->fd, 0, __ATOMIC_SEQ_CST);
    }
    sys_os_mutex_leave(rua->ssl_mutex);
    return fd != 0 ? 1 : 0;
}

int rtsp_conn_send(RUA *rua, const char *buf, int len)
{
    if (rua == nullptr || buf == nullptr || len <= 0) {
        return -1;
    }
    // One bound for the whole send, the wait for the connection lock
    // included: a writer stuck on a client that stopped reading holds the
    // lock for at most the same bound, and nobody waits behind it longer.
    uint32_t deadline = sys_os_get_ms() + RTSP_SEND_TIMEOUT_MS;
    if (!enter_conn_lock(rua, deadline)) {
        if (!server_stopping()) {
            log_print(VLOG_ERROR, "%s, connection busy for %d ms\r\n", "rtsp_conn_send", RTSP_SEND_TIMEOUT_MS);
        }
        rtsp_stop_rua(rua);
        return -1;
    }
    int ret = -1;
    // ENOTCONN when the connection had already ended.
    errno = ENOTCONN;
    if (rua->carrier == RUA_CARRIER_TUNNEL) {
        ret = rua_conn_open(rua) ? http_srv_cln_tx(rua->http_get, buf, len) : -1;
    } else if (rua->carrier == RUA_CARRIER_WEBSOCKET) {
        // RTSP text and RTP alike go as binary frames.
        ret = rtsp_ws_send_msg(rua, WS_OP_BINARY, buf, len) ? len : -1;
    } else if (rua->fd != 0) {
        ret = (rua_flags(rua) & RUA_F_TLS) ? tls_send(rua, buf, len, deadline) : plain_send(rua, buf, len, deadline);
    }
    int err = errno;
    sys_os_mutex_leave(rua->ssl_mutex);
    if (ret < 0) {
        // A peer that takes nothing within the bound, or a broken one, ends
        // its connection rather than holding up every sender.
        rtsp_stop_rua(rua);
    }
    errno = err;
    return ret;
}

int rtsp_ssl_send(RUA *rua, const char *buf, int len)
{
    if (rua == nullptr || buf == nullptr || len <= 0 || !(rua_flags(rua) & RUA_F_TLS)) {
        return -1;
    }
    return rtsp_conn_send(rua, buf, len);
}

void rtsp_stop_rua(RUA *rua)
{
    if (rua == nullptr || !rtsp_conn_end(rua)) {
        return;
    }
    rtsp_http_notify(rua, RTSP_NOTIFY_DONE);
    if (!rtsp_task_post(rsua_get_index(rua), RTSP_TASK_CLOSE, nullptr, rua->generation)) {
        log_print(VLOG_ERROR, "%s, send msg to main task failed!!!\r\n", "rtsp_stop_rua");
    }
}

void rtsp_free_rua_res(RUA *rua)
{
    if (rua == nullptr) {
        return;
    }
    char *cut = strchr(rua->path, '?');
    if (cut == nullptr) {
        cut = strchr(rua->path, '&');
    }
    if (cut != nullptr) {
        *cut = '\0';
    }

    rtsp_http_release(rua);

    // The connection has ended (fd is 0), so the receive thread enters the
    // slot no more; wait until it has left it before freeing what it uses.
    while (__atomic_load_n(&rua->rx_busy, __ATOMIC_SEQ_CST) != 0) {
        sys_os_sleep_ms(1);
    }

    sys_os_mutex_enter(rua->ssl_mutex);
    if (rua->ssl != nullptr) {
        SSL_free(rua->ssl);
        rua->ssl = nullptr;
    }
    sys_os_mutex_leave(rua->ssl_mutex);

    if (rua->sock > 0) {
        close(rua->sock);
        rua->sock = 0;
    }
    // The RTCP and back-channel threads poll the track sockets: they end
    // before those close, so they never read a number the system has given
    // to another socket.
    rtsp_bc_release(rua);
    rua_clear_flags(rua, RUA_F_RTCP);
    sys_os_thread_join(&rua->rtcp_thread);
    // A publisher's pusher reads its UDP sockets too: stopped here likewise.
    rtsp_publish_release(rua);
    for (RUA_TRACK &t : rua->track) {
        if (t.rtp_fd > 0) {
            close(t.rtp_fd);
            t.rtp_fd = 0;
        }
        if (t.rtcp_fd > 0) {
            close(t.rtcp_fd);
            t.rtcp_fd = 0;
        }
    }
    rtsp_play_release(rua);
    rtsp_media_release(rua);
    rtsp_srtp_release(rua);
    free(rua->pkt_buf);
    rua->pkt_buf = nullptr;
    rua->pkt_total = 0;
    rua->pkt_rcvd = 0;
}

void rtsp_close_rua(RUA *rua)
{
    log_print(VLOG_DEBUG, "%s, p_rua = %p\r\n", "rtsp_close_rua", (void *)rua);
    if (rua == nullptr) {
        return;
    }
    if (rtsp_conn_end(rua)) {
        rtsp_http_notify(rua, RTSP_NOTIFY_DONE);
    }
    rtsp_multicast_leave(rua);
    rtsp_media_stop(rua);
    rtsp_free_rua_res(rua);
    rsua_set_idle_rua(rua);
}

void rtsp_close_all_rua()
{
    for (uint32_t i = 0; i < RTSP_MAX_SESSIONS; i++) {
        RUA *rua = rsua_get_rua_by_index(i);
        if (rua != nullptr && (rua_flags(rua) & RUA_F_USED)) {
            rtsp_close_rua(rua);
        }
    }
}
