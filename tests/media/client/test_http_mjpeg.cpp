// The MJPEG pull client against an MJPEG camera on Python's http.server
// (tests/support/mjpeg_server.py): delimiter spellings, several parts in one
// write, 100 KB parts, Digest, a single JPEG answer, a long pause, lengths
// that are missing or huge, Basic over plain HTTP and over verified HTTPS,
// and stops at any moment.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "alloc_fault.h"
#include "client_test_support.h"
#include "http_mjpeg.h"
#include "http_msg.h"
#include "sys_buf.h"

using client_test::Peer;
using client_test::Recorder;

namespace {

void on_jpeg(uint8_t *data, int len, void *user)
{
    Recorder::on_video(data, len, 0, user);
}

struct Mjpeg {
    Recorder rec;
    CHttpMjpeg c;
    void wire()
    {
        c.set_notify_cb(Recorder::on_event, &rec);
        c.set_video_cb(on_jpeg);
    }
    Mjpeg() { wire(); }
};

// Made-up JPEG bodies: markers at both ends, NUL bytes, line breaks and a
// delimiter with a part head inside, so only the announced length can tell
// where a body ends.
std::vector<uint8_t> make_body(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> b(size);
    for (auto &x : b) {
        x = static_cast<uint8_t>(gen());
    }
    const char trap[] = "\r\n--vrframe\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\0\0\r\n";
    if (size > sizeof(trap) + 8) {
        memcpy(b.data() + size / 2, trap, sizeof(trap));
    }
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[size - 2] = 0xFF;
    b[size - 1] = 0xD9;
    return b;
}

// The camera serving the given bodies in order.
class Camera {
public:
    explicit Camera(const std::vector<size_t> &sizes, const std::string &auth_args = "",
                    const std::string &scheme = "http")
        : scheme_(scheme)
    {
        for (size_t i = 0; i < sizes.size(); i++) {
            bodies_.push_back(make_body(sizes[i], static_cast<unsigned>(i + 1)));
            char name[32];
            snprintf(name, sizeof(name), "%03zu.jpg", i);
            std::ofstream f(dir_.file(name), std::ios::binary);
            f.write(reinterpret_cast<const char *>(bodies_.back().data()),
                    static_cast<std::streamsize>(bodies_.back().size()));
        }
        port_ = client_test::free_port(SOCK_STREAM);
        peer_ = std::make_unique<Peer>("exec /usr/bin/python3 '" VR_SOURCE_DIR "/tests/support/mjpeg_server.py' --dir '" +
                                           dir_.path() + "' --port " + std::to_string(port_) + " " + auth_args,
                                       dir_.file("server.log"));
        Recorder wait;
        wait.wait([&] { return client_test::tcp_open(port_); }, 30);
    }
    std::string url(const std::string &query) const
    {
        return url_on("127.0.0.1", query);
    }
    std::string url_on(const std::string &host, const std::string &query) const
    {
        return scheme_ + "://" + host + ":" + std::to_string(port_) + "/video.mjpg?" + query;
    }
    const std::vector<uint8_t> &body(size_t i) const { return bodies_[i % bodies_.size()]; }
    // GET requests the camera saw (its log has one line per request).
    int requests() const
    {
        std::ifstream f(dir_.file("server.log"));
        std::string line;
        int n = 0;
        while (std::getline(f, line)) {
            n += line.find("\"GET ") != std::string::npos;
        }
        return n;
    }
    std::string log() const
    {
        std::ifstream f(dir_.file("server.log"));
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

private:
    std::string scheme_;
    media_test::TempDir dir_;
    std::vector<std::vector<uint8_t>> bodies_;
    int port_ = 0;
    std::unique_ptr<Peer> peer_;
};

class HttpMjpeg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sys_buf_init(64);
        http_msg_buf_init(64);
    }
};

void expect_exact(const Camera &cam, Recorder &rec, size_t count)
{
    auto got = rec.video();
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_TRUE(got[i].data == cam.body(i)) << "part " << i << ": " << got[i].data.size() << " bytes, sent "
                                                << cam.body(i).size();
    }
}

}  // namespace

// Parts delivered byte-exact, whatever the delimiter spelling, however many
// arrive in one write, and however large.
TEST_F(HttpMjpeg, DeliversEveryPartByteExact)
{
    struct Case {
        const char *name;
        std::vector<size_t> sizes;
        std::string query;
        int count;
    } cases[] = {
        {"no dashes", {700, 1500, 3000}, "dashes=0&count=6", 6},
        {"two dashes", {700, 1500, 3000}, "dashes=2&count=6", 6},
        {"four dashes", {700, 1500, 3000}, "dashes=4&count=6", 6},
        {"several parts in one write", {40, 300, 900, 64, 2000}, "burst=7&count=21", 21},
        {"100 KB parts", {100 * 1024, 100 * 1024 + 17}, "count=5", 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Camera cam(k.sizes);
        Mjpeg m;
        ASSERT_EQ(m.c.mjpeg_start(cam.url(k.query).c_str(), nullptr, nullptr), 1);
        ASSERT_TRUE(m.rec.wait_event(MJPEG_EVT_STOPPED, 60)) << cam.log();
        m.c.mjpeg_close();
        expect_exact(cam, m.rec, (size_t)k.count);
        EXPECT_EQ(m.rec.events(), (std::vector<int>{MJPEG_EVT_CONNECTING, MJPEG_EVT_PLAYING, MJPEG_EVT_STOPPED}));
    }
}

// Digest: the 401 is answered on a new connection with the credentials; a
// wrong password is refused once (26, then 20) without a loop; a camera that
// takes only Basic gets it over plain HTTP too.
TEST_F(HttpMjpeg, AuthenticatesWithDigestOrBasic)
{
    Camera cam({900, 2500}, "--user cam --password s3cret");
    struct Case {
        const char *name;
        std::string query;
        const char *pass;
        std::vector<int> events;
        size_t frames;
        int requests;
    } cases[] = {
        {"digest", "auth=digest&count=4", "s3cret",
         {MJPEG_EVT_CONNECTING, MJPEG_EVT_PLAYING, MJPEG_EVT_STOPPED}, 4, 2},
        {"digest, wrong password", "auth=digest&count=4", "wrong",
         {MJPEG_EVT_CONNECTING, MJPEG_EVT_AUTH_FAILED, MJPEG_EVT_STOPPED}, 0, 2},
        {"basic over http", "auth=basic&count=4", "s3cret",
         {MJPEG_EVT_CONNECTING, MJPEG_EVT_PLAYING, MJPEG_EVT_STOPPED}, 4, 2},
        {"basic over http, wrong password", "auth=basic&count=4", "wrong",
         {MJPEG_EVT_CONNECTING, MJPEG_EVT_AUTH_FAILED, MJPEG_EVT_STOPPED}, 0, 2},
    };
    int before = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Mjpeg m;
        ASSERT_EQ(m.c.mjpeg_start(cam.url(k.query).c_str(), "cam", k.pass), 1);
        ASSERT_TRUE(m.rec.wait_event(MJPEG_EVT_STOPPED, 60)) << cam.log();
        m.c.mjpeg_close();
        EXPECT_EQ(m.rec.events(), k.events);
        if (k.frames > 0) {
            expect_exact(cam, m.rec, k.frames);
        } else {
            EXPECT_TRUE(m.rec.video().empty());
        }
        Recorder wait;
        wait.wait([&] { return cam.requests() - before >= k.requests; }, 10);
        EXPECT_EQ(cam.requests() - before, k.requests) << cam.log();
        before = cam.requests();
    }
}

// An HTTPS camera: its chain and name are verified (a wrong name or an
// untrusted certificate fails the connect), Basic is sent over TLS, and the
// parts arrive exact through the TLS reads.
TEST_F(HttpMjpeg, HttpsCameraIsVerifiedAndTakesBasic)
{
    media_test::TempDir pki;
    auto sh = [&](const std::string &cmd) { return media_test::run("cd '" + pki.path() + "' && " + cmd); };
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"), 0);
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
                 "-subj /CN=localhost -addext subjectAltName=DNS:localhost"), 0);
    ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
                 "printf 'subjectAltName=DNS:localhost\\n' > ext && "
                 "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                 "-extfile ext"), 0);
    // The process's TLS context reads the trust store once, at its first use.
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    std::string creds = "--user cam --password s3cret ";
    Camera cam({2500, 70000}, creds + "--cert '" + pki.file("srv.pem") + "' --key '" + pki.file("srv.key") + "'",
               "https");
    Camera stranger({900}, "--cert '" + pki.file("other.pem") + "' --key '" + pki.file("other.key") + "'", "https");
    struct Case {
        const char *name;
        std::string url;
        std::vector<int> events;
        size_t frames;
    } cases[] = {
        {"basic over https", cam.url_on("localhost", "auth=basic&count=5&burst=2"),
         {MJPEG_EVT_CONNECTING, MJPEG_EVT_PLAYING, MJPEG_EVT_STOPPED}, 5},
        {"wrong name", cam.url_on("127.0.0.1", "count=2"), {MJPEG_EVT_CONNECTING, MJPEG_EVT_CONN_FAILED}, 0},
        {"untrusted", stranger.url_on("localhost", "count=2"), {MJPEG_EVT_CONNECTING, MJPEG_EVT_CONN_FAILED}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Mjpeg m;
        ASSERT_EQ(m.c.mjpeg_start(k.url.c_str(), "cam", "s3cret"), 1);
        ASSERT_TRUE(m.rec.wait([&] { return m.rec.events().size() >= k.events.size(); }, 60)) << cam.log();
        m.c.mjpeg_close();
        EXPECT_EQ(m.rec.events(), k.events) << cam.log();
        if (k.frames > 0) {
            expect_exact(cam, m.rec, k.frames);
        } else {
            EXPECT_TRUE(m.rec.video().empty());
        }
    }
}

// Answers that end the stream without a frame: a single JPEG instead of the
// multipart type, a part without Content-Length (never a 0-byte frame and
// JPEG bytes read as headers), and one announcing 1 GiB (refused before any
// buffer is sized by it, while the camera keeps the connection open).
TEST_F(HttpMjpeg, EndsTheStreamOnAnswersItCannotTrust)
{
    Camera cam({1200});
    for (const char *query : {"single=1", "length=missing", "length=huge"}) {
        SCOPED_TRACE(query);
        size_t base = alloc_fault::heap_in_use();
        size_t peak = base;
        Mjpeg m;
        ASSERT_EQ(m.c.mjpeg_start(cam.url(query).c_str(), nullptr, nullptr), 1);
        bool ended = m.rec.wait(
            [&] {
                peak = std::max(peak, alloc_fault::heap_in_use());
                return m.rec.count(MJPEG_EVT_STOPPED) > 0;
            },
            30);
        ASSERT_TRUE(ended) << cam.log();
        m.c.mjpeg_close();
        EXPECT_TRUE(m.rec.video().empty());
        EXPECT_EQ(m.rec.count(MJPEG_EVT_STOPPED), 1);
        EXPECT_LT(peak - base, size_t(8) << 20);
    }
}

// A camera that stops sending for 15 s: one no-data event after 10 quiet
// seconds, data-resumed when parts come again, and every part still exact.
TEST_F(HttpMjpeg, ReportsAPauseOnceAndTheResumption)
{
    Camera cam({800, 5000, 1600});
    Mjpeg m;
    ASSERT_EQ(m.c.mjpeg_start(cam.url("pause_after=3&pause=15&count=6").c_str(), nullptr, nullptr), 1);
    ASSERT_TRUE(m.rec.wait_event(MJPEG_EVT_STOPPED, 90)) << cam.log();
    m.c.mjpeg_close();
    EXPECT_EQ(m.rec.events(), (std::vector<int>{MJPEG_EVT_CONNECTING, MJPEG_EVT_PLAYING, MJPEG_EVT_NODATA,
                                                MJPEG_EVT_DATA_RESUMED, MJPEG_EVT_STOPPED}));
    expect_exact(cam, m.rec, 6);
}

// Stops at any moment, including while the thread reconnects after a 401:
// no callback after mjpeg_close returns, and no descriptor of someone else
// (the numbers are reused at once) is ever shut down.
TEST_F(HttpMjpeg, CloseAtAnyMomentTouchesOnlyItsOwnConnection)
{
    Camera cam({1500, 300}, "--user cam --password s3cret");
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::thread other([&] {
        while (!stop) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                continue;
            }
            char c = 'x';
            if (send(sv[0], &c, 1, MSG_NOSIGNAL) != 1 || recv(sv[1], &c, 1, 0) != 1) {
                broken++;
            }
            close(sv[0]);
            close(sv[1]);
        }
    });
    for (int i = 0; i < 30; i++) {
        Mjpeg m;
        const char *q = i % 2 ? "auth=digest" : "interval=0.01";
        ASSERT_EQ(m.c.mjpeg_start(cam.url(q).c_str(), "cam", "s3cret"), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 60));
        m.c.mjpeg_close();
        size_t frames = m.rec.video().size();
        size_t events = m.rec.events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(m.rec.video().size(), frames);
        EXPECT_EQ(m.rec.events().size(), events);
    }
    stop = true;
    other.join();
    EXPECT_EQ(broken.load(), 0);

    // And a running stream stops promptly.
    Mjpeg m;
    ASSERT_EQ(m.c.mjpeg_start(cam.url("auth=digest").c_str(), "cam", "s3cret"), 1);
    ASSERT_TRUE(m.rec.wait([&] { return m.rec.video().size() >= 10; }, 60)) << cam.log();
    auto t0 = std::chrono::steady_clock::now();
    m.c.mjpeg_close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// What mjpeg_start refuses, and the fed path the fuzz target takes: the
// response head split anywhere, a part head that never ends.
TEST_F(HttpMjpeg, RefusesBadUrlsAndEndlessHeads)
{
    for (const char *url : {"ftp://127.0.0.1/x", "http:///x", "rtsp://127.0.0.1/x", ""}) {
        CHttpMjpeg c;
        EXPECT_EQ(c.mjpeg_start(url, nullptr, nullptr), 0) << url;
    }
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=\"--b\"\r\n\r\n";
    std::string part = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\nABCDE\r\n";
    std::string all = head + part + part;
    for (size_t split = 1; split < all.size(); split++) {
        Mjpeg m;
        m.c.mjpeg_feed(all.data(), (int)split);
        m.c.mjpeg_feed(all.data() + split, (int)(all.size() - split));
        auto got = m.rec.video();
        ASSERT_EQ(got.size(), 2u) << split;
        EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "ABCDE");
    }
    Mjpeg m;
    std::string endless = head + "--b\r\nX-Pad: " + std::string(4000, 'a');
    EXPECT_EQ(m.c.mjpeg_feed(endless.data(), (int)endless.size()), MJPEG_RX_PROTOCOL);

    int hl = 0;
    size_t bl = 0;
    struct {
        const char *text;
        int result;
    } heads[] = {
        {"\r\n--b\r\nContent-Type: image/jpeg\r\nContent-Length: 16777216\r\n\r\n", 1},
        {"--b\r\nContent-Type: image/jpeg\r\nContent-Length: 16777217\r\n\r\n", -2},
        {"--b\r\nContent-Type: image/jpeg\r\nContent-Length: 99999999999\r\n\r\n", -2},
        {"--b\r\nContent-Type: image/jpeg\r\nContent-Length: -5\r\n\r\n", -2},
        {"--b\r\nContent-Type: image/jpeg\r\n\r\n", -2},
        {"--b\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", -2},
        {"--x\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n", -2},
        {"--b\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n", 0},
    };
    for (auto &h : heads) {
        EXPECT_EQ(mjpeg_parse_part_head(h.text, (int)strlen(h.text), "b", &hl, &bl), h.result) << h.text;
    }
}
