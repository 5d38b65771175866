/*
 * Shared groundwork for the capture classes: a paced capture loop, and a list of coder entries
 * that all encode each captured picture. Each entry is one output keyed by codec, width and
 * height. initCoder creates or shares an entry, addCallback attaches receivers to it, and
 * delCallback releases it. The capture thread runs runPaced, which calls the derived capture() and
 * sleeps between pictures as capture_pace_next says. Each captured picture reaches encodePicture
 * and then encodeFrame. m_pCoderMutex guards the list and every use of an entry, so encoding,
 * callbacks and list changes never overlap.
 */
#include "capture.h"

#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

#include "sys_log.h"

namespace {

// A stop request is noticed within this time even at very low rates.
const uint32_t kSleepSliceMs = 50;
const uint32_t kRetryMs = 10;

// Linear search that returns the first entry matching all three keys, or null. Bitrate is not a
// key, so a second request at another bitrate shares the first entry.
video_coder_entry *find_entry(std::vector<video_coder_entry *> &list, int codec, int width, int height)
{
    for (video_coder_entry *e : list) {
        if (e->codec == codec && e->width == width && e->height == height) {
            return e;
        }
    }
    return nullptr;
}

}  // namespace

int64_t capture_pace_interval(double fps)
{
    // Covers NaN, infinities, zero and negatives alike; 25 fps gives 40000 us.
    if (!std::isfinite(fps) || fps <= 0.0) {
        fps = 25.0;
    }
    double us = 1000000.0 / fps;
    // Rates above a million per second would truncate to 0 us; the floor of 1 keeps the interval
    // positive.
    if (us < 1.0) {
        return 1;
    }
    return static_cast<int64_t>(us);
}

void capture_pace_init(capture_pace *p, double fps)
{
    p->interval_us = capture_pace_interval(fps);
    p->remainder_us = 0;
    p->last_ms = 0;
    p->has_last = 0;
}

uint32_t capture_pace_next(capture_pace *p, uint32_t now_ms)
{
    // The first delivered picture has no earlier tick, so it simply waits one whole interval: 40
    // ms at 25 fps.
    if (!p->has_last) {
        p->remainder_us = p->interval_us;
    } else {
        // The unsigned difference cast to int32 stays correct across a tick counter wrap, as long
        // as the gap is under 2^31 ms.
        int64_t elapsed_ms = static_cast<int32_t>(now_ms - p->last_ms);
        // elapsed includes the previous sleep, so the result is the interval less the capture and
        // encode time. Example at 30 fps (33333 us): the last wait was 33 ms with remainder 33333,
        // and the picture took 5 ms, so elapsed is 38. That gives 33333 + 33333 - 38000 = 28666
        // and a 28 ms sleep. The sub-millisecond 666 us stays in remainder_us, so truncation does
        // not drift the rate.
        p->remainder_us = p->remainder_us + p->interval_us - elapsed_ms * 1000;
        // Behind schedule or under a millisecond ahead: send the next picture at once, and drop
        // the debt rather than carrying it into later intervals.
        if (p->remainder_us < 1000) {
            p->remainder_us = 0;
            p->last_ms = now_ms;
            return 0;
        }
    }
    p->last_ms = now_ms;
    p->has_last = 1;
    if (p->remainder_us <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(p->remainder_us / 1000);
}

void capture_describe_frame(AVFrame *f, uint8_t *data, int stride, int width, int height, int format)
{
    // Only plane 0 is set, so format must be a packed single-plane layout. extended_data must
    // point at data for code that reads planes through it.
    f->data[0] = data;
    f->linesize[0] = stride;
    f->extended_data = f->data;
    f->width = width;
    f->height = height;
    f->format = format;
}

CPictureCapture::CPictureCapture()
{
    m_pCoderMutex = sys_os_create_mutex();
    m_pStateMutex = sys_os_create_mutex();
}

CPictureCapture::~CPictureCapture()
{
    // The coder mutex must still exist here, because freeCoders locks it.
    freeCoders();
    if (m_pCoderMutex != nullptr) {
        sys_os_destroy_mutex(m_pCoderMutex);
    }
    if (m_pStateMutex != nullptr) {
        sys_os_destroy_mutex(m_pStateMutex);
    }
}

void CPictureCapture::freeCoders()
{
    // A constructor whose mutex creation failed leaves nothing to lock; such an instance never had
    // entries either.
    if (m_pCoderMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pCoderMutex);
    for (video_coder_entry *e : m_coders) {
        delete e;
    }
    m_coders.clear();
    sys_os_mutex_leave(m_pCoderMutex);
}

void CPictureCapture::stopThread()
{
    // Cleared before the join so that the runPaced loop and its slice sleeps see it and return;
    // otherwise the join would wait forever.
    m_bCapturing.store(0);
    if (m_hThread != nullptr) {
        sys_os_thread_join(&m_hThread);
        m_hThread = nullptr;
    }
}

int CPictureCapture::startThread(void *(*fn)(void *))
{
    m_hThread = sys_os_create_thread(fn, this);
    return m_hThread != nullptr;
}

int CPictureCapture::initCapture(int, int, int, double, int)
{
    return 0;
}

int CPictureCapture::startCapture()
{
    return 0;
}

int CPictureCapture::getWidth()
{
    return m_nWidth;
}

int CPictureCapture::getHeight()
{
    return m_nHeight;
}

int CPictureCapture::capture()
{
    return 0;
}

void CPictureCapture::stopCapture()
{
}

int CPictureCapture::initCoder(int codec, int width, int height, double fps, int bitrate, int flip)
{
    // Zero width or height means the capture's own size.
    if (width == 0) {
        width = m_nWidth;
    }
    if (height == 0) {
        height = m_nHeight;
    }
    sys_os_mutex_enter(m_pCoderMutex);
    video_coder_entry *e = find_entry(m_coders, codec, width, height);
    if (e != nullptr) {
        // Each successful initCoder adds one reference, and each delCallback drops one. The entry
        // lives until the counts balance.
        e->refs++;
        sys_os_mutex_leave(m_pCoderMutex);
        return 1;
    }
    e = new (std::nothrow) video_coder_entry{};
    int ok = 0;
    if (e != nullptr) {
        video_encoder_params params = {};
        // The source is always the captured picture; scaling and format conversion to the Dst
        // values are the encoder's work.
        params.SrcWidth = m_nWidth;
        params.SrcHeight = m_nHeight;
        params.SrcPixFmt = m_nPixFmt;
        params.Flip = flip;
        params.DstCodec = codec;
        params.DstWidth = width;
        params.DstHeight = height;
        params.DstFramerate = fps;
        params.DstBitrate = bitrate;
        ok = openCoder(e, &params);
    }
    if (ok) {
        e->codec = codec;
        e->width = width;
        e->height = height;
        e->bitrate = bitrate;
        e->refs = 1;
        m_coders.push_back(e);
    } else {
        // The entry never entered the list, so deleting it here is its only release; e may be
        // null, which delete accepts.
        delete e;
        if (m_pszInitCoderFn != nullptr) {
            log_print(VLOG_ERROR, "%s, init encoder failed\r\n", m_pszInitCoderFn);
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
    return ok;
}

int CPictureCapture::openCoder(video_coder_entry *entry, const video_encoder_params *params)
{
    return entry->encoder.init(params);
}

void CPictureCapture::addCallback(int codec, int width, int height, encoded_video_cb fn, void *user)
{
    sys_os_mutex_enter(m_pCoderMutex);
    video_coder_entry *e = find_entry(m_coders, codec, width, height);
    if (e != nullptr) {
        e->encoder.addCallback(fn, user);
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CPictureCapture::requestKeyFrame(int codec, int width, int height)
{
    sys_os_mutex_enter(m_pCoderMutex);
    video_coder_entry *e = find_entry(m_coders, codec, width, height);
    if (e != nullptr) {
        e->encoder.requestKeyFrame();
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CPictureCapture::delCallback(int codec, int width, int height, encoded_video_cb fn, void *user)
{
    sys_os_mutex_enter(m_pCoderMutex);
    video_coder_entry *e = find_entry(m_coders, codec, width, height);
    if (e != nullptr) {
        e->encoder.delCallback(fn, user);
        // refs drops even if fn was not registered on this entry.
        e->refs--;
        if (e->refs <= 0) {
            for (auto it = m_coders.begin(); it != m_coders.end(); ++it) {
                if (*it == e) {
                    m_coders.erase(it);
                    break;
                }
            }
            // Erased before the delete so the list never holds a freed pointer; the entry's
            // destructor detaches the decoder callback.
            delete e;
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CPictureCapture::getAuxSDPLine(int codec, int width, int height, char *buf, int size, int pt)
{
    sys_os_mutex_enter(m_pCoderMutex);
    video_coder_entry *e = find_entry(m_coders, codec, width, height);
    if (e != nullptr) {
        e->encoder.getAuxSDPLine(buf, size, pt);
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

int CPictureCapture::getCoderCount()
{
    sys_os_mutex_enter(m_pCoderMutex);
    int n = static_cast<int>(m_coders.size());
    sys_os_mutex_leave(m_pCoderMutex);
    return n;
}

void CPictureCapture::encodeFrame(AVFrame *frame, int unchanged)
{
    sys_os_mutex_enter(m_pCoderMutex);
    // Counts every picture offered, even when the list is empty.
    m_nPictures++;
    for (video_coder_entry *e : m_coders) {
        if (unchanged) {
            // With the mutex held, callbacks fire inside encode, so they run under m_pCoderMutex.
            e->encoder.encodeAgain(frame);
        } else {
            e->encoder.encode(frame);
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CPictureCapture::encodePicture(AVFrame *frame, uint8_t *bgra, int stride, int width, int height,
                                    int from_library)
{
    if (frame == nullptr || bgra == nullptr) {
        return;
    }
    // The library hands an unchanged picture again at the same address (and
    // a new one never there), so the encoders may reuse their conversion.
    int unchanged = from_library && frame->data[0] == bgra && frame->linesize[0] == stride &&
                    frame->width == width && frame->height == height;
    // Must follow the comparison above, because it overwrites the fields being compared.
    capture_describe_frame(frame, bgra, stride, width, height, m_nPixFmt);
    encodeFrame(frame, unchanged);
}

void CPictureCapture::runPaced()
{
    capture_pace pace;
    capture_pace_init(&pace, m_dFrameRate);
    while (m_bCapturing.load()) {
        // capture() reports more than 0 for a delivered picture, 0 for none yet and below 0 for a
        // lost source.
        int got = capture();
        if (got < 0) {
            break;
        }
        if (got == 0) {
            // No picture means no pacing step; the pace's last tick stays at the previous picture,
            // so the next delivery's wait accounts for this time.
            sys_os_sleep_ms(kRetryMs);
            continue;
        }
        uint32_t wait = capture_pace_next(&pace, sys_os_get_ms());
        while (wait > 0 && m_bCapturing.load()) {
            uint32_t slice = wait < kSleepSliceMs ? wait : kSleepSliceMs;
            sys_os_sleep_ms(slice);
            wait -= slice;
        }
    }
}
