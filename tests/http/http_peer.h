// A scripted HTTP peer on loopback for the client and notification tests:
// each accepted connection runs the script given for it, in order, on the
// peer's own thread; what the client sent is kept for the test to look at.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Listens on a loopback port the kernel chooses and serves connections one at a time on its own
// thread. The n-th accepted connection runs the n-th script; later connections have their request
// read and recorded, then are closed with no reply.
class ScriptedPeer {
public:
    // A script gets the connected socket and what the peer read so far (the
    // request head, and a body when Content-Length says so).
    using Script = std::function<void(int fd, const std::string &request)>;

    // Binding to port 0 lets the kernel choose the port, and getsockname reads it back before the
    // thread starts, so port() holds the real port once the constructor returns.
    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 8);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after every member that run reads has been set.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        // run checks stop_ between 50 ms polls, so the join waits for that interval plus any
        // connection still being read or scripted.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return accepted_; }
    // Returns a copy taken under the lock, because the peer thread appends to the list.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

    // Sends until every byte is out and stops silently on an error or a zero return. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE.
    static void send_all(int fd, const std::string &text)
    {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += (size_t)n;
        }
    }

private:
    // Reads until the blank line and the body bytes named by the first "Content-Length: " in the
    // buffer are in: a blank line at offset 96 with Content-Length 20 returns at 120 bytes. It
    // also returns what it has after 5 s of silence, or on close or error.
    static std::string read_request(int fd)
    {
        std::string in;
        char buf[4096];
        for (;;) {
            size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t cl = in.find("Content-Length: ");
                size_t body = cl != std::string::npos ? strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
                if (in.size() >= head + 4 + body) {
                    return in;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                return in;
            }
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return in;
            }
            in.append(buf, (size_t)n);
        }
    }

    // Each request is recorded before its script runs, and the socket is closed after the script
    // returns, so scripts need not close it.
    void run()
    {
        size_t next = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            // The count goes up before the read, so connections() includes one whose request is
            // still being read.
            accepted_++;
            std::string req = read_request(c);
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(req);
            }
            if (next < scripts_.size()) {
                scripts_[next++](c, req);
            }
            close(c);
        }
    }

    std::vector<Script> scripts_;
    int fd_ = -1;
    int port_ = 0;
    // stop_ and accepted_ are atomic because the test thread sets or reads them while run uses
    // them. requests_ is guarded by mutex_ instead.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};
