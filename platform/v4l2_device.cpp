/*
 * Captures video from Linux V4L2 devices through memory-mapped buffers: listing capture nodes,
 * opening one, choosing its format and frame rate, streaming, and handing each picture to a
 * callback. Every system call goes through the v4l2_ops table in g_ops, which v4l2_set_ops can
 * replace with another table and reset to the kernel's calls by passing null. A stream is used in
 * the order open, set_format and rate, start, then repeated reads, and v4l2_stream_close undoes
 * whatever part of that was done. A read delivers only buffers large enough for a whole picture,
 * requeues each buffer it takes, and reports a device that went away as V4L2_READ_GONE.
 */
#include "v4l2_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int sys_open(const char *path, int flags)
{
    return ::open(path, flags);
}
int sys_close(int fd)
{
    return ::close(fd);
}
int sys_ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, len, prot, flags, fd, offset);
}
int sys_munmap(void *addr, size_t len)
{
    return ::munmap(addr, len);
}
int sys_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    return ::poll(fds, nfds, timeout);
}

const v4l2_ops kSystemOps = {sys_open, sys_close, sys_ioctl, sys_mmap, sys_munmap, sys_poll};
// Atomic so the table can be swapped while other threads load it; each use loads the pointer
// afresh.
std::atomic<const v4l2_ops *> g_ops{&kSystemOps};

// ioctl, retried when a signal interrupted it.
int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        // A call interrupted by a signal is repeated; any other error is returned with errno as
        // the call left it.
        r = g_ops.load()->ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

bool streaming_capture(const v4l2_capability &cap)
{
    // When the driver reports per-node capabilities they are used, since capabilities then covers
    // the whole device rather than this node.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

void copy_card(char *out, size_t size, const v4l2_capability &cap)
{
    // The card name need not be terminated within its field; it is cut to size - 1 bytes so out
    // always ends in a terminator.
    size_t n = strnlen(reinterpret_cast<const char *>(cap.card), sizeof(cap.card));
    if (n >= size) {
        n = size - 1;
    }
    memcpy(out, cap.card, n);
    out[n] = '\0';
}

// Bytes a whole uncompressed picture takes; 0 for compressed formats.
size_t picture_bytes(const v4l2_stream *s)
{
    size_t h = static_cast<size_t>(s->height);
    size_t bpl = static_cast<size_t>(s->bytesperline);
    switch (s->fourcc) {
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
        // 4:2:0 formats add chroma rows numbering half the luma rows, rounded up, at the luma
        // stride: 640 bytes per line and 480 rows give 307200 + 153600 = 460800 bytes.
        return bpl * h + bpl * ((h + 1) / 2);
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // Compressed pictures vary in size, so 0 lets any nonzero byte count through.
        return 0;
    default:
        // Packed formats: one stride per row.
        return bpl * h;
    }
}

}  // namespace

void v4l2_set_ops(const v4l2_ops *ops)
{
    g_ops.store(ops != nullptr ? ops : &kSystemOps);
}

const v4l2_ops *v4l2_get_ops()
{
    return g_ops.load();
}

std::vector<v4l2_camera> v4l2_camera_list(int max)
{
    std::vector<v4l2_camera> out;
    const v4l2_ops *ops = g_ops.load();
    // Missing node numbers are skipped, so a gap does not end the scan; it stops after
    // V4L2_MAX_NODES numbers or max cameras.
    for (int n = 0; n < V4L2_MAX_NODES && static_cast<int>(out.size()) < max; n++) {
        v4l2_camera cam;
        snprintf(cam.path, sizeof(cam.path), "/dev/video%d", n);
        int fd = ops->open(cam.path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        v4l2_capability cap;
        memset(&cap, 0, sizeof(cap));
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && streaming_capture(cap)) {
            copy_card(cam.card, sizeof(cam.card), cap);
            out.push_back(cam);
        }
        // Each node opened for the query is closed again, whether listed or not.
        ops->close(fd);
    }
    return out;
}

int v4l2_stream_open(v4l2_stream *s, const char *path)
{
    // Non-blocking, so a dequeue with nothing ready returns EAGAIN and reads wait only in poll.
    s->fd = g_ops.load()->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        return 0;
    }
    v4l2_capability cap;
    memset(&cap, 0, sizeof(cap));
    if (xioctl(s->fd, VIDIOC_QUERYCAP, &cap) != 0 || !streaming_capture(cap)) {
        v4l2_stream_close(s);
        return 0;
    }
    return 1;
}

std::vector<v4l2_mode> v4l2_stream_modes(v4l2_stream *s)
{
    std::vector<v4l2_mode> out;
    // Formats and frame sizes are enumerated until the driver refuses an index, at most 64 formats
    // and 256 sizes each.
    for (uint32_t i = 0; i < 64; i++) {
        v4l2_fmtdesc fd;
        memset(&fd, 0, sizeof(fd));
        fd.index = i;
        fd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(s->fd, VIDIOC_ENUM_FMT, &fd) != 0) {
            break;
        }
        for (uint32_t k = 0; k < 256; k++) {
            v4l2_frmsizeenum fs;
            memset(&fs, 0, sizeof(fs));
            fs.index = k;
            fs.pixel_format = fd.pixelformat;
            if (xioctl(s->fd, VIDIOC_ENUM_FRAMESIZES, &fs) != 0) {
                break;
            }
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                out.push_back({fd.pixelformat, int(fs.discrete.width), int(fs.discrete.height)});
            } else {
                // A stepwise or continuous range is listed only by its largest size, and
                // enumeration of that format stops there.
                out.push_back({fd.pixelformat, int(fs.stepwise.max_width), int(fs.stepwise.max_height)});
                break;
            }
        }
    }
    return out;
}

int v4l2_stream_set_format(v4l2_stream *s, uint32_t fourcc, int width, int height)
{
    v4l2_format f;
    memset(&f, 0, sizeof(f));
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.width = static_cast<uint32_t>(width);
    f.fmt.pix.height = static_cast<uint32_t>(height);
    f.fmt.pix.field = V4L2_FIELD_ANY;
    // The driver may adjust the request, so the format is read back and the stream keeps what the
    // driver chose.
    if (xioctl(s->fd, VIDIOC_S_FMT, &f) != 0) {
        return 0;
    }
    memset(&f, 0, sizeof(f));
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(s->fd, VIDIOC_G_FMT, &f) != 0) {
        return 0;
    }
    // Sizes and strides from the driver are checked before they size anything.
    const uint32_t kMaxSide = 16384;
    if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0 || f.fmt.pix.width > kMaxSide || f.fmt.pix.height > kMaxSide) {
        return 0;
    }
    s->fourcc = f.fmt.pix.pixelformat;
    s->width = static_cast<int>(f.fmt.pix.width);
    s->height = static_cast<int>(f.fmt.pix.height);
    s->bytesperline = static_cast<int>(f.fmt.pix.bytesperline);
    s->sizeimage = f.fmt.pix.sizeimage;
    // At most 8 bytes per pixel at the largest side allowed: 131072 bytes per line.
    if (s->bytesperline < 0 || s->bytesperline > int(kMaxSide) * 8) {
        return 0;
    }
    return 1;
}

double v4l2_stream_rate(v4l2_stream *s, uint32_t num, uint32_t den)
{
    v4l2_streamparm p;
    memset(&p, 0, sizeof(p));
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(s->fd, VIDIOC_G_PARM, &p) != 0) {
        return 25.0;
    }
    s->can_set_rate = (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0;
    // num and den are the time per frame, so 1 and 30 ask for 30 pictures a second; 0 in either
    // keeps the current rate.
    if (s->can_set_rate && num > 0 && den > 0) {
        p.parm.capture.timeperframe.numerator = num;
        p.parm.capture.timeperframe.denominator = den;
        if (xioctl(s->fd, VIDIOC_S_PARM, &p) != 0) {
            // A refused change leaves the driver's current rate to be read back and reported.
            memset(&p, 0, sizeof(p));
            p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(s->fd, VIDIOC_G_PARM, &p);
        }
    }
    const v4l2_fract &t = p.parm.capture.timeperframe;
    // No time per frame (or none the driver can say): 25 pictures a second.
    if (t.numerator == 0 || t.denominator == 0) {
        return 25.0;
    }
    // Pictures per second are the inverse of the time per frame, e.g. 1/30 s gives 30.0.
    return double(t.denominator) / double(t.numerator);
}

int v4l2_stream_start(v4l2_stream *s, int count)
{
    const v4l2_ops *ops = g_ops.load();
    v4l2_requestbuffers req;
    memset(&req, 0, sizeof(req));
    req.count = static_cast<uint32_t>(count);
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant a different count; none or more than 32 buffers is refused.
    if (xioctl(s->fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0 || req.count > 32) {
        return 0;
    }
    for (uint32_t i = 0; i < req.count; i++) {
        v4l2_buffer b;
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(s->fd, VIDIOC_QUERYBUF, &b) != 0) {
            return 0;
        }
        void *p = ops->mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, b.m.offset);
        if (p == MAP_FAILED) {
            return 0;
        }
        // Recorded before queueing, so a failure below still leaves the mapping for
        // v4l2_stream_close to unmap.
        s->buffers.push_back({p, b.length});
        if (xioctl(s->fd, VIDIOC_QBUF, &b) != 0) {
            return 0;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(s->fd, VIDIOC_STREAMON, &type) != 0) {
        return 0;
    }
    s->streaming = 1;
    return 1;
}

int v4l2_stream_read(v4l2_stream *s, int timeout_ms, v4l2_sample_cb cb, void *user)
{
    if (s->fd < 0 || !s->streaming) {
        return V4L2_READ_NONE;
    }
    pollfd pfd = {s->fd, POLLIN, 0};
    int r = g_ops.load()->poll(&pfd, 1, timeout_ms);
    if (r < 0) {
        // poll failing with ENODEV means the device is gone; other errors count as no picture.
        return errno == ENODEV ? V4L2_READ_GONE : V4L2_READ_NONE;
    }
    if (r == 0) {
        return V4L2_READ_NONE;
    }
    v4l2_buffer b;
    memset(&b, 0, sizeof(b));
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // With the descriptor non-blocking this fails with EAGAIN when poll woke but no buffer is
    // ready.
    if (xioctl(s->fd, VIDIOC_DQBUF, &b) != 0) {
        if (errno == ENODEV) {
            return V4L2_READ_GONE;
        }
        // POLLERR without a buffer on a device that went away.
        return (pfd.revents & (POLLERR | POLLHUP)) && errno != EAGAIN ? V4L2_READ_GONE : V4L2_READ_NONE;
    }
    int result = V4L2_READ_NONE;
    // An index outside the mapped buffers is not delivered, but the buffer is still requeued.
    if (b.index < s->buffers.size()) {
        const v4l2_stream::buffer &buf = s->buffers[b.index];
        size_t used = b.bytesused;
        size_t need = picture_bytes(s);
        // For 640x480 YUV420 a buffer with 400000 bytes used is short of 460800 and is dropped, as
        // is any buffer the driver flagged as bad.
        bool whole = used > 0 && used <= buf.length && used >= need && !(b.flags & V4L2_BUF_FLAG_ERROR);
        if (whole) {
            cb(static_cast<const uint8_t *>(buf.start), used, user);
            result = V4L2_READ_SAMPLE;
        }
    }
    // Each dequeued buffer is requeued whether or not it was delivered, so the driver keeps every
    // buffer to fill.
    if (xioctl(s->fd, VIDIOC_QBUF, &b) != 0 && errno == ENODEV) {
        return V4L2_READ_GONE;
    }
    return result;
}

void v4l2_stream_close(v4l2_stream *s)
{
    const v4l2_ops *ops = g_ops.load();
    if (s->fd >= 0 && s->streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Streaming is stopped before the buffers are unmapped.
        xioctl(s->fd, VIDIOC_STREAMOFF, &type);
    }
    for (const v4l2_stream::buffer &b : s->buffers) {
        ops->munmap(b.start, b.length);
    }
    s->buffers.clear();
    if (s->fd >= 0) {
        ops->close(s->fd);
    }
    // Left closed and not streaming, so reads return V4L2_READ_NONE and a second close does
    // nothing more.
    s->fd = -1;
    s->streaming = 0;
}
