// The proxy registry and the proxy's own rules: one object per key with a
// count of users, one record per callback, and a reconnect back-off that a
// release cuts short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media_proxy.h"
#include "proxy_list.h"

namespace {

// Binds a TCP socket on loopback to port 0 so the kernel picks a port, reads it back with
// getsockname and closes the socket, leaving a port nothing listens on.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Zeroes every field, then sets the key and points the URL at that port, so every connect the
// proxy makes keeps failing.
proxy_cfg dead_cfg(const char *suffix)
{
    proxy_cfg cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.suffix, sizeof(cfg.suffix), "%s", suffix);
    snprintf(cfg.url, sizeof(cfg.url), "rtsp://127.0.0.1:%d/none", closed_port());
    return cfg;
}

int calls = 0;
void count_frame(uint8_t *, int, int, int, const MEDIA_TIME *, void *)
{
    calls++;
}

TEST(MediaProxy, SharedPerKeyAndCallbacksOnce)
{
    proxy_cfg cfg = dead_cfg("shared");
    CMediaProxy *a = media_get_proxy("shared", &cfg);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(media_get_proxy("shared", &cfg), a);
    // Two gets of one key return one object, so its user count is 2.
    EXPECT_EQ(a->ref_count, 2);
    a->addCallback(count_frame, &cfg);
    // The same function and argument added twice stay one record, so one delivered frame gives one
    // call.
    a->addCallback(count_frame, &cfg);
    uint8_t frame[4] = {1, 2, 3, 4};
    calls = 0;
    a->deliverFrame(frame, 4, 1, 0);
    EXPECT_EQ(calls, 1);
    a->delCallback(count_frame, &cfg);
    a->deliverFrame(frame, 4, 1, 0);
    EXPECT_EQ(calls, 1);
    // Each release drops one user; the object leaves the registry only at the second.
    media_release_proxy(a, "shared");
    EXPECT_EQ(media_proxy_live_count(), 1);
    media_release_proxy(a, "shared");
    EXPECT_EQ(media_proxy_live_count(), 0);
    media_release_proxy(a, "shared");  // not registered: nothing happens
}

TEST(MediaProxy, ReleaseCutsTheBackoffShort)
{
    proxy_cfg cfg = dead_cfg("dead");
    CMediaProxy *p = media_get_proxy("dead", &cfg);
    ASSERT_NE(p, nullptr);
    // Failed connects double the wait: 2 s, then 4 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the wait has doubled to 4 s, giving up after 30 s.
    while (p->reconnectDelay() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(p->reconnectDelay(), 4);
    auto start = std::chrono::steady_clock::now();
    media_release_proxy(p, "dead");
    // Returning well under the 4 s wait shows the release breaks off the back-off instead of
    // sleeping it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(media_proxy_live_count(), 0);
}

}  // namespace
