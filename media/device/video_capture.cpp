/*
 * Streams one V4L2 camera and hands each sample to the coder entries, with instances kept in a
 * fixed registry per camera index. initCapture opens the camera chosen by m_nDevIndex, picks a
 * format with chooseMode, sets the rate, records the pixel code and size the driver settled on,
 * starts streaming and adds a coder. A later call on an open camera only adds another coder. The
 * paced thread calls capture, whose bounded read passes each sample through camera_sample_cb to
 * onFrame. onFrame sends raw pictures, described in place by camera_describe_frame, to encoders,
 * and gives MJPG samples to decoders whose output returns through video_decoded_cb.
 */
#include "video_capture.h"

#include <linux/videodev2.h>
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "media_codec.h"
#include "sys_log.h"

CWVideoCapture *CWVideoCapture::m_pInstance[MAX_CAPTURE_DEVICES] = {};
SYS_MUTEX CWVideoCapture::m_pInstMutex = sys_os_create_mutex();

namespace {

// Formats taken, in the order they are preferred within a pass.
struct fourcc_entry {
    uint32_t fourcc;
    int pixcode;
};

// chooseMode uses this table only to test membership; several V4L2 formats share one pixel code,
// so YV12 is handled as I420 and the three 32-bit layouts as RGB32.
const fourcc_entry kFourccs[] = {
    {V4L2_PIX_FMT_YUV420, CAPTURE_PIXFMT_I420}, {V4L2_PIX_FMT_YUYV, CAPTURE_PIXFMT_YUY2},
    {V4L2_PIX_FMT_YVYU, CAPTURE_PIXFMT_YVYU},   {V4L2_PIX_FMT_UYVY, CAPTURE_PIXFMT_UYVY},
    {V4L2_PIX_FMT_YVU420, CAPTURE_PIXFMT_I420}, {V4L2_PIX_FMT_NV12, CAPTURE_PIXFMT_NV12},
    {V4L2_PIX_FMT_RGB24, CAPTURE_PIXFMT_RGB24}, {V4L2_PIX_FMT_BGR24, CAPTURE_PIXFMT_BGR24},
    {V4L2_PIX_FMT_BGR32, CAPTURE_PIXFMT_RGB32}, {V4L2_PIX_FMT_XBGR32, CAPTURE_PIXFMT_RGB32},
    {V4L2_PIX_FMT_ABGR32, CAPTURE_PIXFMT_RGB32},
};

// MJPG and JPEG are left out of kFourccs and are handled together as the one compressed case.
bool is_mjpg(uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

// Buffers asked of the driver when streaming starts; the next constant is the read wait in
// milliseconds.
const int kBuffers = 4;
const int kReadWaitMs = 1000;

}  // namespace

int v4l2_fourcc_to_pixfmt(uint32_t fourcc)
{
    if (is_mjpg(fourcc)) {
        return CAPTURE_PIXFMT_MJPG;
    }
    for (const fourcc_entry &e : kFourccs) {
        if (e.fourcc == fourcc) {
            return e.pixcode;
        }
    }
    return 0;
}

int camera_describe_frame(AVFrame *f, const uint8_t *data, size_t len, uint32_t fourcc, int width, int height,
                          int bytesperline)
{
    int pixcode = v4l2_fourcc_to_pixfmt(fourcc);
    // Only raw formats are described; compressed samples go to the decoders instead.
    if (pixcode == 0 || pixcode == CAPTURE_PIXFMT_MJPG || width <= 0 || height <= 0) {
        return 0;
    }
    size_t w = size_t(width);
    size_t h = size_t(height);
    // Chroma rows for 4:2:0 round up, so an odd height of 481 has 241.
    size_t ch = (h + 1) / 2;
    bool planar = pixcode == CAPTURE_PIXFMT_I420 || pixcode == CAPTURE_PIXFMT_NV12;
    size_t row;  // bytes of one row of the (luma) plane
    switch (pixcode) {
    case CAPTURE_PIXFMT_I420:
    case CAPTURE_PIXFMT_NV12: row = w; break;
    case CAPTURE_PIXFMT_RGB24:
    case CAPTURE_PIXFMT_BGR24: row = w * 3; break;
    case CAPTURE_PIXFMT_RGB32: row = w * 4; break;
    default: row = w * 2; break;
    }
    // A driver that reports no stride gets the packed row length; for example, 640-wide YUYV gives
    // 1280.
    size_t bpl = bytesperline > 0 ? size_t(bytesperline) : row;
    if (bpl < row) {
        return 0;
    }
    // I420 at 640x480 with stride 640 needs 307200 luma bytes plus 153600 for both chroma planes,
    // 460800 in all; YUYV at that size needs 1280 x 480 = 614400.
    size_t need = bpl * h + (planar ? bpl * ch : 0);
    if (len < need) {
        return 0;
    }
    // The frame only points into the sample and nothing is copied, so it is usable only while the
    // sample's buffer is.
    memset(f->data, 0, sizeof(f->data));
    memset(f->linesize, 0, sizeof(f->linesize));
    auto *p = const_cast<uint8_t *>(data);
    f->data[0] = p;
    f->linesize[0] = static_cast<int>(bpl);
    if (pixcode == CAPTURE_PIXFMT_I420) {
        uint8_t *first = p + bpl * h;
        // Each I420 chroma plane has half the stride: at stride 640 and height 480 the second
        // plane starts 76800 bytes after the first.
        uint8_t *second = first + (bpl / 2) * ch;
        // YV12 carries V before U.
        bool swap = fourcc == V4L2_PIX_FMT_YVU420;
        f->data[1] = swap ? second : first;
        f->data[2] = swap ? first : second;
        f->linesize[1] = static_cast<int>(bpl / 2);
        f->linesize[2] = static_cast<int>(bpl / 2);
    } else if (pixcode == CAPTURE_PIXFMT_NV12) {
        f->data[1] = p + bpl * h;
        f->linesize[1] = static_cast<int>(bpl);
    }
    // FFmpeg also reads planes through extended_data, so it must point at data.
    f->extended_data = f->data;
    f->width = width;
    f->height = height;
    f->format = pixfmt_to_avpixfmt(pixcode);
    return 1;
}

CVideoCapture::CVideoCapture()
{
    m_nWidth = 640;
    m_nHeight = 480;
    // The camera's initCapture names the failure itself.
    m_pszInitCoderFn = nullptr;
}

void CVideoCapture::freeInstance(int index)
{
    capture_instance_free(CWVideoCapture::m_pInstance, CWVideoCapture::m_pInstMutex, index);
}

void CVideoCapture::prepareCoder(video_coder_entry *entry, int)
{
    // MJPG needs a decode before the encode, and any other known code is encoded as it is. A code
    // of 0, meaning the camera is not yet opened, leaves the entry's flags as they were.
    if (m_nPixFmt == CAPTURE_PIXFMT_MJPG) {
        entry->need_decode = 1;
        entry->need_encode = 1;
    } else if (m_nPixFmt != 0) {
        entry->need_decode = 0;
        entry->need_encode = 1;
    }
}

int CVideoCapture::getDecodeCodec(int pixcode)
{
    return pixcode == CAPTURE_PIXFMT_MJPG ? VIDEO_CODEC_JPEG : 0;
}

void CVideoCapture::onDecodedFrame(video_coder_entry *entry, AVFrame *frame)
{
    if (entry->need_encode) {
        entry->encoder.encode(frame);
    }
}

int CVideoCapture::getPixFormat()
{
    return m_nPixFmt;
}

int CVideoCapture::openCoder(video_coder_entry *entry, const video_encoder_params *params)
{
    // Set before the decoder's callback is installed, since video_decoded_cb finds this object
    // through it.
    entry->owner = this;
    prepareCoder(entry, params->DstCodec);
    if (entry->need_decode) {
        if (!entry->decoder.initByCodec(getDecodeCodec(m_nPixFmt), nullptr, 0, HW_DEVICE_AUTO)) {
            return 0;
        }
        entry->decoder.setCallback(video_decoded_cb, entry);
    }
    if (entry->need_encode) {
        video_encoder_params p = *params;
        // Decoded pictures carry their own format.
        p.SrcPixFmt = getPixFormat();
        p.Flip = 0;
        return entry->encoder.init(&p);
    }
    // With no encode wanted, the result is whether a decoder was set up; with neither flag set it
    // is 0.
    return entry->need_decode;
}

void video_decoded_cb(AVFrame *frame, void *user)
{
    auto *entry = static_cast<video_coder_entry *>(user);
    if (entry != nullptr && entry->owner != nullptr) {
        static_cast<CVideoCapture *>(entry->owner)->onDecodedFrame(entry, frame);
    }
}

int CWVideoCapture::getDeviceNums()
{
    return static_cast<int>(v4l2_camera_list(MAX_CAPTURE_DEVICES).size());
}

int CWVideoCapture::getDeviceIndex(const char *name)
{
    // Null and an unmatched name both give 0, the same result as a match on the first camera.
    if (name == nullptr) {
        return 0;
    }
    std::vector<v4l2_camera> list = v4l2_camera_list(MAX_CAPTURE_DEVICES);
    for (size_t i = 0; i < list.size(); i++) {
        if (strcasecmp(list[i].card, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

void CWVideoCapture::listDevice()
{
    std::vector<v4l2_camera> list = v4l2_camera_list(MAX_CAPTURE_DEVICES);
    printf("\r\nAvailable video capture device : \r\n\r\n");
    for (size_t i = 0; i < list.size(); i++) {
        printf("index : %d, name : %s\r\n", static_cast<int>(i), list[i].card);
    }
    fflush(stdout);
}

CVideoCapture *CWVideoCapture::getInstance(int index)
{
    return capture_instance_get(m_pInstance, m_pInstMutex, index);
}

CWVideoCapture::CWVideoCapture() = default;

CWVideoCapture::~CWVideoCapture()
{
    // Stopping the thread and closing the stream first means no sample reaches onFrame while the
    // coders and the frame go away.
    release();
    // The entries' decoders call back into this object while they flush.
    freeCoders();
    av_frame_free(&m_pFrame);
}

void CWVideoCapture::stopCapture()
{
    release();
}

void CWVideoCapture::release()
{
    // Without a state mutex there is nothing to stop.
    if (m_pStateMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pStateMutex);
    // The thread stops before the stream closes, so it never reads a closed stream.
    stopThread();
    v4l2_stream_close(&m_stream);
    m_bInited = 0;
    sys_os_mutex_leave(m_pStateMutex);
}

int CWVideoCapture::getPixFormat()
{
    return m_nPixFmt == CAPTURE_PIXFMT_MJPG ? -1 : pixfmt_to_avpixfmt(m_nPixFmt);
}

int CWVideoCapture::chooseMode(int codec, int width, int height)
{
    std::vector<v4l2_mode> modes = v4l2_stream_modes(&m_stream);
    auto in_table = [](uint32_t f) { return v4l2_fourcc_to_pixfmt(f) != 0 && !is_mjpg(f); };
    auto jpeg = [](uint32_t f) { return is_mjpg(f); };
    struct pass {
        bool run;
        bool (*qualifies)(uint32_t);
    };
    const pass passes[] = {
        {codec == VIDEO_CODEC_JPEG, +jpeg},
        {true, +in_table},
        {true, +jpeg},
    };
    // There are up to three passes over the offered modes: compressed first only when JPEG output
    // is asked for, then the raw formats of kFourccs, then compressed. Within a pass an exact size
    // wins; otherwise the largest area wins, and a tie keeps the earlier mode. For example, with
    // YUYV 640x480 and 1280x720 and MJPG 1920x1080 offered, a request for 800x600 in another codec
    // gets YUYV 1280x720 from the raw pass.
    for (const pass &p : passes) {
        if (!p.run) {
            continue;
        }
        const v4l2_mode *best = nullptr;
        for (const v4l2_mode &m : modes) {
            if (!p.qualifies(m.fourcc) || m.width <= 0 || m.height <= 0) {
                continue;
            }
            if (m.width == width && m.height == height) {
                // The driver may substitute another format, so success also needs the stream to
                // report the fourcc asked for; a refused exact match moves on to the next mode.
                if (v4l2_stream_set_format(&m_stream, m.fourcc, m.width, m.height) && m_stream.fourcc == m.fourcc) {
                    return 1;
                }
                continue;
            }
            // The 64-bit products keep the area comparison from overflowing int.
            if (best == nullptr || int64_t(m.width) * m.height > int64_t(best->width) * best->height) {
                best = &m;
            }
        }
        if (best != nullptr && v4l2_stream_set_format(&m_stream, best->fourcc, best->width, best->height) &&
            m_stream.fourcc == best->fourcc) {
            return 1;
        }
    }
    return 0;
}

void CWVideoCapture::applyRate(double fps)
{
    double current = v4l2_stream_rate(&m_stream, 0, 0);
    // A zero, negative, NaN or infinite request keeps the rate read from the camera.
    if (!(fps > 0) || !std::isfinite(fps)) {
        m_dFrameRate = current;
        return;
    }
    // A current rate whose whole part equals the request is kept; 29.97 stays when 29 is asked.
    if (std::floor(current) == fps) {
        m_dFrameRate = current;
        return;
    }
    // V4L2 counts time per frame: N/1001 pictures a second is 1001/N.
    uint32_t n = static_cast<uint32_t>(fps * 1001);
    // The cast truncates a fractional request, so one is added back. 29.97 gives 29999.97, which
    // is cast to 29999 and raised to 30000, i.e. 1001/30000 s per frame; 30 gives exactly 30030.
    if (fps != std::floor(fps)) {
        n += 1;
    }
    // The rate recorded is whatever the set call returns, not the request.
    m_dFrameRate = v4l2_stream_rate(&m_stream, 1001, n);
}

int CWVideoCapture::initCapture(int codec, int width, int height, double fps, int bitrate)
{
    sys_os_mutex_enter(m_pStateMutex);
    int ok = 0;
    if (m_bInited) {
        // An open camera keeps its format, size and rate; only a coder for the new output is
        // added.
        ok = initCoder(codec, width, height, m_dFrameRate, bitrate, 0);
    } else {
        v4l2_stream_close(&m_stream);
        std::vector<v4l2_camera> list = v4l2_camera_list(MAX_CAPTURE_DEVICES);
        if (m_nDevIndex >= 0 && m_nDevIndex < static_cast<int>(list.size()) &&
            v4l2_stream_open(&m_stream, list[size_t(m_nDevIndex)].path) && chooseMode(codec, width, height)) {
            applyRate(fps);
            // The pixel code and size come from what the driver settled on, which can differ from
            // the request.
            m_nPixFmt = v4l2_fourcc_to_pixfmt(m_stream.fourcc);
            m_nWidth = m_stream.width;
            m_nHeight = m_stream.height;
            if (m_pFrame == nullptr) {
                // Allocated once and reused by every later open.
                m_pFrame = av_frame_alloc();
            }
            if (m_pFrame != nullptr && v4l2_stream_start(&m_stream, kBuffers)) {
                // The coder is given the requested size, while m_nWidth and m_nHeight hold the
                // camera's.
                ok = initCoder(codec, width, height, m_dFrameRate, bitrate, 0);
                if (ok) {
                    m_bInited = 1;
                }
            } else {
                v4l2_stream_close(&m_stream);
            }
            if (!ok) {
                v4l2_stream_close(&m_stream);
            }
        } else {
            v4l2_stream_close(&m_stream);
            // This path returns without the coder-failure message below.
            sys_os_mutex_leave(m_pStateMutex);
            return 0;
        }
    }
    if (!ok) {
        log_print(VLOG_ERROR, "%s, init coder failed. codec=%d, w=%d, h=%d\r\n", "CWVideoCapture::initCapture", codec,
                  width, height);
    }
    sys_os_mutex_leave(m_pStateMutex);
    return ok;
}

int CWVideoCapture::startCapture()
{
    return startOnce([this] {
        // Cleared so that a camera lost earlier is read again after a restart.
        m_bGone = 0;
        return startThread(camera_capture_thread);
    });
}

void camera_sample_cb(const uint8_t *data, size_t len, void *user)
{
    static_cast<CWVideoCapture *>(user)->onFrame(data, len);
}

int CWVideoCapture::capture()
{
    if (!m_bInited || m_bGone) {
        // Gives 0 before the camera is opened, and -1 once the camera is lost until startCapture
        // clears the flag.
        return m_bGone ? -1 : 0;
    }
    // A bounded wait: a stalled camera still lets the capturing flag be seen.
    int r = v4l2_stream_read(&m_stream, kReadWaitMs, camera_sample_cb, this);
    if (r == V4L2_READ_GONE) {
        m_bGone = 1;
        log_print(VLOG_ERROR, "%s, camera %d is gone\r\n", "CWVideoCapture::capture", m_nDevIndex);
        return -1;
    }
    // Any other read result counts as 0.
    return r == V4L2_READ_SAMPLE ? 1 : 0;
}

void CWVideoCapture::onFrame(const uint8_t *data, size_t len)
{
    // Holding the coder mutex keeps m_coders from changing while a sample is handed out.
    sys_os_mutex_enter(m_pCoderMutex);
    m_nPictures++;
    bool described = false;
    bool usable = false;
    for (video_coder_entry *e : m_coders) {
        if (e->need_decode) {
            // Each decoding entry decodes the compressed bytes on its own.
            e->decoder.decode(data, static_cast<int>(len), 0);
        } else if (e->need_encode) {
            // The raw sample is described at most once, and every raw entry encodes the same
            // m_pFrame; all of them skip a sample too short to describe.
            if (!described) {
                described = true;
                usable = camera_describe_frame(m_pFrame, data, len, m_stream.fourcc, m_stream.width, m_stream.height,
                                               m_stream.bytesperline) != 0;
            }
            if (usable) {
                e->encoder.encode(m_pFrame);
            }
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void *camera_capture_thread(void *arg)
{
    static_cast<CWVideoCapture *>(arg)->runPaced();
    return nullptr;
}
