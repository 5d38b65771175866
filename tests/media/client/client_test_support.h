// Helpers for the pull-client tests: a recorder of the events and frames a
// client hands on, free ports, background peers, and ffprobe's packet list.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_event.h"
#include "media_test_support.h"

extern char **environ;

namespace client_test {

// ts is the timestamp the client hands over with the frame.
struct Frame {
    std::vector<uint8_t> data;
    uint32_t ts;
};

// Records what a client reports, as the proxy would receive it.
class Recorder {
public:
    // Static functions taking the Recorder as user pointer, so they fit the client's C-style
    // callback setters; the event is stored and the hook run under mu_, and 0 is always returned.
    static int on_event(int event, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> lock(r->mu_);
        r->events_.push_back(event);
        // The hook runs while mu_ is held, so it must not call events, count or any other member
        // that locks the same non-recursive mutex.
        if (r->on_event_hook) {
            r->on_event_hook(event);
        }
        r->cv_.notify_all();
        return 0;
    }
    static void on_video(uint8_t *data, int len, uint32_t ts, void *user)
    {
        static_cast<Recorder *>(user)->add(&Recorder::video_, data, len, ts);
    }
    static void on_audio(uint8_t *data, int len, uint32_t ts, void *user)
    {
        static_cast<Recorder *>(user)->add(&Recorder::audio_, data, len, ts);
    }

    std::vector<int> events()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<Frame> video()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return video_;
    }
    std::vector<Frame> audio()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return audio_;
    }
    int count(int event)
    {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (int e : events_) {
            n += e == event;
        }
        return n;
    }
    // Polls until pred holds or the deadline passes.
    bool wait(const std::function<bool()> &pred, int seconds)
    {
        // Polls every 50 ms; pred is checked once more after the deadline, so a condition that
        // became true during the last sleep still counts.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pred();
    }
    bool wait_event(int event, int seconds)
    {
        // Any matching event recorded since the last clear counts, including one recorded before
        // this call.
        return wait([&] { return count(event) > 0; }, seconds);
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
        video_.clear();
        audio_.clear();
    }

    std::function<void(int)> on_event_hook;  // runs under the recorder lock

private:
    // The member pointer selects video_ or audio_ so one body serves both; len bytes are copied,
    // so the Frame outlives the caller's buffer.
    void add(std::vector<Frame> Recorder::*which, const uint8_t *data, int len, uint32_t ts)
    {
        std::lock_guard<std::mutex> lock(mu_);
        (this->*which).push_back(Frame{std::vector<uint8_t>(data, data + len), ts});
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> events_;
    std::vector<Frame> video_;
    std::vector<Frame> audio_;
};

// A client wired to a recorder, as the proxy wires it.
template <class C>
struct Wired {
    Recorder rec;
    C c;
    Wired()
    {
        // Only the notify setter is given &rec; on_video and on_audio cast their user argument to
        // a Recorder, so they record only if C hands them this same pointer.
        c.set_notify_cb(Recorder::on_event, &rec);
        c.set_video_cb(Recorder::on_video);
        c.set_audio_cb(Recorder::on_audio);
    }
};

// A port that was free a moment ago (type SOCK_STREAM or SOCK_DGRAM).
inline int free_port(int type)
{
    // Binding port 0 on loopback lets the kernel choose a port, which getsockname reads back
    // before the socket is closed.
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Something accepts TCP connections on 127.0.0.1:port.
inline bool tcp_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True only if a listener accepted the connection; a refused connection gives false.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A shell command run in the background, killed (with its process group)
// when the object goes.
class Peer {
public:
    explicit Peer(const std::string &cmd, const std::string &log = "/dev/null")
    {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Puts the shell in a new process group whose id is its own pid, so stop can signal it and
        // everything it started through -pid_.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // The redirections come before cmd, so cmd and all it starts write to log and read from
        // /dev/null.
        std::string full = "exec >'" + log + "' 2>&1 </dev/null; " + cmd;
        const char *argv[] = {"/bin/sh", "-c", full.c_str(), nullptr};
        // On failure pid_ stays -1, so running returns false and stop does nothing.
        if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attr);
    }
    ~Peer() { stop(); }
    bool running()
    {
        if (pid_ <= 0) {
            return false;
        }
        int st;
        // Returns true only while the shell has not exited; once it has, this call collects it and
        // later calls return false.
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    void stop()
    {
        if (pid_ > 0) {
            // Kills the whole group, then waits for the shell alone; resetting pid_ makes a second
            // stop, or the destructor, do nothing.
            kill(-pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

struct Packet {
    int stream;      // stream index
    std::string codec;
    int size;
    // -1 when ffprobe reports no pts for the packet.
    int64_t pts;
};

// ffprobe -show_packets of a file, in file order.
inline std::vector<Packet> probe_packets(const std::string &path)
{
    std::string out;
    media_test::run("ffprobe -v error -of json -show_entries packet=stream_index,size,pts:stream=index,codec_name "
                    "-show_packets -show_streams '" + path + "'", &out);
    std::vector<Packet> pkts;
    // Parsing without exceptions: malformed ffprobe output gives a discarded value and an empty
    // list.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) {
        return pkts;
    }
    std::vector<std::string> codecs;
    // codecs is indexed by stream index and grown as needed; indices no stream fills stay empty
    // strings.
    for (auto &s : j["streams"]) {
        int idx = s["index"].get<int>();
        if (static_cast<int>(codecs.size()) <= idx) {
            codecs.resize(idx + 1);
        }
        codecs[idx] = s.value("codec_name", "");
    }
    for (auto &p : j["packets"]) {
        Packet k;
        k.stream = p["stream_index"].get<int>();
        k.codec = k.stream < static_cast<int>(codecs.size()) ? codecs[k.stream] : "";
        // Packet size arrives as a JSON string, so it is converted with stoi.
        k.size = std::stoi(p["size"].get<std::string>());
        k.pts = p.contains("pts") ? p["pts"].get<int64_t>() : -1;
        pkts.push_back(k);
    }
    return pkts;
}

inline std::vector<Packet> of_codec(const std::vector<Packet> &all, const std::string &codec)
{
    std::vector<Packet> out;
    for (auto &p : all) {
        // Keeps the file order of the matching packets.
        if (p.codec == codec) {
            out.push_back(p);
        }
    }
    return out;
}

// Where frames (size and PTS, sizes corrected by size_extra) appear as one
// unbroken run inside the probed list: the index of the first, or -1. PTSs
// may differ by pts_slack ticks (AAC frames inside one PES are stamped by
// interpolation, which demuxers round differently).
inline int contiguous_match(const std::vector<Frame> &frames, const std::vector<Packet> &probed, int size_extra,
                            std::string *why, int pts_slack = 0)
{
    if (frames.empty()) {
        *why = "no frames";
        return -1;
    }
    int start = -1;
    // The start is the first probed packet whose pts, cut to 32 bits, equals the first frame's ts
    // exactly; pts_slack does not apply to this search.
    for (size_t i = 0; i < probed.size(); i++) {
        if (static_cast<uint32_t>(probed[i].pts) == frames[0].ts) {
            start = static_cast<int>(i);
            break;
        }
    }
    if (start < 0) {
        *why = "first PTS " + std::to_string(frames[0].ts) + " not in the probed list";
        return -1;
    }
    for (size_t k = 0; k < frames.size(); k++) {
        size_t i = start + k;
        if (i >= probed.size()) {
            *why = "more frames than probed";
            return -1;
        }
        // Both sides are taken as 32-bit and then widened to signed 64-bit so the difference can
        // be negative; probed 1000 against frame 1002 gives -2, which passes with pts_slack 2.
        int64_t d = static_cast<int64_t>(static_cast<uint32_t>(probed[i].pts)) - static_cast<int64_t>(frames[k].ts);
        // A probed packet must be exactly size_extra bytes larger than the frame; with size_extra
        // 7, a 100-byte frame needs a 107-byte packet.
        if (d > pts_slack || d < -pts_slack ||
            probed[i].size != static_cast<int>(frames[k].data.size()) + size_extra) {
            *why = "frame " + std::to_string(k) + ": size " + std::to_string(frames[k].data.size()) + " pts " +
                   std::to_string(frames[k].ts) + ", probed size " + std::to_string(probed[i].size) + " pts " +
                   std::to_string(probed[i].pts);
            return -1;
        }
    }
    return start;
}

// A 1080p-free small H.264 + AAC transport stream made once per process.
inline const std::string &h264_aac_ts(double seconds = 4)
{
    // Built on the first call only, so seconds matters only then; later calls return the same file
    // whatever they pass.
    static media_test::TempDir dir;
    static std::string path;
    if (path.empty()) {
        std::string p = dir.file("av.ts");
        // A 320x240 test pattern at 25 fps with a keyframe every 25 frames, plus a 440 Hz stereo
        // AAC tone.
        media_test::run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100 -t " + std::to_string(seconds) +
                        " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k "
                        "-f mpegts '" + p + "'");
        path = p;
    }
    return path;
}

}  // namespace client_test
