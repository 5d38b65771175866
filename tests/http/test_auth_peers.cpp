// The Authorization lines that real clients send: curl (HTTP) and ffmpeg
// (RTSP) are challenged by a small listener on loopback, and what they
// answer must pass the server-side Digest check.
#include "http_auth.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Captured {
    std::string method;
    std::string uri;
    std::string authorization;  // value of the header
};

// Challenges every request that has no Authorization header; records the
// first one that has, answers it with an error so the client stops, and
// closes the connection.
class ChallengeListener {
public:
    explicit ChallengeListener(std::string challenge) : challenge_(std::move(challenge))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd_, 8) != 0) {
            ADD_FAILURE() << "listen";
            return;
        }
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ChallengeListener()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<Captured> captured()
    {
        std::lock_guard<std::mutex> g(mu_);
        return captured_;
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                serve(c);
                close(c);
            }
        }
    }

    static std::string header(const std::string &head, const char *name)
    {
        size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            size_t n = strlen(name);
            if (strncasecmp(head.c_str() + pos, name, n) == 0 && head[pos + n] == ':') {
                size_t v = head.find_first_not_of(' ', pos + n + 1);
                return head.substr(v, head.find("\r\n", v) - v);
            }
        }
        return "";
    }

    void serve(int c)
    {
        std::string buf;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (stop_ || poll(&p, 1, 200) < 0) {
                    return;
                }
                if (!(p.revents & (POLLIN | POLLHUP))) {
                    continue;
                }
                char tmp[4096];
                ssize_t n = recv(c, tmp, sizeof(tmp), 0);
                if (n <= 0) {
                    return;
                }
                buf.append(tmp, n);
            }
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t sp1 = head.find(' ');
            size_t sp2 = head.find(' ', sp1 + 1);
            std::string method = head.substr(0, sp1);
            std::string uri = head.substr(sp1 + 1, sp2 - sp1 - 1);
            bool rtsp = head.compare(sp2 + 1, 4, "RTSP") == 0;
            std::string cseq = header(head, "CSeq");
            std::string auth = header(head, "Authorization");
            std::string proto = rtsp ? "RTSP/1.0 " : "HTTP/1.1 ";
            std::string extra = rtsp ? "CSeq: " + cseq + "\r\n" : "";
            std::string reply;
            bool done = false;
            if (auth.empty()) {
                reply = proto + "401 Unauthorized\r\n" + extra + "WWW-Authenticate: " + challenge_ +
                        "\r\nContent-Length: 0\r\n\r\n";
            } else {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    captured_.push_back({method, uri, auth});
                }
                reply = proto + "404 Not Found\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
                done = true;
            }
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            if (done) {
                return;
            }
        }
    }

    std::string challenge_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Captured> captured_;
};

const char *k_realm = "Vidrelay";
const char *k_nonce = "8d2a7f03c1b94e5a";

std::string challenge(const char *extra)
{
    return std::string("Digest realm=\"") + k_realm + "\", nonce=\"" + k_nonce + "\"" + extra;
}

// Checks what the client sent, as the server would, and that a wrong
// password or another request URI is refused.
void verify(const Captured &cap, const char *password, const char *expect_alg)
{
    SCOPED_TRACE(cap.method + " " + cap.uri);
    HTTP_AUTH_INFO client;
    memset(&client, 0, sizeof(client));
    ASSERT_EQ(http_parse_auth_header(cap.authorization.c_str(), &client), 1);
    EXPECT_EQ(strcasecmp(client.algorithm, expect_alg), 0) << client.algorithm;
    HTTP_AUTH_INFO server;
    memset(&server, 0, sizeof(server));
    snprintf(server.realm, sizeof(server.realm), "%s", k_realm);
    snprintf(server.nonce, sizeof(server.nonce), "%s", k_nonce);
    EXPECT_EQ(http_digest_verify(&client, &server, cap.method.c_str(), password, cap.uri.c_str()), 1);
    EXPECT_EQ(http_digest_verify(&client, &server, cap.method.c_str(), "wrong", cap.uri.c_str()), 0);
    EXPECT_EQ(http_digest_verify(&client, &server, cap.method.c_str(), password, "/elsewhere"), 0);
}

int run(const std::string &cmd)
{
    return system(("timeout 60 " + cmd + " >/dev/null 2>&1").c_str());
}

struct Variant {
    const char *name;
    const char *challenge_extra;
    const char *algorithm;  // what the client must say it used ("" when it may leave it out)
};

TEST(AuthPeers, CurlDigest)
{
    const Variant variants[] = {
        {"MD5 without qop", "", ""},
        {"MD5 qop auth", ", qop=\"auth\"", ""},
        {"MD5-sess", ", qop=\"auth\", algorithm=MD5-sess", "MD5-sess"},
        {"SHA-256", ", qop=\"auth\", algorithm=SHA-256", "SHA-256"},
        {"SHA-256-sess", ", qop=\"auth\", algorithm=SHA-256-sess", "SHA-256-sess"},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        ChallengeListener l(challenge(v.challenge_extra));
        std::string url = "http://127.0.0.1:" + std::to_string(l.port()) + "/live/cam%201?x=1";
        run("curl -s --digest -u 'admin:pa ss&<x' '" + url + "'");
        auto got = l.captured();
        ASSERT_EQ(got.size(), 1u);
        const char *alg = v.algorithm[0] != '\0' ? v.algorithm : (strstr(got[0].authorization.c_str(), "algorithm") ? "MD5" : "");
        verify(got[0], "pa ss&<x", alg);
    }
}

TEST(AuthPeers, FfmpegRtspDigest)
{
    const Variant variants[] = {
        {"MD5 without qop (the server's own challenge)", "", ""},
        {"MD5 qop auth", ", qop=\"auth\"", ""},
        {"MD5-sess", ", qop=\"auth\", algorithm=\"MD5-sess\"", "MD5-sess"},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        ChallengeListener l(challenge(v.challenge_extra));
        std::string url = "rtsp://admin:ffpass42@127.0.0.1:" + std::to_string(l.port()) + "/duzedirevo";
        run("ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp -timeout 20000000 -i '" + url +
            "' -t 1 -f null -");
        auto got = l.captured();
        ASSERT_EQ(got.size(), 1u);
        const char *alg = v.algorithm[0] != '\0' ? v.algorithm : (strstr(got[0].authorization.c_str(), "algorithm") ? "MD5" : "");
        verify(got[0], "ffpass42", alg);
        EXPECT_NE(got[0].uri.find("/duzedirevo"), std::string::npos);
    }
}

}  // namespace
