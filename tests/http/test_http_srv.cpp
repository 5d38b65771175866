// The HTTP server over real sockets: message assembly (split, large,
// pipelined), hostile heads and lengths, keep-alive and head bounds, raw
// mode, references, and TLS clients that are late or split their records.
#include "http_srv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys_buf.h"
#include "sys_net.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
    std::mutex m;
    std::vector<std::string> uris;
    std::vector<std::string> bodies;
    std::string raw;
    int closed = 0;
};

int on_msg(HTTPCLN *cln, HTTPMSG *msg, void *user)
{
    auto *seen = static_cast<Seen *>(user);
    if (msg == nullptr) {
        {
            std::lock_guard<std::mutex> g(seen->m);
            seen->closed++;
        }
        http_free_used_cln(cln->srv, cln);
        return 0;
    }
    char uri[256];
    http_get_request_uri(msg, uri, sizeof(uri));
    const char *body = http_get_ctt(msg);
    {
        std::lock_guard<std::mutex> g(seen->m);
        seen->uris.push_back(uri);
        seen->bodies.push_back(body != nullptr ? std::string(body, (size_t)msg->ctt_len) : "");
    }
    if (strcmp(uri, "/raw") == 0) {
        http_srv_cln_set_raw(cln);
    }
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    http_srv_cln_tx(cln, ok, (int)strlen(ok));
    http_free_msg(msg);
    return 1;
}

int on_data(HTTPCLN *, char *data, int len, void *user)
{
    auto *seen = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> g(seen->m);
    seen->raw.append(data, (size_t)len);
    return 1;
}

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 10000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class HttpSrv : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys_buf_init(16);
        http_msg_buf_init(16);
        port_ = free_port();
    }
    void TearDown() override
    {
        http_srv_deinit(&srv_);
        http_msg_buf_deinit();
        sys_buf_deinit();
    }
    void start(bool tls = false)
    {
        std::string dir = std::string(VR_BINARY_DIR) + "/test-http-srv-" + std::to_string(getpid());
        std::string cert = dir + "/cert.pem";
        std::string key = dir + "/key.pem";
        if (tls) {
            std::string cmd = "mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=t "
                              "-keyout " + key + " -out " + cert + " >/dev/null 2>&1";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
        ASSERT_EQ(http_srv_init(&srv_, "127.0.0.1", port_, 8, tls ? 1 : 0, cert.c_str(), key.c_str(), 0), 1);
        http_srv_set_msg_cb(&srv_, on_msg, &seen_);
        http_srv_set_data_cb(&srv_, on_data, &seen_);
    }
    static int free_port()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }
    int connect_plain()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port_);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        return s;
    }
    // True when the server closes s within the limit.
    static bool closed_by_server(int s, int ms = 15000)
    {
        char buf[4096];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) {
                return false;
            }
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    int used()
    {
        return (int)pps_node_count(srv_.cln_list);
    }

    HTTPSRV srv_{};
    Seen seen_;
    int port_ = 0;
};

void send_str(int s, const std::string &t)
{
    ASSERT_EQ(send(s, t.data(), t.size(), MSG_NOSIGNAL), (ssize_t)t.size());
}

TEST_F(HttpSrv, MessagesAssembled)
{
    start();
    int s = connect_plain();
    std::string body(3000, 'z');
    send_str(s, "POST /split HTTP/1.1\r\nContent-Type: text/plain\r\nCon");
    std::this_thread::sleep_for(50ms);
    send_str(s, "tent-Length: 3000\r\n\r\n" + body.substr(0, 1000));
    std::this_thread::sleep_for(50ms);
    send_str(s, body.substr(1000) + "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_.m);
        return seen_.uris.size() == 3;
    }));
    EXPECT_EQ(seen_.uris, (std::vector<std::string>{"/split", "/one", "/two"}));
    EXPECT_EQ(seen_.bodies[0], body);
    close(s);
    EXPECT_TRUE(wait_until([&] { return used() == 0; }));
}

TEST_F(HttpSrv, HostileInputEndsOnlyThatConnection)
{
    start();
    int good = connect_plain();
    struct Case {
        const char *name;
        std::string text;
    };
    const Case cases[] = {
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"length at int max", "POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n"},
        {"length past int", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"},
        {"head with no end", "GET / HTTP/1.1\r\nX: " + std::string(3000, 'a')},
        {"not http", "SSH-2.0-OpenSSH_9.2p1 Debian\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int s = connect_plain();
        send(s, c.text.data(), c.text.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_by_server(s));
        close(s);
    }
    // The well-behaved one is still served.
    send_str(good, "GET /still HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_.m);
        return !seen_.uris.empty() && seen_.uris.back() == "/still";
    }));
    close(good);
    EXPECT_TRUE(wait_until([&] { return used() == 0; }));
}

TEST_F(HttpSrv, IdleRulesApplyToHttpModeOnly)
{
    start();
    int keep = connect_plain();
    send_str(keep, "GET /k HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    int raw = connect_plain();
    send_str(raw, "GET /raw HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    int partial = connect_plain();
    send_str(partial, "GET /never HTTP/1.1\r\nHost");
    // No byte at all, and an answered request with no keep-alive and
    // nothing after it: the next head is due all the same.
    int silent = connect_plain();
    int answered = connect_plain();
    send_str(answered, "GET /once HTTP/1.0\r\n\r\n");
    // Within the bound a head is welcome however late it comes.
    std::vector<int> late;
    for (int i = 0; i < 3; i++) {  // the last three of the 8 slots
        late.push_back(connect_plain());
    }
    std::this_thread::sleep_for(1500ms);
    for (int s : late) {
        send_str(s, "GET /late HTTP/1.1\r\n\r\n");
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_.m);
        return std::count(seen_.uris.begin(), seen_.uris.end(), "/late") == 3;
    }));
    for (int s : late) {
        close(s);
    }
    EXPECT_TRUE(closed_by_server(keep));
    EXPECT_TRUE(closed_by_server(partial, 20000));
    EXPECT_TRUE(closed_by_server(silent, 20000));
    EXPECT_TRUE(closed_by_server(answered, 20000));
    // Raw connections stay; their bytes go to the data callback unparsed.
    send_str(raw, "abc");
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_.m);
        return seen_.raw == "abc";
    }));
    close(keep);
    close(partial);
    close(silent);
    close(answered);
    close(raw);
}

TEST_F(HttpSrv, ReferencesKeepTheUnitUntilTheLastOneGoes)
{
    start();
    int s = connect_plain();
    send_str(s, "GET /raw HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return used() == 1; }));
    HTTPCLN *cln = static_cast<HTTPCLN *>(pps_lookup_start(srv_.cln_list));
    pps_post_mutex(srv_.cln_list);
    http_srv_cln_ref(cln);
    http_srv_cln_shutdown(cln);
    EXPECT_EQ(http_srv_cln_tx(cln, "x", 1), -1);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_.m);
        return seen_.closed == 1;
    }));
    EXPECT_EQ(used(), 1);  // our reference holds it
    http_free_used_cln(&srv_, cln);
    EXPECT_EQ(used(), 0);
    close(s);
}

// The HTTPCLN of the only connection in use.
HTTPCLN *only_cln(HTTPSRV *srv)
{
    auto *cln = static_cast<HTTPCLN *>(pps_lookup_start(srv->cln_list));
    pps_post_mutex(srv->cln_list);
    return cln;
}

TEST_F(HttpSrv, PostsNeverWaitAndKeepTheirPlaceBeforeLaterSends)
{
    start();
    // A reader: what the receive thread posted leaves before what a sender
    // writes after it, whatever the order of the threads.
    int reader = connect_plain();
    send_str(reader, "GET /raw HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return used() == 1; }));
    HTTPCLN *cln = only_cln(&srv_);
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string expect = ok;
    for (int i = 0; i < 50; i++) {
        std::string a = "post" + std::to_string(i) + ";";
        std::string b = "tx" + std::to_string(i) + ";";
        ASSERT_EQ((int)a.size(), http_srv_cln_post(cln, a.data(), (int)a.size()));
        ASSERT_EQ((int)b.size(), http_srv_cln_tx(cln, b.data(), (int)b.size()));
        expect += a + b;
    }
    std::string got;
    while (got.size() < expect.size()) {
        char buf[4096];
        pollfd p{reader, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        ssize_t n = recv(reader, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(expect, got);

    // A peer that reads nothing: posts fill its socket, then its queue, and
    // the one that no longer fits ends it, all without a wait for the peer
    // (a wait would take the send bound for one post).
    int stuck = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port_);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    send_str(stuck, "GET /raw HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return used() == 2; }));
    HTTPCLN *slow = nullptr;
    for (auto *c = static_cast<HTTPCLN *>(pps_lookup_start(srv_.cln_list)); c != nullptr;
         c = static_cast<HTTPCLN *>(pps_lookup_next(srv_.cln_list, c))) {
        if (c != cln) {
            slow = c;
        }
    }
    pps_post_mutex(srv_.cln_list);
    ASSERT_NE(slow, nullptr);
    http_srv_cln_ref(slow);
    std::string pong(4000, 'p');
    auto begin = std::chrono::steady_clock::now();
    int posts = 0;
    while (http_srv_cln_post(slow, pong.data(), (int)pong.size()) == (int)pong.size()) {
        posts++;
        ASSERT_LT(posts, 100000);
    }
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::milliseconds(HTTP_SRV_SEND_TIMEOUT_MS / 2));
    EXPECT_GT(posts, HTTP_SRV_OUT_MAX / 4000);  // the socket took some, the queue the rest
    EXPECT_EQ(http_srv_cln_open(slow), 0);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_.m);
        return seen_.closed == 1;
    }));
    http_free_used_cln(&srv_, slow);
    // The reader is still served.
    ASSERT_EQ(2, http_srv_cln_post(cln, "ok", 2));
    char buf[8];
    EXPECT_EQ(2, recv(reader, buf, sizeof(buf), 0));
    close(stuck);
    close(reader);
}

// A TLS client on its own thread: waits before its ClientHello, then sends
// each record byte by byte through a socket pair it relays.
std::string tls_fetch(int port, int delay_ms, bool trickle)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Relay: what the client writes goes out one byte at a time.
    bool stop = false;
    std::thread relay([&] {
        char buf[4096];
        while (!stop) {
            pollfd p[2] = {{sv[1], POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) {
                continue;
            }
            if (p[0].revents & POLLIN) {
                ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                for (ssize_t i = 0; i < n; i++) {
                    send(s, buf + i, 1, MSG_NOSIGNAL);
                    if (trickle) {
                        std::this_thread::sleep_for(2ms);
                    }
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                send(sv[1], buf, (size_t)n, MSG_NOSIGNAL);
            }
        }
    });
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[0]);
    std::string got;
    if (SSL_connect(ssl) == 1) {
        const char req[] = "GET /tls HTTP/1.1\r\n\r\n";
        SSL_write(ssl, req, (int)strlen(req));
        char buf[512];
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0) {
            got.assign(buf, (size_t)n);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    stop = true;
    relay.join();
    close(sv[0]);
    close(sv[1]);
    close(s);
    ERR_clear_error();
    return got;
}

TEST_F(HttpSrv, TlsClientsThatAreLateOrTrickleStillGetServed)
{
    start(true);
    // A silent client holds nobody up.
    int silent = connect_plain();
    struct Case {
        const char *name;
        int delay_ms;
        bool trickle;
    };
    const Case cases[] = {{"ClientHello 200 ms late", 200, false}, {"records byte by byte", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = tls_fetch(port_, c.delay_ms, c.trickle);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    }
    close(silent);
}

}  // namespace
