// The HTTP client against a scripted peer: responses in pieces, bodies read
// until close, lengths a peer may lie about, one deadline for a trickling
// peer; the notification requests and their answers.
#include "http_cln.h"
#include "http_notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "http_peer.h"
#include "sys_buf.h"
#include "sys_log.h"

namespace {

using Clock = std::chrono::steady_clock;

class HttpCln : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys_buf_init(16);
        http_msg_buf_init(16);
    }
    void TearDown() override
    {
        http_msg_buf_deinit();
        sys_buf_deinit();
    }

    // Connects a cleared record to the peer, sends a GET and waits.
    static int fetch(int port, HTTPREQ *req, int timeout_ms)
    {
        memset(req, 0, sizeof(*req));
        snprintf(req->host, sizeof(req->host), "127.0.0.1");
        req->port = (uint32_t)port;
        snprintf(req->path, sizeof(req->path), "/x");
        http_cln_set_deadline(req, timeout_ms);
        if (!http_cln_connect(req, timeout_ms)) {
            return 0;
        }
        const char get[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (http_cln_tx(req, get, (int)strlen(get)) != (int)strlen(get)) {
            return 0;
        }
        return http_cln_rx_timeout(req, timeout_ms);
    }
};

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST_F(HttpCln, ResponsesAssembled)
{
    struct Case {
        const char *name;
        ScriptedPeer::Script script;
        int ok;
        const char *body;
    };
    const std::string big(5000, 'b');
    const Case cases[] = {
        {"head split over two writes",
         [](int fd, const std::string &) {
             ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Ty");
             pause_ms(50);
             ScriptedPeer::send_all(fd, "pe: text/plain\r\nContent-Length: 5\r\n\r\nhello");
         },
         1, "hello"},
        {"body until close",
         [](int fd, const std::string &) {
             ScriptedPeer::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil");
             pause_ms(30);
             ScriptedPeer::send_all(fd, " close");
         },
         1, "until close"},
        {"body larger than the connection buffer",
         [big](int fd, const std::string &) {
             ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" +
                                            big);
         },
         1, nullptr},
        {"negative length",
         [](int fd, const std::string &) { ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"); },
         0, nullptr},
        {"length past int",
         [](int fd, const std::string &) {
             ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
         },
         0, nullptr},
        {"length above the cap",
         [](int fd, const std::string &) {
             ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n");
         },
         0, nullptr},
        {"head that never ends",
         [](int fd, const std::string &) {
             ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'h'));
             pause_ms(200);
         },
         0, nullptr},
        {"closed without an answer", [](int, const std::string &) {}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({c.script});
        HTTPREQ req;
        int ok = fetch(peer.port(), &req, 3000);
        EXPECT_EQ(ok, c.ok);
        if (ok && c.body != nullptr) {
            EXPECT_STREQ(http_get_ctt(req.rx_msg), c.body);
        }
        if (ok && c.body == nullptr) {
            EXPECT_EQ(req.rx_msg->ctt_len, (int)big.size());
        }
        http_cln_free_req(&req);
    }
}

TEST_F(HttpCln, OneDeadlineBoundsATricklingPeer)
{
    ScriptedPeer peer({[](int fd, const std::string &) {
        const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        for (char ch : text) {
            if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            pause_ms(200);
        }
    }});
    HTTPREQ req;
    auto start = Clock::now();
    EXPECT_EQ(fetch(peer.port(), &req, 1000), 0);
    // Generous: the bound is 1 s; a byte a fifth of a second would take 8 s.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    http_cln_free_req(&req);
}

TEST_F(HttpCln, HostHeaderBracketsOnlyIPv6Literals)
{
    struct Case {
        const char *host;
        const char *want;
    };
    const Case cases[] = {{"::1", "[::1]:80"}, {"127.0.0.1", "127.0.0.1:80"}, {"example.org", "example.org:80"}};
    for (const Case &c : cases) {
        HTTPREQ req;
        memset(&req, 0, sizeof(req));
        snprintf(req.host, sizeof(req.host), "%s", c.host);
        req.port = 80;
        char buf[300];
        http_cln_host_header(&req, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.want);
    }
}

const char k_ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

NOTIFY_CFG notify_cfg(int method, const std::string &url)
{
    NOTIFY_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.notify_method = method;
    snprintf(cfg.on_play, sizeof(cfg.on_play), "%s", url.c_str());
    return cfg;
}

TEST_F(HttpCln, NotificationShapes)
{
    struct Case {
        const char *name;
        int method;
        const char *path;
        const char *want_line;
        const char *want_body;
    };
    const Case cases[] = {
        {"GET", 1, "/hook", "GET /hook?a=1&b=2 HTTP/1.1\r\n", ""},
        {"GET onto a query", 1, "/hook?k=v", "GET /hook?k=v&a=1&b=2 HTTP/1.1\r\n", ""},
        {"POST", 0, "/hook", "POST /hook HTTP/1.1\r\n", "a=1&b=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({[](int fd, const std::string &) { ScriptedPeer::send_all(fd, k_ok); }});
        NOTIFY_CFG cfg = notify_cfg(c.method, "http://127.0.0.1:" + std::to_string(peer.port()) + c.path);
        EXPECT_EQ(http_notify_handler(HTTP_NOTIFY_PLAY, &cfg, "a=1&b=2"), 200);
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].rfind(c.want_line, 0), 0u) << reqs[0];
        EXPECT_NE(reqs[0].find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
        EXPECT_NE(reqs[0].find("Content-Length: " + std::to_string(strlen(c.want_body)) + "\r\n"), std::string::npos);
        EXPECT_EQ(reqs[0].substr(reqs[0].find("\r\n\r\n") + 4), c.want_body);
    }
}

TEST_F(HttpCln, NotificationAuthentication)
{
    const char digest401[] =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const char basic401[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    {
        ScriptedPeer peer({[&](int fd, const std::string &) { ScriptedPeer::send_all(fd, digest401); },
                           [](int fd, const std::string &) { ScriptedPeer::send_all(fd, k_ok); }});
        NOTIFY_CFG cfg = notify_cfg(1, "http://bob:pw@127.0.0.1:" + std::to_string(peer.port()) + "/h");
        EXPECT_EQ(http_notify_handler(HTTP_NOTIFY_PLAY, &cfg, "a=1"), 200);
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
        EXPECT_NE(reqs[1].find("Authorization: Digest username=\"bob\""), std::string::npos);
        EXPECT_NE(reqs[1].find("uri=\"/h?a=1\""), std::string::npos);
        EXPECT_NE(reqs[1].find("nc=00000001"), std::string::npos);
    }
    {
        // Basic only, over plain HTTP: the service takes only that, so it
        // gets it on the second request.
        ScriptedPeer peer({[&](int fd, const std::string &) { ScriptedPeer::send_all(fd, basic401); },
                           [](int fd, const std::string &) { ScriptedPeer::send_all(fd, k_ok); }});
        NOTIFY_CFG cfg = notify_cfg(1, "http://bob:pw@127.0.0.1:" + std::to_string(peer.port()) + "/h");
        EXPECT_EQ(http_notify_handler(HTTP_NOTIFY_PLAY, &cfg, "a=1"), 200);
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
        EXPECT_NE(reqs[1].find("Authorization: Basic Ym9iOnB3\r\n"), std::string::npos);  // "bob:pw"
    }
}

TEST_F(HttpCln, NotificationUrlsThatCannotBeUsed)
{
    const std::string long_host(300, 'h');
    const char *urls[] = {"", "ftp://127.0.0.1/x", "http:///x"};
    for (const char *u : urls) {
        NOTIFY_CFG cfg = notify_cfg(1, u);
        HTTPREQ req;
        memset(&req, 0, sizeof(req));
        EXPECT_EQ(http_notify_get_url(HTTP_NOTIFY_PLAY, &cfg, &req), 0) << u;
    }
    // A GET whose target would pass the request buffer is not sent cut.
    ScriptedPeer peer({[](int fd, const std::string &) { ScriptedPeer::send_all(fd, k_ok); }});
    NOTIFY_CFG cfg = notify_cfg(1, "http://127.0.0.1:" + std::to_string(peer.port()) + "/h");
    EXPECT_EQ(http_notify_handler(HTTP_NOTIFY_PLAY, &cfg, std::string(5000, 'p').c_str()), 0);
    EXPECT_EQ(peer.connections(), 0);
    // An unused event number asks nobody.
    EXPECT_EQ(http_notify_handler(7, &cfg, "a"), 0);
}

}  // namespace
