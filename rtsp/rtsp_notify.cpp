/*
 * Sends the HTTP notifications for session events. Connect, play and publish are sent on the
 * calling thread, and their HTTP status decides the result. Done events go through a mutex-guarded
 * queue to one worker thread, so the thread that ends a session does not wait on the HTTP call.
 * Done events are queued only between rtsp_notify_start and rtsp_notify_stop, and are sent inline
 * at any other time. Stopping lets the worker empty the queue before it is joined.
 */
#include "rtsp_notify.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "http_notify.h"
#include "rtsp_cfg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_text.h"

namespace {

// State shared by the public calls and done_loop, all of it guarded by m. running says whether
// there is a thread to join; stop tells the worker to return once the queue is empty.
struct DoneWorker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    std::thread thread;
    bool running = false;
    bool stop = false;
};

DoneWorker g_done;

// Indexed by the event code in params_of and in the warning log, so its order must follow the
// event constants.
const char *const k_calls[] = {"connect", "play", "publish", "done"};

// Any code other than the first three falls to on_done; rtsp_http_notify checks the range before
// calling this.
const char *event_url(int event)
{
    const NOTIFY_CFG &n = g_rtsp_cfg.notify;
    switch (event) {
    case RTSP_NOTIFY_CONNECT:
        return n.on_connect;
    case RTSP_NOTIFY_PLAY:
        return n.on_play;
    case RTSP_NOTIFY_PUBLISH:
        return n.on_publish;
    default:
        return n.on_done;
    }
}

// The form text of an event; every value percent-encoded, nothing cut.
std::string params_of(RUA *rua, int event)
{
    char addr[64] = "";
    if (rua->is_v6) {
        get_ip_str(reinterpret_cast<const sockaddr *>(&rua->addr6), addr, sizeof(addr));
    } else {
        get_ip_str(reinterpret_cast<const sockaddr *>(&rua->addr4), addr, sizeof(addr));
    }
    // Each byte can become a three-character "%XX" escape, so three times the source size holds
    // any encoding.
    char e_addr[3 * sizeof(addr)] = "";
    char e_url[3 * sizeof(rua->url)] = "";
    char e_path[3 * sizeof(rua->path)] = "";
    url_encode(addr, (int)strlen(addr), e_addr, sizeof(e_addr));
    url_encode(rua->url, (int)strlen(rua->url), e_url, sizeof(e_url));
    url_encode(rua->path, (int)strlen(rua->path), e_path, sizeof(e_path));
    // Sized for all three encoded values plus the fixed text and the client id, so snprintf never
    // has to cut.
    char params[sizeof(e_addr) + sizeof(e_url) + sizeof(e_path) + 128];
    snprintf(params, sizeof(params), "protocol=rtsp&&call=%s&addr=%s&clientid=%u&url=%s&name=%s", k_calls[event],
             e_addr, rsua_get_index(rua), e_url, e_path);
    return params;
}

// Holds the lock except while sending. After stop is set it keeps sending until the queue is
// empty, and only then returns.
void done_loop()
{
    std::unique_lock<std::mutex> lock(g_done.m);
    for (;;) {
        g_done.cv.wait(lock, [] { return g_done.stop || !g_done.queue.empty(); });
        if (g_done.queue.empty()) {
            return;  // stop asked and nothing left to send
        }
        std::string params = std::move(g_done.queue.front());
        g_done.queue.pop_front();
        // Unlocked during the HTTP call, so other threads can queue while a slow service answers.
        lock.unlock();
        http_notify_handler(RTSP_NOTIFY_DONE, &g_rtsp_cfg.notify, params.c_str());
        lock.lock();
    }
}

}  // namespace

// Calling it again while the worker runs changes nothing and still returns 1.
int rtsp_notify_start()
{
    std::lock_guard<std::mutex> g(g_done.m);
    if (g_done.running) {
        return 1;
    }
    g_done.stop = false;
    g_done.thread = std::thread(done_loop);
    g_done.running = true;
    return 1;
}

void rtsp_notify_stop()
{
    {
        std::lock_guard<std::mutex> g(g_done.m);
        if (!g_done.running) {
            return;
        }
        g_done.stop = true;
    }
    // The join happens outside the lock because the worker needs m to drain the queue.
    g_done.cv.notify_all();
    g_done.thread.join();
    // running is cleared only after the join; from then on, done events are sent inline by
    // rtsp_http_notify.
    std::lock_guard<std::mutex> g(g_done.m);
    g_done.running = false;
}

// Returns 0 only when an admission event gets a status other than 200. An event out of range, an
// empty URL, a full queue and every done event all return 1.
int rtsp_http_notify(RUA *rua, int event)
{
    if (rua == nullptr || event < RTSP_NOTIFY_CONNECT || event > RTSP_NOTIFY_DONE) {
        return 1;
    }
    if (event_url(event)[0] == '\0') {
        return 1;  // nobody to ask
    }
    std::string params = params_of(rua, event);
    if (event == RTSP_NOTIFY_DONE) {
        std::unique_lock<std::mutex> lock(g_done.m);
        if (g_done.running) {
            // Past RTSP_NOTIFY_QUEUE_MAX pending events, a done event is dropped and logged, not
            // blocked on.
            if (g_done.queue.size() >= (size_t)RTSP_NOTIFY_QUEUE_MAX) {
                log_print(VLOG_ERROR, "%s, done queue full, session %u not told\r\n", "rtsp_http_notify",
                          rsua_get_index(rua));
                return 1;
            }
            g_done.queue.push_back(std::move(params));
            lock.unlock();
            g_done.cv.notify_one();
            return 1;
        }
        // No worker is running, so this thread sends it and ignores the status.
        lock.unlock();
        http_notify_handler(event, &g_rtsp_cfg.notify, params.c_str());
        return 1;
    }
    int status = http_notify_handler(event, &g_rtsp_cfg.notify, params.c_str());
    if (status != 200) {
        log_print(VLOG_WARN, "%s, event %s of session %u answered %d\r\n", "rtsp_http_notify", k_calls[event],
                  rsua_get_index(rua), status);
        return 0;
    }
    return 1;
}
