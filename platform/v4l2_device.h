// V4L2 cameras: the /dev/video* nodes that capture video and stream, their
// offered formats, and mmap streaming of one of them. Every system call goes
// through a table of device operations so that tests can put a scripted
// device in place of the kernel's.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct v4l2_ops {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t len);
    int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout);
};

// Null restores the system's own calls.
void v4l2_set_ops(const v4l2_ops *ops);
const v4l2_ops *v4l2_get_ops();

#define V4L2_CARD_LEN 64
#define V4L2_MAX_NODES 64

struct v4l2_camera {
    char path[32];              // /dev/videoN
    char card[V4L2_CARD_LEN];   // the driver's name for the device
};

// Capture nodes with streaming I/O, in node-number order, at most max.
std::vector<v4l2_camera> v4l2_camera_list(int max);

struct v4l2_mode {
    uint32_t fourcc;
    int width;
    int height;
};

// One streaming camera.
struct v4l2_stream {
    int fd = -1;
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int bytesperline = 0;
    uint32_t sizeimage = 0;
    int can_set_rate = 0;  // V4L2_CAP_TIMEPERFRAME
    struct buffer {
        void *start;
        size_t length;
    };
    std::vector<buffer> buffers;
    int streaming = 0;
};

// 1 when the node opened and is a streaming capture device.
int v4l2_stream_open(v4l2_stream *s, const char *path);
// The offered (format, size) pairs in the driver's order; stepwise sizes
// give their largest.
std::vector<v4l2_mode> v4l2_stream_modes(v4l2_stream *s);
// Sets the format and reads back what the driver took. 1 ok.
int v4l2_stream_set_format(v4l2_stream *s, uint32_t fourcc, int width, int height);
// Asks for a time per frame of num/den (only with V4L2_CAP_TIMEPERFRAME);
// the rate in force afterwards, 25 when the driver reports none.
double v4l2_stream_rate(v4l2_stream *s, uint32_t num, uint32_t den);
// Maps buffers, queues them and starts streaming. 1 ok.
int v4l2_stream_start(v4l2_stream *s, int count);

enum {
    V4L2_READ_GONE = -1,     // the device went away (ENODEV)
    V4L2_READ_NONE = 0,      // nothing within the wait, or a sample was dropped
    V4L2_READ_SAMPLE = 1,
};

typedef void (*v4l2_sample_cb)(const uint8_t *data, size_t len, void *user);
// Waits at most timeout_ms for a sample; a whole sample (bytesused at least
// the picture size for uncompressed formats, no error flag) goes to cb and
// its buffer back to the driver.
int v4l2_stream_read(v4l2_stream *s, int timeout_ms, v4l2_sample_cb cb, void *user);
// Stops streaming, unmaps and closes.
void v4l2_stream_close(v4l2_stream *s);
