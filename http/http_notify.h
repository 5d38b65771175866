// HTTP event notifications: one request to the URL configured for an event
// (connect, play, publish, done), whose answer's status admits or refuses.
// Runs on the caller's thread and is bounded: each of at most two attempts
// (the second only after a 401, with Digest or Basic credentials) has
// HTTP_NOTIFY_TIMEOUT_MS for connect, TLS and the whole response.
#pragma once

#include "http_cln.h"

struct NOTIFY_CFG {
    int notify_method;  // 1 GET, any other value POST
    char on_connect[256];
    char on_play[256];
    char on_publish[256];
    char on_done[256];
};

enum {
    HTTP_NOTIFY_CONNECT = 0,
    HTTP_NOTIFY_PLAY = 1,
    HTTP_NOTIFY_PUBLISH = 2,
    HTTP_NOTIFY_DONE = 3,
};

constexpr int HTTP_NOTIFY_TIMEOUT_MS = 2000;

// Fills req (host, port, path, TLS flag, URL credentials) from the event's
// URL. 1 ready; 0 for another event, an empty URL, a scheme other than
// http/https, or a URL whose host or path would have to be cut.
int http_notify_get_url(int event, const NOTIFY_CFG *cfg, HTTPREQ *req);
// The HTTP status of the answer, 0 when none was obtained. params is the
// form-urlencoded parameter text: the query of a GET (joined with '&' when
// the URL has a query already) or the body of a POST.
int http_notify_handler(int event, const NOTIFY_CFG *cfg, const char *params);
