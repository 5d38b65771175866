/*
 * Finds a line that tells why a server ended, from two sources. hp_log_mark records the size of
 * each log file before the server runs, and hp_log_last_line later reads only what was added past
 * those sizes, newest file first, and picks the line that carries the marker. Apart from that, the
 * server's printed output lands in an anonymous memory file: hp_output_forward copies the new
 * bytes on, tracking its place in forwarded, and hp_output_last_line reads the file's tail. Every
 * returned line passes through tidy.
 */
#include "hp_server_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One text line as the window shows it: printable, and of a length that fits.
std::string tidy(std::string line)
{
    // Trailing CR, LF and spaces go first, then leading spaces, then each control byte becomes a
    // space: "  bad\tport\r\n" gives "bad port". A line of only spaces becomes empty, which the
    // callers read as "no text".
    constexpr size_t LIMIT = 300;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    size_t lead = line.find_first_not_of(' ');
    line.erase(0, lead == std::string::npos ? line.size() : lead);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    // Cut to 300 bytes, the cut end loses its continuation bytes and then a lead byte, so no
    // partial UTF-8 sequence is left; the ellipsis adds three bytes.
    if (line.size() > LIMIT) {
        line.resize(LIMIT);
        // Never cut a character of several bytes in two.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
            line.pop_back();
        if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0)
            line.pop_back();
        line += "…";
    }
    return line;
}

} // namespace

HpLogMark hp_log_mark(const std::vector<std::string>& paths)
{
    HpLogMark mark;
    for (const std::string& p : paths) {
        struct stat st {};
        // -1 marks a file that could not be stat'ed at mark time.
        mark.files.emplace_back(p, ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1);
    }
    return mark;
}

std::string hp_log_last_line(const HpLogMark& mark, const std::string& marker)
{
    // The file written last holds the newest lines.
    struct Written {
        std::string text;
        long long mtime_ns;
    };
    std::vector<Written> written;
    for (const auto& [path, size] : mark.files) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            continue;
        // Example: marked at 1000 bytes and now 1500, the last 500 bytes are read; marked at 1000
        // and now 200, all 200 are read from 0. A file absent at the mark is also read from 0.
        long long from = (size >= 0 && st.st_size >= size) ? size : 0;
        if (st.st_size == from)
            continue;
        std::ifstream in(path, std::ios::binary);
        in.seekg(from);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        written.push_back({std::move(text),
                           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
    }
    // Newest modification first; files written in the same nanosecond keep the order of the mark.
    std::stable_sort(written.begin(), written.end(),
                     [](const Written& a, const Written& b) { return a.mtime_ns > b.mtime_ns; });
    for (const Written& w : written) {
        // Lines from the last, newest first.
        std::vector<std::string> lines;
        size_t end = w.text.size();
        // Splits from the end. A trailing newline yields an empty first element, which tidy
        // empties and the marker test then skips.
        while (end > 0) {
            size_t start = w.text.rfind('\n', end - 1);
            start = start == std::string::npos ? 0 : start + 1;
            lines.push_back(w.text.substr(start, end - start));
            end = start == 0 ? 0 : start - 1;
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            // With an empty marker at is 0, so every line with text qualifies and the stamp is
            // empty.
            size_t at = marker.empty() ? 0 : lines[i].find(marker);
            if (at == std::string::npos || tidy(lines[i].substr(at + marker.size())).empty())
                continue;
            // A failure logs its cause first and then each caller's own
            // line, all in the same second: the first of that run is the one
            // that says what happened.
            const std::string stamp = lines[i].substr(0, at);
            size_t first = i;
            // lines[first + 1] lies earlier in the file. Example: "12:00:01 E: open failed"
            // followed by "12:00:01 E: start failed" returns "open failed". The same prefix puts
            // the marker at the same offset, so at stays valid.
            while (!marker.empty() && first + 1 < lines.size() &&
                   lines[first + 1].compare(0, stamp.size() + marker.size(), stamp + marker) == 0)
                ++first;
            return tidy(lines[first].substr(at + marker.size()));
        }
    }
    return {};
}

bool hp_output_open(HpServerOutput& out, const char* name, std::string& err)
{
    // Closing first keeps a repeated open from leaking the old descriptor.
    hp_output_close(out);
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    out.fd = fd;
    out.forwarded = 0;
    return true;
}

void hp_output_close(HpServerOutput& out)
{
    if (out.fd >= 0)
        ::close(out.fd);
    out.fd = -1;
    out.forwarded = 0;
}

void hp_output_forward(HpServerOutput& out, int fd)
{
    if (out.fd < 0)
        return;
    char buf[4096];
    for (;;) {
        // pread leaves the file offset alone and reads from forwarded until it returns 0 at the
        // end or fails.
        ssize_t n = ::pread(out.fd, buf, sizeof(buf), out.forwarded);
        if (n <= 0)
            return;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // A failed write drops the rest of this chunk, and forwarded still advances past it.
            if (w <= 0)
                break;
            done += w;
        }
        out.forwarded += n;
    }
}

std::string hp_output_last_line(const HpServerOutput& out)
{
    struct stat st {};
    if (out.fd < 0 || ::fstat(out.fd, &st) != 0 || st.st_size == 0)
        return {};
    // The last line is near the end: a server that printed much is not read whole.
    constexpr long long TAIL = 16384;
    // Example: a 20000-byte file is read from 3616, its last 16384 bytes; a line that starts
    // before that point is seen only in part.
    long long from = st.st_size > TAIL ? st.st_size - TAIL : 0;
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t n = ::pread(out.fd, text.data(), text.size(), from);
    // A short or failed read shrinks text to what arrived.
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t end = text.size();
    while (end > 0) {
        size_t start = text.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = tidy(text.substr(start, end - start));
        if (!line.empty())
            return line;
        end = start == 0 ? 0 : start - 1;
    }
    return {};
}
