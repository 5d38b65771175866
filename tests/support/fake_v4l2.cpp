/*
 * Emulates V4L2 capture cameras and an optional metadata node in memory, behind the fake_v4l2_ops
 * table. fake_v4l2_load reads a script of formats, frame files and fault settings into one
 * mutex-guarded State, and do_open keys per-descriptor Open records by a real eventfd. Callers go
 * through S_FMT, REQBUFS, QUERYBUF and mmap, QBUF and STREAMON. Poll then paces readiness by the
 * script's fps, and DQBUF copies the next scripted frame into the vector that mmap returned. One
 * served count, shared by every descriptor, picks frames, numbers them and triggers the unplug,
 * short and error faults.
 */
#include "fake_v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One offered code and size; frames holds whole pictures, either unpadded raw planes or complete
// JPEGs, replayed in a loop.
struct Format {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    std::vector<Bytes> frames;
};

struct Script {
    // When false there is no camera: opens fail with ENOENT and ioctls on open descriptors fail
    // with ENODEV.
    bool present = false;
    std::string card = "Fake Camera";
    std::vector<Format> formats;
    // Extra bytes added to the bytesperline of every raw row.
    int pad = 0;
    // Frames per second by which DQBUF moves the poll time on; zero or less counts as 25.
    double fps = 25;
    // Nonzero stops frames: poll never reports input and DQBUF returns EAGAIN.
    int stall = 0;
    // Once served reaches this count, DQBUF fails with ENODEV and poll reports POLLERR; 0 turns
    // this off.
    int unplug_after = 0;
    // Every nth frame reports half its bytesused; 0 turns this off.
    int short_every = 0;
    // Every nth frame carries V4L2_BUF_FLAG_ERROR; 0 turns this off.
    int error_every = 0;
    // Nonzero makes /dev/video1 openable as a metadata-only node.
    int metanode = 0;
    // A second camera on /dev/video2 with formats of its own.
    std::string second_card;
    std::vector<Format> second_formats;
};

struct Open {
    // Number parsed from the device path: 0 is the first camera, 1 the metadata node, 2 the second
    // camera.
    int node = 0;
    // Index into formats_of() for this record, set by set_format_locked.
    size_t format = 0;
    int bytesperline = 0;
    uint32_t sizeimage = 0;
    // Frame interval reported by G_PARM and S_PARM; DQBUF pacing uses the script's fps instead.
    uint32_t tpf_num = 1;
    uint32_t tpf_den = 25;
    // Storage that do_mmap hands out directly; REQBUFS reallocates it, so addresses mapped earlier
    // no longer point into it.
    std::vector<Bytes> buffers;
    // Buffer indices in QBUF order; DQBUF takes from the front.
    std::vector<uint32_t> queued;
    bool streaming = false;
    // Time from which poll reports this descriptor readable.
    std::chrono::steady_clock::time_point next;
};

// Built on first use: the shim's calls may come before static constructors.
struct State {
    std::mutex lock;
    Script script;
    std::map<int, Open> open;
    // Frames dequeued across all descriptors since the last load.
    int served = 0;
};

State &st()
{
    // It is never deleted, so the state stays reachable however late a call arrives.
    static State *s = new State;
    return *s;
}

std::vector<Format> &formats_of(const Open &o)
{
    // Nodes 0 and 1 share the first camera's list; only node 2 uses the second one.
    return o.node == 2 ? st().script.second_formats : st().script.formats;
}

uint32_t fourcc_of(const std::string &s)
{
    // A code that is not exactly four characters gives 0, which matches no known format.
    if (s.size() != 4) {
        return 0;
    }
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

bool compressed(uint32_t f)
{
    return f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG || f == V4L2_PIX_FMT_H264;
}

bool planar420(uint32_t f)
{
    return f == V4L2_PIX_FMT_YUV420 || f == V4L2_PIX_FMT_YVU420 || f == V4L2_PIX_FMT_NV12;
}

// Bytes per row of the first plane, which for the 4:2:0 formats is the luma row. Unlisted formats
// count 2 bytes per pixel, and 640-wide RGB24 gives 1920.
int row_bytes(uint32_t f, int w)
{
    switch (f) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12: return w;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return w * 3;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32: return w * 4;
    default: return w * 2;
    }
}

size_t raw_frame_bytes(uint32_t f, int w, int h)
{
    size_t rb = size_t(row_bytes(f, w)) * h;
    // 4:2:0 adds half again for chroma: 640x480 YUV420 gives 307200 + 153600 = 460800 bytes.
    return planar420(f) ? rb + rb / 2 : rb;
}

// Cuts a file of concatenated JPEGs into pictures, each running from an FF D8 marker through the
// next FF D9.
std::vector<Bytes> split_jpegs(const Bytes &all)
{
    std::vector<Bytes> out;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 1 < all.size(); i++) {
        // A second FF D8 before the closing FF D9 is ignored, and bytes after the last FF D9 are
        // dropped.
        if (all[i] == 0xff && all[i + 1] == 0xd8 && start == std::string::npos) {
            start = i;
        } else if (all[i] == 0xff && all[i + 1] == 0xd9 && start != std::string::npos) {
            out.emplace_back(all.begin() + long(start), all.begin() + long(i + 2));
            start = std::string::npos;
            // Steps past the D9 byte so it cannot begin another marker pair.
            i++;
        }
    }
    return out;
}

// Lays one unpadded raw picture out with rows bytesperline apart.
Bytes lay_out(const Format &f, const Bytes &raw, int bpl)
{
    int rb = row_bytes(f.fourcc, f.width);
    int rows = f.height;
    int chroma_rows = planar420(f.fourcc) ? f.height / 2 : 0;
    // Bytes past each row keep the 0x10 fill: for an 8-pixel YUYV row with pad 4, rb is 16 and bpl
    // is 20, so bytes 16 to 19 of every row are fill.
    Bytes out(size_t(bpl) * (rows + chroma_rows), 0x10);
    for (int y = 0; y < rows; y++) {
        memcpy(&out[size_t(y) * bpl], &raw[size_t(y) * rb], size_t(rb));
    }
    const uint8_t *c = raw.data() + size_t(rb) * rows;
    uint8_t *o = out.data() + size_t(bpl) * rows;
    // NV12 has a single chroma plane of interleaved samples with full-width rows.
    if (f.fourcc == V4L2_PIX_FMT_NV12) {
        for (int y = 0; y < chroma_rows; y++) {
            memcpy(o + size_t(y) * bpl, c + size_t(y) * rb, size_t(rb));
        }
    } else if (chroma_rows > 0) {
        // Two quarter planes, each with rows of half the pitch.
        for (int p = 0; p < 2; p++) {
            for (int y = 0; y < chroma_rows; y++) {
                // Plane p, U then V, starts p * (bpl/2) * chroma_rows into the output's chroma
                // area and p * (rb/2) * chroma_rows into the source.
                memcpy(o + size_t(p) * (bpl / 2) * chroma_rows + size_t(y) * (bpl / 2),
                       c + size_t(p) * (rb / 2) * chroma_rows + size_t(y) * (rb / 2), size_t(rb / 2));
            }
        }
    }
    return out;
}

Bytes read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, so its format gets no frames.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

int node_of(const char *path)
{
    // Only "/dev/video" followed by digits and nothing else counts: "/dev/video2" is 2, while
    // "/dev/video" and "/dev/video0x" are -1.
    if (path == nullptr || strncmp(path, "/dev/video", 10) != 0) {
        return -1;
    }
    char *end = nullptr;
    long n = strtol(path + 10, &end, 10);
    if (end == path + 10 || *end != '\0') {
        return -1;
    }
    return int(n);
}

int fail(int e)
{
    // Follows the system call convention of returning -1 with errno set.
    errno = e;
    return -1;
}

void set_format_locked(Open &o, size_t index)
{
    // The caller must hold st().lock, and index must be valid for this node's list.
    const Format &f = formats_of(o)[index];
    o.format = index;
    if (compressed(f.fourcc)) {
        // Compressed formats have no row pitch; sizeimage allows 2 bytes per pixel, so 1280x720
        // gives 1843200.
        o.bytesperline = 0;
        o.sizeimage = uint32_t(f.width) * f.height * 2;
    } else {
        // For example, 640-wide YUYV with pad 16 gives a pitch of 1296, and 480 rows give a
        // sizeimage of 622080.
        o.bytesperline = row_bytes(f.fourcc, f.width) + st().script.pad;
        o.sizeimage = uint32_t(o.bytesperline) * (f.height + (planar420(f.fourcc) ? f.height / 2 : 0));
    }
}

int do_ioctl(int fd, unsigned long req, void *arg)
{
    std::lock_guard<std::mutex> lock(st().lock);
    auto it = st().open.find(fd);
    // Unknown descriptors are refused before the presence check, so they give EBADF even when
    // there is no camera.
    if (it == st().open.end()) {
        return fail(EBADF);
    }
    Open &o = it->second;
    if (!st().script.present) {
        return fail(ENODEV);
    }
    switch (req) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        memset(cap, 0, sizeof(*cap));
        snprintf(reinterpret_cast<char *>(cap->driver), sizeof(cap->driver), "fake");
        snprintf(reinterpret_cast<char *>(cap->card), sizeof(cap->card), "%s",
                 o.node == 0 ? st().script.card.c_str() : o.node == 2 ? st().script.second_card.c_str() : "Fake Metadata");
        // Node 1 advertises metadata capture only, without streaming.
        cap->device_caps = o.node != 1 ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_META_CAPTURE;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        // One description per distinct fourcc, in script order.
        std::vector<uint32_t> seen;
        for (const Format &f : formats_of(o)) {
            bool known = false;
            for (uint32_t s : seen) {
                known = known || s == f.fourcc;
            }
            if (!known) {
                seen.push_back(f.fourcc);
            }
        }
        // The index counts distinct codes, not format entries.
        if (d->index >= seen.size()) {
            return fail(EINVAL);
        }
        d->pixelformat = seen[d->index];
        d->flags = compressed(d->pixelformat) ? V4L2_FMT_FLAG_COMPRESSED : 0;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        uint32_t k = 0;
        for (const Format &f : formats_of(o)) {
            if (f.fourcc != s->pixel_format) {
                continue;
            }
            // The index counts only entries with the requested code, so index 1 is that code's
            // second size.
            if (k++ == s->index) {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = uint32_t(f.width);
                s->discrete.height = uint32_t(f.height);
                return 0;
            }
        }
        return fail(EINVAL);
    }
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        // Format changes are refused while streaming.
        if (o.streaming) {
            return fail(EBUSY);
        }
        // The nearest offered size of that format; another format falls back
        // to the first one, as drivers do.
        size_t pick = 0;
        int64_t best = -1;
        for (size_t i = 0; i < formats_of(o).size(); i++) {
            const Format &c = formats_of(o)[i];
            if (c.fourcc != f->fmt.pix.pixelformat) {
                continue;
            }
            // Distance is the sum of the width and height differences: asking for 1000x700 among
            // 1280x720 and 640x480 gives 300 against 580, so 1280x720 is chosen.
            int64_t d = std::llabs(int64_t(c.width) - f->fmt.pix.width) + std::llabs(int64_t(c.height) - f->fmt.pix.height);
            if (best < 0 || d < best) {
                best = d;
                pick = i;
            }
        }
        set_format_locked(o, pick);
        // Falls through so the reply carries the format actually chosen.
        [[fallthrough]];
    }
    case VIDIOC_G_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        // A node with no formats reports EINVAL.
        if (formats_of(o).empty()) {
            return fail(EINVAL);
        }
        const Format &c = formats_of(o)[o.format];
        f->fmt.pix.pixelformat = c.fourcc;
        f->fmt.pix.width = uint32_t(c.width);
        f->fmt.pix.height = uint32_t(c.height);
        f->fmt.pix.bytesperline = uint32_t(o.bytesperline);
        f->fmt.pix.sizeimage = o.sizeimage;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        // Only a positive numerator and denominator are stored, and the reply always holds the
        // stored interval.
        if (req == VIDIOC_S_PARM && p->parm.capture.timeperframe.numerator > 0 &&
            p->parm.capture.timeperframe.denominator > 0) {
            o.tpf_num = p->parm.capture.timeperframe.numerator;
            o.tpf_den = p->parm.capture.timeperframe.denominator;
        }
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe.numerator = o.tpf_num;
        p->parm.capture.timeperframe.denominator = o.tpf_den;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        // Allocates count buffers of the current sizeimage each, and a count of 0 frees them all;
        // the queue starts empty.
        o.buffers.assign(r->count, Bytes(o.sizeimage));
        o.queued.clear();
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= o.buffers.size()) {
            return fail(EINVAL);
        }
        b->length = uint32_t(o.buffers[b->index].size());
        // The offset is a cookie of index * 4096 that do_mmap divides back into the index.
        b->m.offset = b->index * 4096u;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= o.buffers.size()) {
            return fail(EINVAL);
        }
        // Queuing the same index twice makes it dequeue twice.
        o.queued.push_back(b->index);
        return 0;
    }
    case VIDIOC_STREAMON:
        o.streaming = true;
        // Makes the first poll after stream-on ready at once.
        o.next = std::chrono::steady_clock::now();
        return 0;
    case VIDIOC_STREAMOFF:
        o.streaming = false;
        return 0;
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        // Unplug is checked first, so it shows even when the node is not streaming.
        if (st().script.unplug_after > 0 && st().served >= st().script.unplug_after) {
            return fail(ENODEV);
        }
        if (formats_of(o).empty()) {
            return fail(EAGAIN);
        }
        const Format &f = formats_of(o)[o.format];
        if (!o.streaming || o.queued.empty() || f.frames.empty() || st().script.stall) {
            return fail(EAGAIN);
        }
        uint32_t index = o.queued.front();
        o.queued.erase(o.queued.begin());
        int n = st().served++;
        // Frames cycle through the list: with served at 5 and three frames, frame 2 is used.
        const Bytes &raw = f.frames[size_t(n) % f.frames.size()];
        // Raw frames get their row padding from lay_out, while compressed ones are copied as they
        // are.
        Bytes data = compressed(f.fourcc) ? raw : lay_out(f, raw, o.bytesperline);
        Bytes &buf = o.buffers[index];
        // Data longer than the buffer is cut to the buffer's size.
        size_t used = std::min(data.size(), buf.size());
        memcpy(buf.data(), data.data(), used);
        memset(b, 0, sizeof(*b));
        b->index = index;
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        b->bytesused = uint32_t(used);
        b->sequence = uint32_t(n);
        // Counting from 0, n mod k equal to k-1 picks every kth frame: with k of 3, frames 2, 5
        // and 8.
        if (st().script.short_every > 0 && n % st().script.short_every == st().script.short_every - 1) {
            b->bytesused = uint32_t(used / 2);
        }
        if (st().script.error_every > 0 && n % st().script.error_every == st().script.error_every - 1) {
            b->flags |= V4L2_BUF_FLAG_ERROR;
        }
        // Moves this descriptor's readiness one frame period on, 40000 microseconds at 25 fps.
        // DQBUF itself never waits for that time.
        o.next += std::chrono::microseconds(int64_t(1e6 / (st().script.fps > 0 ? st().script.fps : 25)));
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int do_open(const char *path, int)
{
    int node = node_of(path);
    std::lock_guard<std::mutex> lock(st().lock);
    // Node 0 exists whenever a camera is present, node 1 only with metanode set, and node 2 only
    // when a second card name was given.
    bool exists = node == 0 || (node == 1 && st().script.metanode) || (node == 2 && !st().script.second_card.empty());
    if (!st().script.present || !exists) {
        return fail(ENOENT);
    }
    // An eventfd supplies a real, unique descriptor number that do_close can later pass to close.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    Open o;
    o.node = node;
    if (!formats_of(o).empty()) {
        // A new descriptor starts on the script's first format.
        set_format_locked(o, 0);
    }
    st().open[fd] = o;
    return fd;
}

int do_close(int fd)
{
    {
        std::lock_guard<std::mutex> lock(st().lock);
        st().open.erase(fd);
    }
    // The descriptor is closed after the lock is released.
    return ::close(fd);
}

void *do_mmap(void *, size_t len, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(st().lock);
    auto it = st().open.find(fd);
    if (it == st().open.end()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    // Turns QUERYBUF's offset back into a buffer index; a length above that buffer's size is
    // refused.
    size_t index = size_t(offset) / 4096u;
    if (index >= it->second.buffers.size() || len > it->second.buffers[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // No mapping is made: the caller gets the vector's own storage, valid until the next REQBUFS
    // or close.
    return it->second.buffers[index].data();
}

int do_munmap(void *, size_t)
{
    // There is nothing to release, since do_mmap mapped nothing.
    return 0;
}

int do_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    // A negative timeout, which means wait forever, is capped at one hour.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 3600000 : timeout);
    for (;;) {
        int ready = 0;
        std::chrono::steady_clock::time_point wake = deadline;
        {
            std::lock_guard<std::mutex> lock(st().lock);
            for (nfds_t i = 0; i < nfds; i++) {
                fds[i].revents = 0;
                auto it = st().open.find(fds[i].fd);
                // Descriptors not opened here are left with no events.
                if (it == st().open.end()) {
                    continue;
                }
                Open &o = it->second;
                if (st().script.unplug_after > 0 && st().served >= st().script.unplug_after) {
                    fds[i].revents = POLLERR;
                    ready++;
                    continue;
                }
                if (formats_of(o).empty()) {
                    continue;
                }
                const Format &f = formats_of(o)[o.format];
                if (!o.streaming || st().script.stall || f.frames.empty() || o.queued.empty()) {
                    continue;
                }
                // A descriptor is ready once its time has come; otherwise the earliest pending
                // time becomes the wake-up point.
                if (std::chrono::steady_clock::now() >= o.next) {
                    fds[i].revents = POLLIN;
                    ready++;
                } else if (o.next < wake) {
                    wake = o.next;
                }
            }
        }
        if (ready > 0) {
            return ready;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
        // Sleeps with the lock released and then checks again, so changes made by other threads
        // are seen.
        std::this_thread::sleep_until(std::min(wake, deadline));
    }
}

}  // namespace

// The initialisation is positional, so the order must follow the members of v4l2_ops.
const v4l2_ops fake_v4l2_ops = {do_open, do_close, do_ioctl, do_mmap, do_munmap, do_poll};

int fake_v4l2_load(const std::string &path)
{
    Script s;
    // An empty path installs a script with no camera and returns 1.
    if (!path.empty()) {
        std::ifstream in(path);
        // An unreadable script returns 0 and keeps the current one.
        if (!in) {
            return 0;
        }
        s.present = true;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key;
            ls >> key;
            if (key == "card") {
                // The rest of the line, after leading spaces, is the card name.
                std::getline(ls >> std::ws, s.card);
            } else if (key == "format" || key == "second") {
                Format f;
                std::string cc, file;
                // Each line holds the key, fourcc, width, height and an optional frame file; for
                // "second", the rest of the line names that camera.
                ls >> cc >> f.width >> f.height >> file;
                f.fourcc = fourcc_of(cc);
                if (!file.empty()) {
                    Bytes all = read_all(file);
                    // Only MJPEG files are split into pictures; JPEG and H264 get no frames, so
                    // DQBUF returns EAGAIN for them.
                    if (f.fourcc == V4L2_PIX_FMT_MJPEG) {
                        f.frames = split_jpegs(all);
                    } else if (!compressed(f.fourcc)) {
                        size_t n = raw_frame_bytes(f.fourcc, f.width, f.height);
                        // Raw files are cut into whole frames and a trailing partial frame is
                        // dropped; the n > 0 test keeps a zero-sized format from looping forever.
                        for (size_t at = 0; n > 0 && at + n <= all.size(); at += n) {
                            f.frames.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
                        }
                    }
                }
                if (key == "second") {
                    // Each "second" line sets the card name, and the last one wins.
                    std::getline(ls >> std::ws, s.second_card);
                    s.second_formats.push_back(f);
                } else {
                    s.formats.push_back(f);
                }
            } else if (key == "pad") {
                ls >> s.pad;
            } else if (key == "fps") {
                ls >> s.fps;
            } else if (key == "stall") {
                ls >> s.stall;
            } else if (key == "unplug_after") {
                ls >> s.unplug_after;
            } else if (key == "short_every") {
                ls >> s.short_every;
            } else if (key == "error_every") {
                ls >> s.error_every;
            } else if (key == "metanode") {
                ls >> s.metanode;
            }
        }
    }
    std::lock_guard<std::mutex> lock(st().lock);
    // Open descriptors stay, but they now read formats and settings from the new script, and the
    // served count restarts at 0.
    st().script = s;
    st().served = 0;
    return 1;
}

bool fake_v4l2_is_node(const char *path)
{
    // True for any /dev/videoN path, whether or not the script offers that node.
    return node_of(path) >= 0;
}

bool fake_v4l2_owns_fd(int fd)
{
    std::lock_guard<std::mutex> lock(st().lock);
    return st().open.count(fd) != 0;
}

bool fake_v4l2_owns_addr(const void *addr)
{
    std::lock_guard<std::mutex> lock(st().lock);
    for (const auto &kv : st().open) {
        for (const Bytes &b : kv.second.buffers) {
            // Only the start address of a buffer matches.
            if (b.data() == addr) {
                return true;
            }
        }
    }
    return false;
}

int fake_v4l2_samples()
{
    std::lock_guard<std::mutex> lock(st().lock);
    // Counts frames dequeued since the last load.
    return st().served;
}
