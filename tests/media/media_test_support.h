// Helpers shared by the media tests: temp folders, running the ffmpeg tools,
// and a bit writer for hand-made headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace media_test {

// Creates a unique directory under /tmp with mkdtemp and removes it recursively with rm -rf on
// destruction. If mkdtemp fails, path_ stays empty, the destructor removes nothing, and file()
// yields "/name".
class TempDir {
public:
    TempDir()
    {
        // mkdtemp rewrites the six X characters in place, so the template must be a writable array
        // rather than a literal.
        char templ[] = "/tmp/vr_media_XXXXXX";
        const char *p = mkdtemp(templ);
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)system(cmd.c_str());
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status, stdout into *out.
inline int run(const std::string &cmd, std::string *out = nullptr)
{
    // stderr is discarded, so only stdout reaches *out; a failed popen gives -1.
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // All of stdout is read before pclose, which waits for the command to end.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    int status = pclose(f);
    if (out != nullptr) {
        *out = text;
    }
    // Only a normal exit yields its exit code. A command ended by a signal gives -1, the same as a
    // failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), data.size());
}

// ffprobe's view of the first video stream and, with frames, of every frame.
inline nlohmann::json ffprobe(const std::string &path, bool frames, const std::string &format = "")
{
    std::string cmd = "ffprobe -v error -of json -show_streams";
    if (frames) {
        cmd += " -show_frames -select_streams v:0";
    }
    if (!format.empty()) {
        cmd += " -f " + format;
    }
    cmd += " '" + path + "'";
    std::string out;
    if (run(cmd, &out) != 0) {
        return nlohmann::json();
    }
    // A failed run gives a null JSON value. Parsing with exceptions off turns bad output into a
    // discarded value instead of throwing.
    return nlohmann::json::parse(out, nullptr, false);
}

// A UDP socket bound on loopback, kept open so that RTP sent to it is
// received and never refused.
class UdpSink {
public:
    UdpSink()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the kernel choose a free loopback port; getsockname then reads
        // which one it chose.
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSink() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// key=value pairs of an a=fmtp line, ignoring the spaces FFmpeg puts
// after each semicolon.
inline std::map<std::string, std::string> fmtp_params(const std::string &line)
{
    std::map<std::string, std::string> out;
    // Everything up to the first space is skipped. For example, "a=fmtp:96 packetization-mode=1;
    // profile-level-id=42e01f" gives packetization-mode=1 and profile-level-id=42e01f. Items
    // without '=' are dropped, and a repeated key keeps its last value.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) {
        return out;
    }
    std::stringstream ss(line.substr(sp + 1));
    std::string item;
    while (std::getline(ss, item, ';')) {
        size_t b = item.find_first_not_of(" \r\n");
        size_t e = item.find_last_not_of(" \r\n");
        if (b == std::string::npos) {
            continue;
        }
        item = item.substr(b, e - b + 1);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            out[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return out;
}

// The a=fmtp line FFmpeg's RTP muxer writes into its SDP for the first
// stream of a file.
inline std::string ffmpeg_sdp_fmtp(const TempDir &dir, const std::string &input, const std::string &input_opts = "")
{
    UdpSink sink;
    std::string sdp = dir.file("out.sdp");
    // The old SDP file is removed so that a failed ffmpeg run leaves nothing to read, and the
    // function returns an empty string.
    std::remove(sdp.c_str());
    std::string cmd = "ffmpeg -v error -nostdin -y " + input_opts + " -i '" + input +
                      "' -map 0:0 -c copy -frames:v 1 -t 0.05 -f rtp -sdp_file '" + sdp + "' rtp://127.0.0.1:" +
                      std::to_string(sink.port());
    run(cmd);
    std::ifstream f(sdp);
    std::string line;
    while (std::getline(f, line)) {
        // rfind with position 0 tests only whether the line starts with the prefix.
        if (line.rfind("a=fmtp:", 0) == 0) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
                line.pop_back();
            }
            return line;
        }
    }
    return "";
}

// NAL units (header byte first) of an Annex-B stream.
inline std::vector<std::vector<uint8_t>> split_nal_units(const std::vector<uint8_t> &s)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0;
    size_t start = std::string::npos;
    // Units are split at 00 00 01, and bytes before the first start code are dropped. Trailing
    // zeros are trimmed, so the leading zero of a 4-byte code is not kept. For example, 00 00 00
    // 01 67 AA 00 00 01 68 BB gives [67 AA] and [68 BB].
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) {
                    end--;
                }
                units.emplace_back(s.begin() + start, s.begin() + end);
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != std::string::npos && start < s.size()) {
        units.emplace_back(s.begin() + start, s.end());
    }
    return units;
}

// Writes fields most significant bit first, with Exp-Golomb codes.
class BitWriter {
public:
    void bits(uint64_t v, int n)
    {
        for (int k = n - 1; k >= 0; k--) {
            bit(static_cast<int>((v >> k) & 1));
        }
    }
    // A new zero byte is appended at each byte boundary, and a 1 bit is ORed in at the current
    // position from the top.
    void bit(int b)
    {
        if (nbits_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (b) {
            bytes_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
        }
        nbits_++;
    }
    void ue(uint32_t v)
    {
        // Writes len zeros, then x in len+1 bits. For example, v=3 gives x=4 (100) and len=2, so
        // 00100; v=0 writes the single bit 1.
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1) {
            len++;
        }
        bits(0, len);
        bits(x, len + 1);
    }
    // Positive values map to 2v-1 and the rest to -2v: 1 gives 1, -1 gives 2, 2 gives 3, 0 gives
    // 0.
    void se(int64_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
    // rbsp_trailing_bits
    void trailing()
    {
        // A writer that is already byte-aligned still gains a whole byte 0x80.
        bit(1);
        while (nbits_ % 8) {
            bit(0);
        }
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    // With emulation-prevention bytes inserted, as the bytes travel.
    std::vector<uint8_t> escaped() const
    {
        std::vector<uint8_t> out;
        int zeros = 0;
        for (uint8_t b : bytes_) {
            // After two zero bytes, any byte from 0 to 3 is preceded by 03 and the zero count
            // restarts. So 00 00 01 becomes 00 00 03 01, and 00 00 00 becomes 00 00 03 00.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    int nbits_ = 0;
};

}  // namespace media_test
