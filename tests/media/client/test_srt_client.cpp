// The SRT pull client against real senders: an FFmpeg SRT listener (1316-byte
// messages), srt-live-transmit (1456-byte messages that split TS packets) and
// a libsrt listener of the test's own for stream ids, pauses and hang-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <srt/srt.h>

#include "client_test_support.h"
#include "srt_client.h"
#include "sys_os.h"

using client_test::Peer;
using client_test::Recorder;

namespace {

using Client = client_test::Wired<CSrtClient>;

// The received access units are an unbroken run of what ffprobe finds in the
// file that was sent, and cover at least min_share of it (the last PES of
// each stream waits for a next one that never comes, and a loaded machine
// may join late).
void expect_matches_file(Recorder &rec, const std::string &file, double min_share)
{
    auto probed = client_test::probe_packets(file);
    auto v = client_test::of_codec(probed, "h264");
    auto a = client_test::of_codec(probed, "aac");
    auto gv = rec.video();
    auto ga = rec.audio();
    std::string why;
    EXPECT_GE(client_test::contiguous_match(gv, v, 0, &why), 0) << why;
    EXPECT_GE(client_test::contiguous_match(ga, a, 7, &why, 1), 0) << why;
    EXPECT_GE(gv.size(), size_t(v.size() * min_share));
    EXPECT_GE(ga.size(), size_t(a.size() * min_share));
}

// Starts the client until the video stream is announced, again after each
// failed connect (the sender may not listen yet), as the proxy would.
bool play_when_up(Client &cl, const std::string &url)
{
    bool started = false;
    return cl.rec.wait(
        [&] {
            if (cl.rec.count(SRT_EVT_VIDEO_READY) > 0) {
                return true;
            }
            if (cl.rec.count(SRT_EVT_CONN_FAILED) > 0 || !started) {
                started = true;
                cl.c.srt_close();
                cl.rec.clear();
                cl.c.set_notify_cb(Recorder::on_event, &cl.rec);
                cl.c.set_video_cb(Recorder::on_video);
                cl.c.set_audio_cb(Recorder::on_audio);
                cl.c.srt_start(url.c_str(), nullptr, nullptr);
            }
            return false;
        },
        30);
}

// A libsrt listener on loopback: accepts one caller (or several, one after
// the other), records its stream id and runs the given sender on the
// connection.
class SrtListener {
public:
    explicit SrtListener(std::function<void(SRTSOCKET)> sender, int callers = 1) : sender_(std::move(sender))
    {
        srt_startup();
        sock_ = srt_create_socket();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        srt_bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int len = sizeof(a);
        srt_getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        srt_listen(sock_, 1);
        thread_ = std::thread([this, callers] {
            for (int i = 0; i < callers; i++) {
                sockaddr_storage peer{};
                int plen = sizeof(peer);
                SRTSOCKET c = srt_accept(sock_, reinterpret_cast<sockaddr *>(&peer), &plen);
                if (c == SRT_INVALID_SOCK) {
                    return;
                }
                char sid[512] = {};
                int sid_len = sizeof(sid);
                srt_getsockopt(c, 0, SRTO_STREAMID, sid, &sid_len);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    streamid_.assign(sid, sid_len);
                }
                accepted_ = true;
                sender_(c);
                srt_close(c);
            }
        });
    }
    ~SrtListener()
    {
        srt_close(sock_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string streamid()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return streamid_;
    }
    std::atomic<bool> accepted_{false};

private:
    std::function<void(SRTSOCKET)> sender_;
    SRTSOCKET sock_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::string streamid_;
};

// Sends the file in 1316-byte messages, about 4 ms apart.
void send_file(SRTSOCKET s, const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    for (size_t off = from; off < to; off += 1316) {
        int n = static_cast<int>(std::min<size_t>(1316, to - off));
        if (srt_sendmsg(s, reinterpret_cast<const char *>(bytes.data() + off), n, -1, 1) == SRT_ERROR) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

TEST(SrtClient, UrlAcceptance)
{
    struct Case {
        const char *url;
        int accepted;
        const char *streamid;
    } cases[] = {
        {"srt://127.0.0.1:9000?streamid=live/cam1", 1, "live/cam1"},
        {"srt://127.0.0.1:9000?streamid=a&latency=200", 1, "a&latency=200"},
        {"SRT://127.0.0.1:9000", 1, ""},
        {"srt://127.0.0.1?streamid=x", 0, ""},
        {"udp://127.0.0.1:9000", 0, ""},
        {"srt://:9000", 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        CSrtClient client;
        EXPECT_EQ(client.srt_start(c.url, nullptr, nullptr), c.accepted);
        if (c.accepted) {
            EXPECT_STREQ(client.get_streamid(), c.streamid);
        }
        client.srt_close();
    }
}

// Nothing listens: event 61, then 62 after libsrt's connect time-out.
TEST(SrtClient, ConnectFailure)
{
    Client cl;
    int port = client_test::free_port(SOCK_DGRAM);
    ASSERT_EQ(cl.c.srt_start(("srt://127.0.0.1:" + std::to_string(port)).c_str(), nullptr, nullptr), 1);
    EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_CONN_FAILED, 20));
    EXPECT_EQ(cl.rec.events(), (std::vector<int>{SRT_EVT_CONNECTING, SRT_EVT_CONN_FAILED}));
}

// FFmpeg's SRT listener sends 1316-byte messages.
TEST(SrtClient, FfmpegListener)
{
    const std::string &file = client_test::h264_aac_ts();
    int port = client_test::free_port(SOCK_DGRAM);
    Peer ffmpeg("ffmpeg -v error -nostdin -re -i '" + file + "' -map 0 -c copy -f mpegts "
                "'srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&pkt_size=1316'");
    Client cl;
    // The listener may not be up yet: retry as the proxy would.
    ASSERT_TRUE(play_when_up(cl, "srt://127.0.0.1:" + std::to_string(port) + "?streamid=cam"));
    // ffmpeg ends after the file; the client sees the hang-up.
    EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_STOPPED, 30));
    cl.c.srt_close();
    EXPECT_EQ(cl.c.get_video_codec(), 1);
    EXPECT_EQ(cl.c.get_audio_codec(), 4);
    expect_matches_file(cl.rec, file, 0.6);
}

// srt-live-transmit reads its input in 1456-byte chunks, so messages end in
// the middle of TS packets.
TEST(SrtClient, SrtLiveTransmit1456)
{
    const std::string &file = client_test::h264_aac_ts();
    int port = client_test::free_port(SOCK_DGRAM);
    Peer relay("ffmpeg -v error -nostdin -re -i '" + file + "' -map 0 -c copy -f mpegts - | "
               "srt-live-transmit -q file://con 'srt://127.0.0.1:" + std::to_string(port) + "?mode=listener'");
    Client cl;
    ASSERT_TRUE(play_when_up(cl, "srt://127.0.0.1:" + std::to_string(port)));
    // Until the frames stop coming (the relay stays up after its input ends).
    size_t last = 0;
    auto changed = std::chrono::steady_clock::now();
    cl.rec.wait(
        [&] {
            size_t n = cl.rec.video().size();
            if (n != last) {
                last = n;
                changed = std::chrono::steady_clock::now();
            }
            return n > 0 && std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(1500);
        },
        30);
    cl.c.srt_close();
    // srt-live-transmit starts reading its input before the caller came, so
    // the head of the file may be gone; the rest must be whole.
    expect_matches_file(cl.rec, file, 0.5);
}

// The stream id reaches the listener; a 15 s pause raises no-data once and
// data-resumed with the next message; the hang-up ends the loop; stopping
// returns quickly.
TEST(SrtClient, StreamIdPauseAndHangUp)
{
    const std::string &file = client_test::h264_aac_ts();
    auto bytes = media_test::read_file(file);
    Client cl;
    std::atomic<bool> resumed_seen{false};
    SrtListener listener([&](SRTSOCKET s) {
        send_file(s, bytes, 0, bytes.size() / 2);
        std::this_thread::sleep_for(std::chrono::seconds(15));
        send_file(s, bytes, bytes.size() / 2, bytes.size());
        cl.rec.wait([&] { return cl.rec.count(SRT_EVT_DATA_RESUMED) > 0; }, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    std::string url = "srt://localhost:" + std::to_string(listener.port()) + "?streamid=#!::r=live/cam1,m=request";
    ASSERT_EQ(cl.c.srt_start(url.c_str(), nullptr, nullptr), 1);
    EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_VIDEO_READY, 20));
    EXPECT_EQ(listener.streamid(), "#!::r=live/cam1,m=request");
    EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_NODATA, 20));
    EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_DATA_RESUMED, 20));
    EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_STOPPED, 30));
    EXPECT_EQ(cl.rec.count(SRT_EVT_NODATA), 1);
    EXPECT_EQ(cl.rec.count(SRT_EVT_DATA_RESUMED), 1);
    auto ev = cl.rec.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), SRT_EVT_CONNECTING);
    EXPECT_EQ(ev.back(), SRT_EVT_STOPPED);
    cl.c.srt_close();
    expect_matches_file(cl.rec, file, 0.9);
}

// Closing while the sender is silent returns within about a second, and no
// callback runs after it returns.
TEST(SrtClient, CloseReturnsQuickly)
{
    const std::string &file = client_test::h264_aac_ts();
    auto bytes = media_test::read_file(file);
    std::atomic<bool> done{false};
    SrtListener listener([&](SRTSOCKET s) {
        // The whole file, so that a key frame with its parameter sets
        // arrives even when a loaded machine drops the first packets.
        send_file(s, bytes, 0, bytes.size());
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Lets the sender go however the test ends (a failed assertion too),
    // before the listener joins it.
    struct Release {
        std::atomic<bool> &done;
        ~Release() { done = true; }
    } release{done};
    Client cl;
    ASSERT_EQ(cl.c.srt_start(("srt://127.0.0.1:" + std::to_string(listener.port())).c_str(), nullptr, nullptr), 1);
    ASSERT_TRUE(cl.rec.wait_event(SRT_EVT_VIDEO_READY, 60));
    auto t0 = std::chrono::steady_clock::now();
    cl.c.srt_close();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2500);
    size_t n = cl.rec.events().size() + cl.rec.video().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cl.rec.events().size() + cl.rec.video().size(), n);
    done = true;
}

// The same client closed and started again (as a proxy reconnects)
// announces both media once more.
TEST(SrtClient, StartedAgainAnnouncesBothMedia)
{
    const std::string &file = client_test::h264_aac_ts();
    auto bytes = media_test::read_file(file);
    // Each caller gets the file and the connection stays until it hangs up
    // (closing at once would drop what it has not read yet).
    SrtListener listener(
        [&](SRTSOCKET s) {
            send_file(s, bytes, 0, bytes.size());
            while (srt_getsockstate(s) == SRTS_CONNECTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        },
        2);
    Client cl;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        cl.c.set_notify_cb(Recorder::on_event, &cl.rec);
        cl.c.set_video_cb(Recorder::on_video);
        cl.c.set_audio_cb(Recorder::on_audio);
        cl.rec.clear();
        ASSERT_EQ(cl.c.srt_start(("srt://127.0.0.1:" + std::to_string(listener.port())).c_str(), nullptr, nullptr), 1);
        EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_VIDEO_READY, 60));
        EXPECT_TRUE(cl.rec.wait_event(SRT_EVT_AUDIO_READY, 60));
        cl.c.srt_close();
    }
}
