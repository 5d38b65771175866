/*
 * Tests the RTSP server's session table, its TCP receive parser and its request dispatch over
 * socket pairs, driving the task queue by hand instead of running a task thread. An injected clock
 * and a packet collector are installed through rtsp_set_uptime_source and
 * rtsp_set_rtp_data_handler, so timer rules follow g_now and interleaved packets land in
 * g_packets. SetUp creates eight-buffer pools and the session table; TearDown drains the queue,
 * closes every session and checks all eight message buffers are idle again, so each test must free
 * every RTSPMSG it takes. take_items stands in for the task thread by marking each request
 * answered.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "jqueue.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_rx.h"
#include "rtsp_srv.h"
#include "rtsp_task.h"
#include "rtsp_util.h"
#include "sys_buf.h"

namespace {

// The time the injected clock returns; tests move it to trip the timer rules.
uint64_t g_now = 1000;
uint64_t fake_now()
{
    return g_now;
}

std::vector<std::string> g_packets;
// Keeps each complete interleaved packet, its '$' header included, as the framing test's
// comparisons show.
void keep_packet(RUA *, const uint8_t *data, int len)
{
    g_packets.emplace_back(reinterpret_cast<const char *>(data), (size_t)len);
}

class RtspSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        g_packets.clear();
        rtsp_set_uptime_source(fake_now);
        rtsp_set_rtp_data_handler(keep_packet);
        ASSERT_EQ(1, sys_buf_init(8));
        ASSERT_EQ(1, rtsp_msg_buf_init(8));
        ASSERT_EQ(1, rsua_init());
        ASSERT_EQ(1, rtsp_task_queue_init());
        // The Server header of every answer and the 60 used by the idle test come from here.
        snprintf(rtsp_srv_ctx.server_name, sizeof(rtsp_srv_ctx.server_name), "test server");
        rtsp_srv_ctx.session_timeout = 60;
    }
    void TearDown() override
    {
        drain();
        rtsp_close_all_rua();
        for (int fd : peers_) {
            close(fd);
        }
        rtsp_task_queue_deinit();
        rsua_deinit();
        EXPECT_EQ(8u, rtsp_msg_buf_idle_num());
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
        rtsp_set_uptime_source(nullptr);
        rtsp_set_rtp_data_handler(nullptr);
    }

    // A session over a socket pair; the other end is returned in *peer.
    RUA *open_session(int *peer)
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        // Nonblocking, so rtsp_tcp_rx takes only what is already queued; the peer is kept in
        // peers_ for TearDown to close.
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        RUA *rua = rsua_get_idle_rua();
        EXPECT_NE(nullptr, rua);
        rua->sock = sv[0];
        rua->fd = sv[0];
        rsua_add_rua(rua);
        peers_.push_back(sv[1]);
        *peer = sv[1];
        return rua;
    }

    // The task items posted so far, without waiting; each request counts as
    // answered, as the task thread would make it.
    std::vector<RTSP_TASK_ITEM> take_items()
    {
        std::vector<RTSP_TASK_ITEM> items;
        RTSP_TASK_ITEM item;
        // jqueue_get can wait for an item, so emptiness is checked first.
        while (!jqueue_is_empty(rtsp_srv_ctx.task_queue) && jqueue_get(rtsp_srv_ctx.task_queue, &item)) {
            if (item.type == RTSP_TASK_MSG) {
                // Each request is counted as answered, so later requests are not held back by the
                // in-flight share.
                rua_rx_request_done(rsua_get_rua_by_index(item.index));
            }
            items.push_back(item);
        }
        return items;
    }

    // Frees every queued message so TearDown's idle-buffer count holds.
    void drain()
    {
        for (auto &item : take_items()) {
            rtsp_free_msg(item.msg);
        }
    }

    static std::string read_all(int fd)
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            out.append(buf, (size_t)n);
        }
        return out;
    }

    std::vector<int> peers_;
};

// Ending a connection works once per use of a slot, and a close item counts only for the slot's
// current generation: gen - 1 is ignored, gen frees the slot, and the slot's mutex is kept for its
// next use.
TEST_F(RtspSession, SlotLifecycleKeepsLockAndGeneration)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    // Taking the slot stamped the activity with g_now, 1000.
    EXPECT_EQ(1000u, rua_activity(rua));  // set when the slot was taken
    SYS_MUTEX lock = rua->ssl_mutex;
    ASSERT_NE(nullptr, lock);
    uint32_t gen = rua->generation;
    uint32_t index = rsua_get_index(rua);

    // A close item from an older use of the slot changes nothing.
    ASSERT_EQ(1, rtsp_conn_end(rua));
    EXPECT_EQ(0, rtsp_conn_end(rua));  // only the first caller ends it
    // Fields in order: index, generation, type, then 0 and no message.
    RTSP_TASK_ITEM stale{index, gen - 1, RTSP_TASK_CLOSE, 0, nullptr};
    rtsp_task_handle(&stale);
    EXPECT_TRUE(rua_flags(rua) & RUA_F_USED);

    RTSP_TASK_ITEM current{index, gen, RTSP_TASK_CLOSE, 0, nullptr};
    rtsp_task_handle(&current);
    EXPECT_FALSE(rua_flags(rua) & RUA_F_USED);
    EXPECT_EQ(lock, rua->ssl_mutex);
    EXPECT_EQ(0u, rsua_get_num());
}

// After four sessions no idle slot is left and the table counts four.
TEST_F(RtspSession, FifthSlotIsRefused)
{
    int peer = 0;
    for (int i = 0; i < 4; i++) {
        open_session(&peer);
    }
    EXPECT_EQ(nullptr, rsua_get_idle_rua());
    EXPECT_EQ(4u, rsua_get_num());
}

// A session not playing survives 10 after its activity (kept at 1010, closed at 1011); a playing
// one lasts session_timeout, 60 (kept at 1070, closed at 1071).
TEST_F(RtspSession, IdleRuleWithInjectedClock)
{
    int peer = 0;
    RUA *idle = open_session(&peer);
    RUA *playing = open_session(&peer);
    playing->state = RUA_STATE_PLAYING;

    g_now = 1010;
    rtsp_timer();
    EXPECT_TRUE(rua_flags(idle) & RUA_F_USED);
    g_now = 1011;
    rtsp_timer();
    EXPECT_FALSE(rua_flags(idle) & RUA_F_USED);
    EXPECT_TRUE(rua_flags(playing) & RUA_F_USED);
    g_now = 1070;
    rtsp_timer();
    EXPECT_TRUE(rua_flags(playing) & RUA_F_USED);
    g_now = 1071;
    rtsp_timer();
    EXPECT_FALSE(rua_flags(playing) & RUA_F_USED);
}

TEST_F(RtspSession, FramingOfRequestsAndInterleavedPackets)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    std::string req1 = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string req2 = "GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    std::string pkt = std::string("$\x02\x00\x14", 4) + "hello, interleaved!!";
    // Two requests with a stray CRLF between them, then a packet: '$', channel 2, length 0x0014 =
    // 20 and its 20 bytes.
    std::string data = req1 + "\r\n" + req2 + pkt;
    ASSERT_EQ((ssize_t)data.size(), send(peer, data.data(), data.size(), 0));
    EXPECT_EQ(1, rtsp_tcp_rx(rua));
    auto items = take_items();
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ((uint32_t)RTSP_METHOD_OPTIONS, items[0].msg->msg_sub_type);
    EXPECT_EQ((uint32_t)RTSP_METHOD_GET_PARAMETER, items[1].msg->msg_sub_type);
    // Each item carries the slot's generation at posting, which rtsp_task_handle compares.
    EXPECT_EQ(rua->generation, items[0].generation);
    for (auto &i : items) {
        rtsp_free_msg(i.msg);
    }
    ASSERT_EQ(1u, g_packets.size());
    EXPECT_EQ(pkt, g_packets[0]);
    // Everything was consumed, so nothing is left in the receive buffer.
    EXPECT_EQ(0, rua->rx_len);

    // 60000 bytes over many reads arrive whole, header included.
    std::string big = std::string("$\x00", 2) + std::string("\xEA\x60", 2) + std::string(60000, 'x');
    for (size_t off = 0; off < big.size(); off += 1000) {
        size_t n = std::min<size_t>(1000, big.size() - off);
        ASSERT_EQ((ssize_t)n, send(peer, big.data() + off, n, 0));
        EXPECT_EQ(1, rtsp_tcp_rx(rua));
    }
    ASSERT_EQ(2u, g_packets.size());
    EXPECT_EQ(big, g_packets[1]);
    EXPECT_EQ(nullptr, rua->pkt_buf);
}

TEST_F(RtspSession, ResyncAndBodiesThatComeLater)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    // Sixteen bytes of garbage, a one-byte packet on channel 0, then a request: the parser skips
    // to the '$' and still finds the request after the packet.
    std::string data = std::string("GARBAGE-GARBAGE!") + std::string("$\x00\x00\x01z", 5) +
                       "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    send(peer, data.data(), data.size(), 0);
    EXPECT_EQ(1, rtsp_tcp_rx(rua));
    ASSERT_EQ(1u, g_packets.size());
    auto items = take_items();
    ASSERT_EQ(1u, items.size());
    rtsp_free_msg(items[0].msg);

    std::string head = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 9\r\n\r\n";
    send(peer, head.data(), head.size(), 0);
    // The head announces 9 bytes of body that have not come yet, so nothing is posted until they
    // do.
    EXPECT_EQ(1, rtsp_tcp_rx(rua));
    EXPECT_TRUE(take_items().empty());
    send(peer, "a: 1\r\nb: 2", 9, 0);
    EXPECT_EQ(1, rtsp_tcp_rx(rua));
    items = take_items();
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(2u, pps_node_count(&items[0].msg->sdp_ctx));
    rtsp_free_msg(items[0].msg);

    // A body that could never fit the buffer ends the connection.
    std::string huge = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 5000\r\n\r\n";
    send(peer, huge.data(), huge.size(), 0);
    EXPECT_EQ(0, rtsp_tcp_rx(rua));
}

TEST_F(RtspSession, ResyncFindsTheChannelOfEveryTrack)
{
    // Garbage, then a packet on one channel: the parser skips to the packet
    // when the channel belongs to a track, the back-channel's included.
    struct Case {
        uint8_t channel;
        bool found;
    };
    // Tracks use channels 0, 2, 6 and 8 and the odd ones above them; 5 is none of these, so its
    // packet is not delivered.
    const Case cases[] = {{0, true}, {2, true}, {6, true}, {8, true}, {5, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.channel);
        g_packets.clear();
        int peer = 0;
        RUA *rua = open_session(&peer);
        // As DESCRIBE leaves them: every track named, on its channel.
        const uint8_t channels[RUA_TRACKS] = {0, 2, 6, 8};
        for (int i = 0; i < RUA_TRACKS; i++) {
            rua->track[i].interleaved = channels[i];
            snprintf(rua->track[i].control, sizeof(rua->track[i].control), "track%d", i);
        }
        // '$', the channel, length 12 and twelve bytes: 16 bytes in all.
        std::string pkt = std::string("$", 1) + (char)c.channel + std::string("\x00\x0c", 2) + std::string(12, 'r');
        std::string data = "GARBAGE-GARBAGE!" + pkt;
        ASSERT_EQ((ssize_t)data.size(), send(peer, data.data(), data.size(), 0));
        EXPECT_EQ(1, rtsp_tcp_rx(rua));
        if (c.found) {
            ASSERT_EQ(1u, g_packets.size());
            EXPECT_EQ(pkt, g_packets[0]);
        } else {
            EXPECT_TRUE(g_packets.empty());
        }
        rtsp_conn_end(rua);
        rtsp_close_rua(rua);
    }
}

// rtsp_process_request returns 0 when the session stays and -1 when it has been closed.
TEST_F(RtspSession, DispatchAnswersAndCloses)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    RTSPMSG *msg = rtsp_get_msg_buf();
    char text[] = "OPTIONS * RTSP/1.0\r\nCSeq: 12\r\n\r\n";
    memcpy(msg->msg_buf, text, sizeof(text));
    ASSERT_GT(rtsp_msg_parse(msg->msg_buf, (int)strlen(text), msg), 0);
    EXPECT_EQ(0, rtsp_process_request(rua, msg));
    rtsp_free_msg(msg);
    std::string answer = read_all(peer);
    // The answer starts with the status line, the Server name from SetUp, the echoed CSeq and a
    // Date; there is no Session header since none was set up.
    EXPECT_EQ(0u, answer.find("RTSP/1.0 200 OK\r\nServer: test server\r\nCSeq: 12\r\nDate: "));
    EXPECT_NE(std::string::npos, answer.find("Public: DESCRIBE, SETUP, PLAY"));
    EXPECT_EQ(std::string::npos, answer.find("Session:"));

    // PLAY without a source chosen first is told so, then the session closes.
    msg = rtsp_get_msg_buf();
    char play[] = "PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 13\r\n\r\n";
    memcpy(msg->msg_buf, play, sizeof(play));
    ASSERT_GT(rtsp_msg_parse(msg->msg_buf, (int)strlen(play), msg), 0);
    EXPECT_EQ(-1, rtsp_process_request(rua, msg));
    rtsp_free_msg(msg);
    EXPECT_FALSE(rua_flags(rua) & RUA_F_USED);
    EXPECT_EQ(0u, read_all(peer).find("RTSP/1.0 455 Method Not Valid in This State\r\n"));

    // No CSeq: closed without an answer.
    rua = open_session(&peer);
    msg = rtsp_get_msg_buf();
    char bad[] = "OPTIONS * RTSP/1.0\r\nUser-Agent: x\r\n\r\n";
    memcpy(msg->msg_buf, bad, sizeof(bad));
    ASSERT_GT(rtsp_msg_parse(msg->msg_buf, (int)strlen(bad), msg), 0);
    // Without a CSeq nothing is written and the session is closed.
    EXPECT_EQ(-1, rtsp_process_request(rua, msg));
    rtsp_free_msg(msg);
    EXPECT_EQ("", read_all(peer));
}

// Seven pipelined OPTIONS come in one read, but only RTSP_RX_INFLIGHT_MAX may be queued at once;
// each round takes the queued ones, answers them with rua_rx_request_done, and rtsp_rx_check then
// parses the next share from the buffer.
TEST_F(RtspSession, PipelinedRequestsWaitForTheirShareAndAreAllTakenInOrder)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    std::string data;
    for (int i = 1; i <= 7; i++) {
        data += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    }
    ASSERT_EQ((ssize_t)data.size(), send(peer, data.data(), data.size(), 0));
    // The client closes its side at once: what it sent is still taken.
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(1, rtsp_tcp_rx(rua));
    // 1 means parsed requests are still waiting in the buffer because the share is used up.
    EXPECT_EQ(1, rua->rx_waiting);
    std::vector<int> cseqs;
    uint32_t now = 5000;
    for (int round = 0; round < 10 && cseqs.size() < 7; round++) {
        // Never more than the connection's share in flight.
        EXPECT_LE(__atomic_load_n(&rua->rx_inflight, __ATOMIC_SEQ_CST), RTSP_RX_INFLIGHT_MAX);
        std::vector<RTSP_TASK_ITEM> items;
        RTSP_TASK_ITEM item;
        while (!jqueue_is_empty(rtsp_srv_ctx.task_queue) && jqueue_get(rtsp_srv_ctx.task_queue, &item)) {
            items.push_back(item);
        }
        EXPECT_LE(items.size(), (size_t)RTSP_RX_INFLIGHT_MAX);
        EXPECT_EQ(1, rtsp_rx_check(rua, now));  // nothing more may be posted yet
        EXPECT_TRUE(jqueue_is_empty(rtsp_srv_ctx.task_queue));
        for (auto &i : items) {
            char cseq[32];
            ASSERT_EQ(1, rtsp_get_cseq(i.msg, cseq, sizeof(cseq)));
            cseqs.push_back(atoi(cseq));
            rtsp_free_msg(i.msg);
            rua_rx_request_done(rua);
        }
        // Reading the peer's shutdown sets rx_eof; this is done once, after the first batch.
        if (rua->rx_eof == 0) {
            EXPECT_EQ(1, rtsp_tcp_rx(rua));  // reads the end of stream
        }
        if (cseqs.size() < 7) {
            EXPECT_EQ(1, rtsp_rx_check(rua, now));
        }
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), cseqs);
    // Everything answered and the peer gone: the connection ends now.
    EXPECT_EQ(1, rua->rx_eof);
    // All requests taken and answered with rx_eof set: rtsp_rx_check returns 0.
    EXPECT_EQ(0, rtsp_rx_check(rua, now));
}

// Parsing waits while the pool has no more than RTSP_MSG_RESERVE idle buffers, keeping those for
// answers; freeing one lets rtsp_rx_check post the request.
TEST_F(RtspSession, RequestsWaitWhileThePoolKeepsItsReserve)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    std::vector<RTSPMSG *> held;
    while (rtsp_msg_buf_idle_num() > RTSP_MSG_RESERVE) {
        held.push_back(rtsp_get_msg_buf());
    }
    std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    send(peer, req.data(), req.size(), 0);
    EXPECT_EQ(1, rtsp_tcp_rx(rua));
    EXPECT_TRUE(take_items().empty());
    EXPECT_EQ(RTSP_MSG_RESERVE, rtsp_msg_buf_idle_num());  // the answer's record stays free
    rtsp_free_msg(held.back());
    held.pop_back();
    EXPECT_EQ(1, rtsp_rx_check(rua, 1));
    auto items = take_items();
    ASSERT_EQ(1u, items.size());
    rtsp_free_msg(items[0].msg);
    for (RTSPMSG *m : held) {
        rtsp_free_msg(m);
    }
}

// Each partial input stamps rx_head_ms; rtsp_rx_check keeps the connection up to exactly
// RTSP_RX_HEAD_TIMEOUT_MS later and ends it one ms after, while a complete request leaves
// rx_head_ms at 0.
TEST_F(RtspSession, SlowRequestHeadsEndTheConnection)
{
    struct Case {
        std::string bytes;
        bool complete;
    };
    const Case cases[] = {
        {"OPTI", false},                                                   // under 16 bytes
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", false},                      // head without its end
        {"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 9\r\n\r\nab", false},  // body short
        {std::string("$\x00\x01\x00", 4) + "partial packet", false},      // interleaved packet short
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        int peer = 0;
        RUA *rua = open_session(&peer);
        send(peer, c.bytes.data(), c.bytes.size(), 0);
        ASSERT_EQ(1, rtsp_tcp_rx(rua));
        drain();
        // The walk over used slots is closed by rsua_lookup_stop.
        for (RUA *r = rsua_lookup_start(); r != nullptr; r = rsua_lookup_next(r)) {
            __atomic_store_n(&r->rx_inflight, 0u, __ATOMIC_SEQ_CST);
        }
        rsua_lookup_stop();
        uint32_t first = rua->rx_head_ms;
        EXPECT_EQ(c.complete, first == 0) << c.bytes;
        if (!c.complete) {
            EXPECT_EQ(1, rtsp_rx_check(rua, first + RTSP_RX_HEAD_TIMEOUT_MS)) << c.bytes;
            EXPECT_EQ(0, rtsp_rx_check(rua, first + RTSP_RX_HEAD_TIMEOUT_MS + 1)) << c.bytes;
        }
        rtsp_close_rua(rua);
    }
}

// The receive thread ends connections while the task thread closes and
// frees their slots and the receive thread takes them again, as a flood
// of short connections makes them do. Every connection lock must end up
// free and nothing may deadlock.
TEST_F(RtspSession, SlotOwnershipUnderChurn)
{
    std::atomic<bool> stop{false};
    std::thread task([&] {
        RTSP_TASK_ITEM item;
        while (!stop.load()) {
            if (jqueue_get(rtsp_srv_ctx.task_queue, &item)) {
                rtsp_task_handle(&item);
            }
            // The task thread also closes sessions of its own accord
            // (TEARDOWN, time-outs).
            for (uint32_t i = 0; i < RTSP_MAX_SESSIONS; i++) {
                RUA *r = rsua_get_rua_by_index(i);
                if ((rua_flags(r) & RUA_F_USED) && (rand() & 3) == 0) {
                    rtsp_close_rua(r);
                }
            }
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int opened = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        RUA *rua = rsua_get_idle_rua();
        if (rua != nullptr) {
            int sv[2];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
            // Closing the peer at once makes the first read see the end of stream.
            close(sv[1]);
            rua->sock = sv[0];
            __atomic_store_n(&rua->fd, sv[0], __ATOMIC_SEQ_CST);
            rsua_add_rua(rua);
            opened++;
        }
        for (uint32_t i = 0; i < RTSP_MAX_SESSIONS; i++) {
            RUA *r = rsua_get_rua_by_index(i);
            // rua_rx_enter gets the generation read just before; only when it returns true are the
            // read and stop done, and rua_rx_leave pairs with it.
            uint32_t gen = __atomic_load_n(&r->generation, __ATOMIC_SEQ_CST);
            if (rua_rx_enter(r, gen)) {
                if (rtsp_tcp_rx(r) == 0) {
                    rtsp_stop_rua(r);
                }
                rua_rx_leave(r);
            }
        }
        std::this_thread::yield();
    }
    stop.store(true);
    // The task thread may be waiting in jqueue_get; this item returns it to check stop.
    rtsp_task_post(0, RTSP_TASK_TIMER, nullptr, 0);  // wakes the task thread
    task.join();
    EXPECT_GT(opened, 100);
    // Locks are tried from a new thread, so a lock still held by either test thread shows as busy
    // even if the mutex is recursive.
    std::thread probe([] {
        for (uint32_t i = 0; i < RTSP_MAX_SESSIONS; i++) {
            auto *m = static_cast<pthread_mutex_t *>(rsua_get_rua_by_index(i)->ssl_mutex);
            ASSERT_EQ(0, pthread_mutex_trylock(m)) << "slot " << i;
            pthread_mutex_unlock(m);
        }
    });
    probe.join();
}

TEST_F(RtspSession, ResponseThatDoesNotFitIsAnswered500)
{
    int peer = 0;
    RUA *rua = open_session(&peer);
    rua->cseq = 8;
    // A status of more than 1700 characters makes the response too long, so a 500 goes out
    // instead, still with CSeq 8.
    std::string status = "200 " + std::string(1700, 'k');
    RTSPMSG *msg = rsua_build_response(rua, status.c_str());
    ASSERT_NE(nullptr, msg);
    rsua_send_rtsp_msg(rua, msg);
    rtsp_free_msg(msg);
    std::string answer = read_all(peer);
    EXPECT_EQ(0u, answer.find("RTSP/1.0 500 Internal Server Error\r\n")) << answer.substr(0, 80);
    EXPECT_NE(std::string::npos, answer.find("CSeq: 8\r\n"));
}

TEST(RtspRequestText, DateAndMasking)
{
    char date[100];
    ASSERT_EQ(1, rtsp_format_date(1736168709, date, sizeof(date)));  // 2025-01-06 13:05:09 UTC
    EXPECT_STREQ("Mon, Jan 06 2025 13:05:09 GMT", date);

    struct Case {
        const char *text;
        const char *masked;
    };
    // Only the values are masked: header names and their spacing stay, folded lines keep their
    // leading blank or tab, user:password in a URL becomes ***, token, Password, api_key and
    // access_token values are masked, and keyframe or an '@' in User-Agent are left as they are.
    const Case cases[] = {
        {"DESCRIBE x RTSP/1.0\r\nAuthorization: Digest username=\"u\", response=\"abc\"\r\nCSeq: 2\r\n"
         "\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEY\r\n",
         "DESCRIBE x RTSP/1.0\r\nAuthorization: ***\r\nCSeq: 2\r\n\r\n"
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 ***\r\n"},
        // Folded onto indented lines, indented itself, a blank before the
        // colon, and the proxy's header.
        {"Authorization: Digest username=\"u\",\r\n  response=\"abc\",\r\n\tnonce=\"n\"\r\nCSeq: 3\r\n",
         "Authorization: ***\r\n  ***\r\n\t***\r\nCSeq: 3\r\n"},
        {"  authorization: Basic dTpwdw==\r\n", "  authorization: ***\r\n"},
        {"Authorization : Basic dTpwdw==\r\n", "Authorization : ***\r\n"},
        {"Proxy-Authorization: Basic dTpwdw==\r\n", "Proxy-Authorization: ***\r\n"},
        // User information in URLs and credential-like query values.
        {"DESCRIBE rtsp://admin:pw@127.0.0.1:554/duzedirevo RTSP/1.0\r\n",
         "DESCRIBE rtsp://***@127.0.0.1:554/duzedirevo RTSP/1.0\r\n"},
        {"Content-Base: rtsp://h/x?w=320&token=abc123&Password=p;api_key=k&ve=H264\r\n",
         "Content-Base: rtsp://h/x?w=320&token=***&Password=***;api_key=***&ve=H264\r\n"},
        {"PLAY rtsp://h/x?access_token=zz RTSP/1.0\r\n", "PLAY rtsp://h/x?access_token=*** RTSP/1.0\r\n"},
        // Nothing secret: unchanged.
        {"OPTIONS rtsp://h/x?keyframe=1&w=2 RTSP/1.0\r\nUser-Agent: a@b\r\n",
         "OPTIONS rtsp://h/x?keyframe=1&w=2 RTSP/1.0\r\nUser-Agent: a@b\r\n"},
    };
    for (const Case &c : cases) {
        char out[512];
        EXPECT_STREQ(c.masked, rtsp_mask_secrets(c.text, out, sizeof(out))) << c.text;
    }
    // A small output is cut, never overrun.
    char tiny[8];
    // Eight bytes hold seven characters and the terminator, so the text is cut to "Authori".
    EXPECT_STREQ("Authori", rtsp_mask_secrets("Authorization: x\r\n", tiny, sizeof(tiny)));
}

}  // namespace

// After bytes that are neither a request nor an interleaved packet, the
// stream picks up again at the next "$" on a channel of any track the
// session has: video, audio, metadata or the back-channel, RTP or RTCP.
TEST_F(RtspSession, ResyncFindsTheChannelsOfEveryTrack)
{
    struct Case {
        const char *name;
        int track;
        int offset;  // 0 the track's RTP channel, 1 its RTCP channel
        bool found;
    } cases[] = {
        {"video rtp", RUA_TRACK_VIDEO, 0, true},
        {"audio rtcp", RUA_TRACK_AUDIO, 1, true},
        {"metadata rtp", RUA_TRACK_METADATA, 0, true},
        {"back-channel rtp", RUA_TRACK_BACKCHANNEL, 0, true},
        {"back-channel rtcp", RUA_TRACK_BACKCHANNEL, 1, true},
        {"no track's channel", -1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_packets.clear();
        int peer = 0;
        RUA *rua = open_session(&peer);
        const uint16_t channels[RUA_TRACKS] = {0, 2, 6, 8};
        const char *controls[RUA_TRACKS] = {"realvideo", "realaudio", "metadata", "audioback"};
        for (int i = 0; i < RUA_TRACKS; i++) {
            rua->track[i].interleaved = channels[i];
            snprintf(rua->track[i].control, sizeof(rua->track[i].control), "%s", controls[i]);
        }
        // Track channels are 0, 2, 6 and 8, offset 1 picks the RTCP channel above, and channel 40
        // belongs to no track.
        int ch = c.track >= 0 ? channels[c.track] + c.offset : 40;
        std::string bytes = "garbage that is no request at all..";
        bytes += std::string("$") + (char)ch + std::string("\0\x0c", 2) + std::string(12, '\x80');
        bytes += std::string(16, 'z');  // a tail that fills the parser's window
        // Bytes are handed to the parser directly through rtsp_rx_feed, without a socket.
        ASSERT_EQ(1, rtsp_rx_feed(rua, bytes.data(), (int)bytes.size()));
        if (c.found) {
            ASSERT_EQ(1u, g_packets.size());
            EXPECT_EQ(ch, (uint8_t)g_packets[0][1]);
            // The delivered packet is just the 16 framed bytes; the trailing 'z's are not part of
            // it.
            EXPECT_EQ(16u, g_packets[0].size());
        } else {
            EXPECT_TRUE(g_packets.empty());
        }
        rtsp_close_rua(rua);
        drain();
    }
}
