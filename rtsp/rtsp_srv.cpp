#include "rtsp_srv.h"
#include "desktop_capture.h"
#include "http_msg.h"
#include "proxy_list.h"
#include "pusher_list.h"
#include "rtsp_cfg.h"
#include "rtsp_http.h"
#include "rtsp_mcast.h"
#include "rtsp_notify.h"
#include "rtsp_msg.h"
#include "rtsp_play.h"
#include "rtsp_publish.h"
#include "rtsp_rsua.h"
#include "rtsp_rx.h"
#include "rtsp_task.h"
#include "sys_buf.h"
#include "sys_log.h"
#include "sys_os.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <librtmp/log.h>
#include <libavutil/log.h>
#include <srtp2/srtp.h>
}

RTSP_SRV_CTX rtsp_srv_ctx;

int rtsp_start(const char *config_path)
{
    rtsp_cfg_clear();
    const char *path = (config_path != nullptr && config_path[0] != '\0') ? config_path : RTSP_DEFAULT_CFG;

    log_init(RTSP_LOG_NAME);

    if (!rtsp_read_config(path)) {
        printf("Read config file %s failed!!!\r\n", path);
        log_print(VLOG_ERROR, "%s, read config file %s failed\r\n", __FUNCTION__, path);
        return 0;
    }

    if (g_rtsp_cfg.flags & RTSP_CFG_LOG_ENABLE) {
        log_set_level(g_rtsp_cfg.log_level);
    } else {
        log_close();
    }
    return rtsp_start1();
}

int rtsp_rtmp_log_level(int log_level)
{
    switch (log_level) {
    case 0:
    case 1:
    case 2:
        return RTMP_LOGINFO;
    case 3:
        return RTMP_LOGWARNING;
    case 4:
        return RTMP_LOGERROR;
    case 5:
        return RTMP_LOGCRIT;
    default:
        return RTMP_LOGERROR;
    }
}

int rtsp_start1()
{
    memset(&rtsp_srv_ctx, 0, sizeof(rtsp_srv_ctx));

    if (g_rtsp_cfg.rtsp_port < 1 || g_rtsp_cfg.rtsp_port > 65535) {
        g_rtsp_cfg.rtsp_port = 554;
    }
    if (g_rtsp_cfg.rtsps_port < 1 || g_rtsp_cfg.rtsps_port > 65535) {
        g_rtsp_cfg.rtsps_port = 322;
    }
    if (g_rtsp_cfg.udp_base_port == 0) {
        g_rtsp_cfg.udp_base_port = 22000;
    }

    snprintf(rtsp_srv_ctx.server_name, sizeof(rtsp_srv_ctx.server_name), "quorbeline rtsp server %s",
             RTSP_SERVER_VERSION);

    if (!rsua_init()) {
        return 0;
    }
    if (!rmc_init()) {
        return 0;
    }
    if (!rtsp_task_queue_init()) {
        return 0;
    }
    // The cause goes on the last line too: that is the line a reader of
    // the log (or the manager) takes for why the start failed.
    if (!rtsp_srv_init()) {
        log_print(VLOG_ERROR, "%s, init rtsp server failed!!! %s\r\n", __FUNCTION__, rtsp_listen_failure());
        return 0;
    }
    if ((g_rtsp_cfg.flags & RTSP_CFG_RTSPS_ENABLE) && !rtsps_srv_init()) {
        log_print(VLOG_ERROR, "%s, init rtsps server failed!!! %s\r\n", __FUNCTION__, rtsp_listen_failure());
        return 0;
    }
    proxy_list_load();
    pusher_list_load();
    int pool_units = 2 * proxy_list_count() + 2 * pusher_list_count() + 8;
    sys_buf_init(pool_units);
    rtsp_msg_buf_init(pool_units);
    http_msg_buf_init(pool_units);
    media_init_proxy();
    media_init_pusher();

    // The tunnel listeners write their default ports back for the banner; a
    // listener that cannot start does not stop the server.
    rtsp_notify_start();
    rtsp_http_start();
    rtsp_https_start();

    RTMP_LogSetCallback(rtmp_log_cb);
    RTMP_LogSetLevel((RTMP_LogLevel)rtsp_rtmp_log_level(g_rtsp_cfg.log_level));

    if (srtp_init() != srtp_err_status_ok) {
        log_print(VLOG_ERROR, "libsrtp init failed\r\n");
    }

    rtsp_print_urls();
    // Said once here: without a display every desktop and window request is
    // refused, and the banner above still offers them.
    if (!desktop_display_reachable(__FUNCTION__, VLOG_WARN)) {
        printf("%s\r\n", desktop_no_display_text);
        fflush(stdout);
    }

    rtsp_play_init();
    rtsp_publish_init();

    // Read by the threads started below (the task thread's time-out rule,
    // PLAY answers): set before they exist, never changed afterwards.
    rtsp_srv_ctx.session_timeout = 60;

    rtsp_task_start();
    rtsp_rx_start();
    rtsp_timer_init();

    __atomic_fetch_or(&rtsp_srv_ctx.flags, SRV_RUNNING, __ATOMIC_SEQ_CST);
    return 1;
}

void rtsp_stop()
{
    __atomic_store_n(&rtsp_srv_ctx.stopping, 1, __ATOMIC_SEQ_CST);
    // Proxies in a reconnect back-off leave it now, so that the sessions
    // and nodes releasing them below wait for no back-off.
    media_proxy_signal_all();
    rtsp_timer_deinit();
    rtsp_rx_stop();
    rtsp_task_stop();
    // No tunnel callback may run once sessions are being released.
    rtsp_http_stop();
    rtsp_https_stop();
    rtsp_listener_close(&rtsp_srv_ctx.rtsp_listener);
    rtsp_listener_close(&rtsp_srv_ctx.rtsps_listener);
    // The queue goes only after the sessions: until their sender threads
    // are joined, one that meets a dead client posts a close item to it.
    rtsp_close_all_rua();
    rtsp_task_queue_deinit();
    rtsp_notify_stop();
    rsua_deinit();
    rmc_deinit();
    rtsp_free_outputs();
    proxy_list_free();
    pusher_list_free();
    rtsp_http_free();
    rtsp_msg_buf_deinit();
    http_msg_buf_deinit();
    sys_buf_deinit();
    srtp_shutdown();
    log_close();
}

void rtsp_print_urls()
{
    // Base URLs exist only for the families that listen. In order: RTSP
    // IPv4, RTSPS IPv4, RTSP IPv6, RTSPS IPv6.
    char bases[4][164];
    rtsp_get_base_urls(bases);

    printf("Quorbeline rtsp server %s\r\n", RTSP_SERVER_VERSION);
    printf("Play streams from this server using the URL:\r\n");

    struct Line {
        const char *format;
        const char *trailer;
    };
    static const Line lines[] = {
        {"\t%s/<filename>\r\n", "where <filename> is a file present in the current directory.\r\n\r\n"},
        {"\t%s/duzedirevo\r\n", "stream from live screen.\r\n"},
        {"\t%s/videodevice+audiodevice\r\n", "stream from camera device and audio device.\r\n"},
        {"\t%s/window=[window title]\r\n", "stream from application window.\r\n"},
    };
    for (const Line &line : lines) {
        for (const char *base : bases) {
            if (base[0] != '\0') {
                printf(line.format, base);
            }
        }
        printf("%s", line.trailer);
    }

    if (proxy_list_count() > 0) {
        printf("\r\nplay proxy streams from this server using the URL:\r\n");
        for (proxy_node *p = proxy_list_head(); p != nullptr; p = p->next) {
            for (const char *base : bases) {
                if (base[0] != '\0') {
                    printf("\t%s/%s\r\n", base, p->cfg.suffix);
                }
            }
        }
    }

    std::vector<std::string> pushers = pusher_list_suffixes();
    if (!pushers.empty()) {
        printf("\r\nplay pusher streams from this server using the URL:\r\n");
        for (const std::string &suffix : pushers) {
            for (const char *base : bases) {
                if (base[0] != '\0') {
                    printf("\t%s/%s\r\n", base, suffix.c_str());
                }
            }
        }
    }

    // A listener that could not open said why when it failed; the banner
    // claims no port nobody listens on.
    if (g_rtsp_cfg.flags & RTSP_CFG_RTSP_OVER_HTTP) {
        if (rtsp_http_listening(0)) {
            printf("\r\n(We use port %d for optional RTSP-over-HTTP tunneling, or for HTTP live streaming)\r\n",
                   g_rtsp_cfg.http_port);
        } else {
            printf("\r\n(RTSP-over-HTTP tunneling is off: port %d could not be opened)\r\n", g_rtsp_cfg.http_port);
        }
    }
    if (g_rtsp_cfg.flags & RTSP_CFG_RTSP_OVER_HTTPS) {
        if (rtsp_http_listening(1)) {
            printf("(We use port %d for optional RTSP-over-HTTPS tunneling, or for HTTPS live streaming)\r\n",
                   g_rtsp_cfg.https_port);
        } else {
            printf("(RTSP-over-HTTPS tunneling is off: port %d could not be opened)\r\n", g_rtsp_cfg.https_port);
        }
    }
    printf("\r\nView the log file %s for additional information.\r\n", rtsp_log_file_name());
    fflush(stdout);
}

const char *rtsp_log_file_name()
{
    // The log writes numbered files: name the one a reader will find.
    const char *current = log_current_file();
    return current != nullptr && current[0] != '\0' ? current : RTSP_LOG_NAME;
}

int sig_handler(int event)
{
    switch (event) {
    case RTSP_EVENT_CTRL_C:
        log_print(VLOG_DEBUG, "%s, CTRL+C\r\n", __FUNCTION__);
        break;
    case RTSP_EVENT_CTRL_BREAK:
        log_print(VLOG_DEBUG, "%s, CTRL+Break\r\n", __FUNCTION__);
        break;
    case RTSP_EVENT_CLOSE:
        log_print(VLOG_DEBUG, "%s, Closing\r\n", __FUNCTION__);
        break;
    default:
        break;
    }
    rtsp_stop();
    return 0;
}

void ffmpeg_log_callback(void *avcl, int level, const char *format, va_list args)
{
    (void)avcl;
    if (av_log_get_level() < level) {
        return;
    }
    char buf[4096];
    vsnprintf(buf, sizeof(buf), format, args);
    int lv;
    switch (level) {
    case AV_LOG_VERBOSE:
    case AV_LOG_TRACE:
        lv = VLOG_TRACE;
        break;
    case AV_LOG_DEBUG:
        lv = VLOG_DEBUG;
        break;
    case AV_LOG_WARNING:
        lv = VLOG_WARN;
        break;
    case AV_LOG_ERROR:
        lv = VLOG_ERROR;
        break;
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
        lv = VLOG_FATAL;
        break;
    default:
        lv = VLOG_INFO;
        break;
    }
    log_print(lv, "%s", buf);
}

void rtmp_log_cb(int level, const char *format, va_list args)
{
    char buf[2048] = {0};
    vsnprintf(buf, sizeof(buf) - 2, format, args);
    size_t n = strlen(buf);
    buf[n] = '\r';
    buf[n + 1] = '\n';
    buf[n + 2 < sizeof(buf) ? n + 2 : sizeof(buf) - 1] = '\0';
    int lv;
    switch (level) {
    case RTMP_LOGCRIT:
        lv = VLOG_FATAL;
        break;
    case RTMP_LOGERROR:
        lv = VLOG_ERROR;
        break;
    case RTMP_LOGWARNING:
        lv = VLOG_WARN;
        break;
    case RTMP_LOGINFO:
        lv = VLOG_INFO;
        break;
    case RTMP_LOGALL:
        lv = VLOG_TRACE;
        break;
    default:
        lv = VLOG_DEBUG;
        break;
    }
    log_print(lv, "%s", buf);
}
