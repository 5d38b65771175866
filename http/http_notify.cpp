/*
 * Sends one HTTP notification for a server event and returns the status of the answer.
 * http_notify_get_url fills a stack HTTPREQ from the event's URL. http_notify_handler then builds
 * the request target: for a GET the parameters are appended as a query, for a POST they become the
 * body. notify_once connects, sends and reads one answer. After a 401, and only when credentials
 * are present, the request is released and sent once more. The credentials are wiped from the
 * record before returning.
 */
#include "http_notify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "sys_log.h"
#include "sys_text.h"

namespace {

// A null result, for an event outside the four, makes http_notify_get_url report that there is
// nothing to send.
const char *event_url(int event, const NOTIFY_CFG *cfg)
{
    switch (event) {
    case HTTP_NOTIFY_CONNECT:
        return cfg->on_connect;
    case HTTP_NOTIFY_PLAY:
        return cfg->on_play;
    case HTTP_NOTIFY_PUBLISH:
        return cfg->on_publish;
    case HTTP_NOTIFY_DONE:
        return cfg->on_done;
    default:
        return nullptr;
    }
}

// Bounds both the request target and the whole request. Text that would exceed it is refused
// rather than cut.
constexpr int k_req_size = 4096;

// One attempt: connect, send, and the response within the attempt's bound.
// The status, or 0.
int notify_once(HTTPREQ *req, bool get, const char *target, const char *params)
{
    // The bound is set anew on every call, so a retry after a 401 gets a full
    // HTTP_NOTIFY_TIMEOUT_MS of its own.
    http_cln_set_deadline(req, HTTP_NOTIFY_TIMEOUT_MS);
    if (!http_cln_connect(req, HTTP_NOTIFY_TIMEOUT_MS)) {
        log_print(VLOG_ERROR, "%s, %s:%u connect failed\r\n", "http_notify_handler", req->host, req->port);
        return 0;
    }
    const char *method = get ? "GET" : "POST";
    // The Digest uri covers the target the request line carries.
    snprintf(req->auth_info.uri, sizeof(req->auth_info.uri), "%s", target);
    char host[300];
    char auth[1024];
    http_cln_host_header(req, host, sizeof(host));
    http_cln_auth_line(req, method, auth, sizeof(auth));
    // A GET carries its parameters in the target and announces Content-Length 0. A POST sends them
    // as the body: params "a=1&b=2" gives Content-Length: 7.
    int body = get ? 0 : (int)strlen(params);
    std::unique_ptr<char[]> buf(new char[k_req_size]);
    int n = snprintf(buf.get(), k_req_size,
                     "%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Connection: Close\r\nContent-Length: %d\r\n%s\r\n%s",
                     method, target, host, body, auth, get ? "" : params);
    // snprintf returns the length it would have written, so n >= k_req_size means the text was
    // cut.
    if (n <= 0 || n >= k_req_size) {
        // Never a cut request: the service would read other parameters.
        log_print(VLOG_ERROR, "%s, request too long\r\n", "http_notify_handler");
        return 0;
    }
    http_cln_log_tx("http_notify_handler", buf.get());
    if (http_cln_tx(req, buf.get(), n) != n) {
        log_print(VLOG_ERROR, "%s, http_cln_tx failed\r\n", "http_notify_handler");
        return 0;
    }
    if (!http_cln_rx_timeout(req, HTTP_NOTIFY_TIMEOUT_MS)) {
        log_print(VLOG_ERROR, "%s, http_cln_rx_timeout failed\r\n", "http_notify_handler");
        return 0;
    }
    // For a response, msg_sub_type holds the status code.
    return req->rx_msg->msg_sub_type;
}

}  // namespace

int http_notify_get_url(int event, const NOTIFY_CFG *cfg, HTTPREQ *req)
{
    const char *url = cfg != nullptr ? event_url(event, cfg) : nullptr;
    if (url == nullptr || url[0] == '\0' || req == nullptr) {
        return 0;
    }
    // Wider than the fields, so that a cut shows.
    char scheme[12];
    char user[64];
    char pass[64];
    char host[300];
    char path[300];
    // -1 survives only when the URL names no port; the default is then chosen by scheme. An
    // explicit 0 or a port above 65535 is refused.
    int port = -1;
    url_split(url, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host, sizeof(host), &port, path,
              sizeof(path));
    if (strcasecmp(scheme, "https") == 0) {
        req->flags |= HTTP_REQ_TLS;
    } else if (strcasecmp(scheme, "http") != 0) {
        return 0;
    }
    if (host[0] == '\0' || strlen(host) >= sizeof(req->host) || strlen(path) >= sizeof(req->path) ||
        strlen(user) >= 32 || strlen(pass) >= 32 || port == 0 || port > 65535) {
        log_print(VLOG_ERROR, "%s, unusable url for event %d\r\n", "http_notify_get_url", event);
        return 0;
    }
    req->port = port > 0 ? (uint32_t)port : ((req->flags & HTTP_REQ_TLS) ? 443u : 80u);
    memcpy(req->host, host, strlen(host) + 1);
    // An empty path becomes "/", so the request line always has a target.
    const char *target = path[0] != '\0' ? path : "/";
    memcpy(req->path, target, strlen(target) + 1);
    snprintf(req->auth_info.username, sizeof(req->auth_info.username), "%s", user);
    snprintf(req->auth_info.password, sizeof(req->auth_info.password), "%s", pass);
    return 1;
}

int http_notify_handler(int event, const NOTIFY_CFG *cfg, const char *params)
{
    HTTPREQ req;
    memset(&req, 0, sizeof(req));
    if (!http_notify_get_url(event, cfg, &req)) {
        return 0;
    }
    if (params == nullptr) {
        params = "";
    }
    bool get = cfg->notify_method == 1;
    std::unique_ptr<char[]> target(new char[k_req_size]);
    // Path "/hook?id=3" with params "e=play" gives "/hook?id=3&e=play". Path "/hook" gives
    // "/hook?e=play".
    int n = get ? snprintf(target.get(), k_req_size, "%s%c%s", req.path, strchr(req.path, '?') != nullptr ? '&' : '?',
                           params)
                : snprintf(target.get(), k_req_size, "%s", req.path);
    if (n <= 0 || n >= k_req_size) {
        log_print(VLOG_ERROR, "%s, request target too long\r\n", "http_notify_handler");
        return 0;
    }

    int status = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        status = notify_once(&req, get, target.get(), params);
        if (status != 401 || attempt == 1) {
            break;
        }
        // This runs while the 401 answer is still held in req. http_cln_free_req then releases it,
        // and the next notify_once connects again.
        http_cln_auth_process(&req, nullptr, nullptr);
        bool has_user = req.auth_info.username[0] != '\0';
        http_cln_free_req(&req);
        if (!has_user) {
            log_print(VLOG_WARN, "%s, 401 and no credentials to send\r\n", "http_notify_handler");
            break;
        }
    }
    http_cln_free_req(&req);
    // Clears the credentials taken from the URL, which would otherwise stay in the stack record.
    memset(&req.auth_info, 0, sizeof(req.auth_info));
    return status;
}
