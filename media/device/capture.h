// What the monitor and window capture families share: the coder entries (one
// encoder per distinct output format, fed from one capture), the callback
// registrations on them, and the paced capture thread.
#pragma once

#include <atomic>
#include <new>
#include <cstdint>
#include <new>
#include <vector>

#include "sys_os.h"
#include "video_decoder.h"
#include "video_encoder.h"

struct AVFrame;

#define MAX_CAPTURE_DEVICES 8

class CPictureCapture;

// One distinct (codec, width, height) output of a capture instance.
struct video_coder_entry {
    int refs;     // requests sharing the entry
    int codec;    // VIDEO_CODEC_*
    int width;    // output size
    int height;
    int bitrate;  // kbit/s as requested; 0 lets the encoder choose
    // Camera entries only: compressed samples are decoded first.
    CPictureCapture *owner;
    int need_decode;
    int need_encode;
    CVideoDecoder decoder;
    CVideoEncoder encoder;

    // The encoder goes first: the decoder's last pictures must not reach it.
    ~video_coder_entry() { decoder.setCallback(nullptr, nullptr); }
};

// Frame pacing of the capture threads: each picture is followed by a sleep
// of the interval less the time the capture and encoding took.
struct capture_pace {
    int64_t interval_us;
    int64_t remainder_us;
    uint32_t last_ms;  // tick of the last delivered picture
    int has_last;
};

// Interval in whole microseconds; a rate that is not a positive number is
// taken as the default 25 frames a second.
int64_t capture_pace_interval(double fps);
void capture_pace_init(capture_pace *p, double fps);
// After a delivered picture at tick now: milliseconds to sleep before the next.
uint32_t capture_pace_next(capture_pace *p, uint32_t now_ms);

// The instance registries by index (monitors, cameras): slot index holds
// the one instance of that device, counted by its holders.
template <class T>
T *capture_instance_get(T **table, SYS_MUTEX mutex, int index)
{
    if (index < 0 || index >= MAX_CAPTURE_DEVICES || mutex == nullptr) {
        return nullptr;
    }
    sys_os_mutex_enter(mutex);
    T *inst = table[index];
    if (inst != nullptr) {
        inst->m_nRefCnt++;
    } else {
        inst = new (std::nothrow) T();
        if (inst != nullptr && !inst->valid()) {
            delete inst;
            inst = nullptr;
        }
        if (inst != nullptr) {
            inst->m_nRefCnt = 1;
            inst->m_nDevIndex = index;
            table[index] = inst;
        }
    }
    sys_os_mutex_leave(mutex);
    return inst;
}

template <class T>
void capture_instance_free(T **table, SYS_MUTEX mutex, int index)
{
    if (index < 0 || index >= MAX_CAPTURE_DEVICES || mutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(mutex);
    T *inst = table[index];
    if (inst != nullptr) {
        inst->m_nRefCnt--;
        if (inst->m_nRefCnt <= 0) {
            delete inst;
            table[index] = nullptr;
        }
    }
    sys_os_mutex_leave(mutex);
}

// Points a zeroed frame at one packed picture (no copy).
void capture_describe_frame(AVFrame *f, uint8_t *data, int stride, int width, int height, int format);

// Base of CScreenCapture and CWindowCapture: everything that does not depend
// on the display system.
class CPictureCapture {
public:
    CPictureCapture();
    virtual ~CPictureCapture();
    CPictureCapture(const CPictureCapture &) = delete;
    CPictureCapture &operator=(const CPictureCapture &) = delete;

    virtual int initCapture(int codec, int width, int height, double fps, int bitrate);
    virtual int startCapture();
    virtual int getWidth();
    virtual int getHeight();
    virtual void getAuxSDPLine(int codec, int width, int height, char *buf, int size, int pt);
    virtual void addCallback(int codec, int width, int height, encoded_video_cb fn, void *user);
    virtual void delCallback(int codec, int width, int height, encoded_video_cb fn, void *user);
    // The entry's next encoded picture is a key frame, for a session that
    // starts watching a running stream.
    void requestKeyFrame(int codec, int width, int height);
    virtual int capture();
    virtual void stopCapture();
    // Non-zero once the source has gone for good: its sessions end, and with
    // its last holder the instance goes, so the next session opens the
    // source anew. The desktop captures give the xcb error their X display
    // connection ended with.
    virtual int hasFailed() { return 0; }

    // Both locks exist; an instance without them is never handed out.
    bool valid() const { return m_pCoderMutex != nullptr && m_pStateMutex != nullptr; }
    // Observers for tests and diagnostics.
    int getCoderCount();
    int64_t getPictureCount() const { return m_nPictures.load(); }
    double frameRate() const { return m_dFrameRate; }
    int isCapturing() const { return m_bCapturing.load(); }

    int m_nRefCnt = 0;

protected:
    int initCoder(int codec, int width, int height, double fps, int bitrate, int flip);
    // Opens a new entry's coders; pictures captured whole only need the
    // encoder, cameras may add a decoder. 1 ok.
    virtual int openCoder(video_coder_entry *entry, const video_encoder_params *params);
    // Every entry in list order encodes the picture; callbacks run inside.
    // unchanged: the same picture as the last one, at the same place, so an
    // entry may encode its kept conversion again.
    void encodeFrame(AVFrame *frame, int unchanged = 0);
    // One top-down BGRA picture described in frame (when there is one) and
    // encoded; the library callbacks and the plain grabs end here. From the
    // library, a picture handed again at the same address is unchanged.
    void encodePicture(AVFrame *frame, uint8_t *bgra, int stride, int width, int height, int from_library = 0);
    // Body of the paced capture thread: capture() until the flag clears or
    // capture() reports the source gone (a negative result).
    void runPaced();
    // Frees every coder entry; the derived destructors call it after stopping.
    void freeCoders();
    // Under the state lock: clears the capturing flag and joins the thread.
    void stopThread();
    // startCapture's frame: under the state lock, 1 at once while capturing;
    // otherwise sets the flag and runs start (only when initialised), which
    // gives 1 when pictures will come. A failed start clears the flag again,
    // so it does not look like a running capture to the next caller.
    template <class Start>
    int startOnce(Start start)
    {
        sys_os_mutex_enter(m_pStateMutex);
        int ok = 1;
        if (!m_bCapturing.load()) {
            m_bCapturing.store(1);
            ok = m_bInited ? start() : 0;
            if (!ok) {
                m_bCapturing.store(0);
            }
        }
        sys_os_mutex_leave(m_pStateMutex);
        return ok;
    }
    // Starts the paced thread running fn with this instance; 1 when it runs.
    int startThread(void *(*fn)(void *));

    int m_nWidth = 0;
    int m_nHeight = 0;
    double m_dFrameRate = 25.0;
    int m_nPixFmt = 0;
    std::vector<video_coder_entry *> m_coders;
    SYS_MUTEX m_pCoderMutex = nullptr;  // the coder list and every use of an entry
    SYS_MUTEX m_pStateMutex = nullptr;  // opening, starting, stopping, device objects
    int m_bInited = 0;
    std::atomic<int> m_bCapturing{0};
    SYS_THREAD m_hThread = nullptr;
    std::atomic<int64_t> m_nPictures{0};
    // Function name in initCoder's failure line, set by each family.
    const char *m_pszInitCoderFn = "CScreenCapture::initCoder";
};

