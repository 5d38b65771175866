#include "screen_capture.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "media_codec.h"
#include "sys_log.h"
#include "x11_cursor.h"
#include "x11_grab.h"
#include "x11_monitor.h"
#include "x11_screensaver.h"

CWScreenCapture *CWScreenCapture::m_pInstance[MAX_CAPTURE_DEVICES] = {};
SYS_MUTEX CWScreenCapture::m_pInstMutex = sys_os_create_mutex();

namespace {

// Reads the monitor list through a short-lived connection; the count, or 0
// when the display cannot be reached.
int read_monitors(x11_monitor *list)
{
    x11_display d;
    if (!x11_display_open(&d)) {
        return 0;
    }
    int n = x11_monitor_list(&d, list, MAX_CAPTURE_DEVICES, nullptr);
    x11_display_close(&d);
    return n;
}

void describe_frame(AVFrame *f, uint8_t *data, int stride, int width, int height, int format)
{
    f->data[0] = data;
    f->linesize[0] = stride;
    f->extended_data = f->data;
    f->width = width;
    f->height = height;
    f->format = format;
}

}  // namespace

void CScreenCapture::freeInstance(int index)
{
    capture_registry_free(CWScreenCapture::m_pInstance, CWScreenCapture::m_pInstMutex, index);
}

int CWScreenCapture::getDeviceNums()
{
    x11_monitor list[MAX_CAPTURE_DEVICES];
    return read_monitors(list);
}

CScreenCapture *CWScreenCapture::getInstance(int index)
{
    return capture_registry_get(m_pInstance, m_pInstMutex, index);
}

CWScreenCapture::CWScreenCapture()
{
    m_pszInitCoderFn = "CScreenCapture::initCoder";
    capture_lib_load(&m_lib);
}

CWScreenCapture::~CWScreenCapture()
{
    release();
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pLibFrame);
}

void CWScreenCapture::stopCapture()
{
    release();
}

void CWScreenCapture::release()
{
    if (m_pStateMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pStateMutex);
    m_bCapturing.store(0);
    if (m_hThread != nullptr) {
        sys_os_thread_join(&m_hThread);
        m_hThread = nullptr;
    }
    closeGrab();
    closeLibrary();
    capture_lib_unload(&m_lib);
    m_bInited = 0;
    sys_os_mutex_leave(m_pStateMutex);
}

void CWScreenCapture::closeLibrary()
{
    if (m_hLib != 0 && m_lib.uninit != nullptr) {
        m_lib.uninit(m_hLib);
    }
    m_hLib = 0;
}

void CWScreenCapture::closeGrab()
{
    if (m_pGrab != nullptr) {
        x11_grab_close(m_pGrab);
        m_pGrab = nullptr;
    }
    x11_display_close(&m_display);
    m_bCursor = 0;
}

int CWScreenCapture::openGrab(int x, int y)
{
    closeGrab();
    if (!x11_display_open(&m_display)) {
        return 0;
    }
    m_pGrab = x11_grab_open(&m_display, 0, x, y, m_nWidth, m_nHeight);
    if (m_pGrab == nullptr) {
        closeGrab();
        return 0;
    }
    m_nOriginX = x;
    m_nOriginY = y;
    m_bCursor = x11_cursor_init(&m_display);
    // Lasts as long as this connection, that is until the capture stops.
    if (!x11_screensaver_suspend(&m_display, 1)) {
        log_print(VLOG_WARN, "Failed to make system & display power assertion\r\n");
    }
    return 1;
}

int CWScreenCapture::initCapture(int codec, int width, int height, double fps, int bitrate)
{
    sys_os_mutex_enter(m_pStateMutex);
    if (m_bInited) {
        int ok = initCoder(codec, width, height, m_dFrameRate, bitrate, m_nFlip);
        sys_os_mutex_leave(m_pStateMutex);
        return ok;
    }
    int ok = 0;
    x11_monitor list[MAX_CAPTURE_DEVICES];
    int count = read_monitors(list);
    if (count <= 0) {
        log_print(VLOG_ERROR, "%s, EnumDisplaySettings failed\r\n", "CWScreenCapture::initCapture");
    } else if (m_nDevIndex >= 0 && m_nDevIndex < count) {
        const x11_monitor &mon = list[m_nDevIndex];
        m_nWidth = mon.width;
        m_nHeight = mon.height;
        m_dFrameRate = fps;
        m_nPixFmt = pixfmt_to_avpixfmt(CAPTURE_PIXFMT_BGRA);
        // An earlier attempt that failed at its coder may have left these.
        closeLibrary();
        closeGrab();
        bool ready = false;
        // The library path needs every operation it will call: without the
        // start or close operation pictures would never come, or could come
        // after the instance is gone.
        if (m_lib.init_monitor != nullptr && m_lib.set_callback != nullptr && m_lib.start != nullptr &&
            m_lib.uninit != nullptr) {
            if (m_pLibFrame == nullptr) {
                m_pLibFrame = av_frame_alloc();
            }
            framewick_monitor target = {mon.x, mon.y, mon.width, mon.height, fps};
            if (m_pLibFrame != nullptr) {
                m_hLib = m_lib.init_monitor(&target);
            }
            if (m_hLib != 0) {
                // Nothing delivered yet by this handle can count as unchanged.
                m_pLibFrame->data[0] = nullptr;
                m_lib.set_callback(m_hLib, screen_frame_cb, this);
                ready = true;
            }
        }
        if (!ready) {
            if (m_pFrame == nullptr) {
                m_pFrame = av_frame_alloc();
            }
            ready = m_pFrame != nullptr && openGrab(mon.x, mon.y);
        }
        if (ready) {
            ok = initCoder(codec, width, height, fps, bitrate, m_nFlip);
            if (ok) {
                m_bInited = 1;
            }
        }
    }
    sys_os_mutex_leave(m_pStateMutex);
    return ok;
}

int CWScreenCapture::startCapture()
{
    sys_os_mutex_enter(m_pStateMutex);
    if (m_bCapturing.load()) {
        sys_os_mutex_leave(m_pStateMutex);
        return 1;
    }
    int ok = 0;
    m_bCapturing.store(1);
    if (!m_bInited) {
        // Nothing was opened that could deliver pictures.
    } else if (m_hLib != 0 && m_lib.start != nullptr) {
        ok = m_lib.start(m_hLib) != 0;
    } else if (m_pGrab != nullptr) {
        m_hThread = sys_os_create_thread(screen_capture_thread, this);
        ok = m_hThread != nullptr;
    }
    // A start that failed must not look like a running capture to the next
    // caller.
    if (!ok) {
        m_bCapturing.store(0);
    }
    sys_os_mutex_leave(m_pStateMutex);
    return ok;
}

void CWScreenCapture::captureCursor(uint8_t *bgra, int stride)
{
    if (!m_bCursor) {
        return;
    }
    if (!x11_cursor_draw(&m_display, bgra, stride, m_nWidth, m_nHeight, m_nOriginX, m_nOriginY)) {
        log_print(VLOG_ERROR, "%s, could not get icon info\r\n", "CWScreenCapture::captureCursor");
    }
}

int CWScreenCapture::capture()
{
    if (!m_bInited || m_pGrab == nullptr || m_pFrame == nullptr) {
        return 0;
    }
    uint8_t *bgra = nullptr;
    int stride = 0;
    if (!x11_grab_frame(m_pGrab, &bgra, &stride)) {
        log_print(VLOG_ERROR, "%s, grab failed\r\n", "CWScreenCapture::capture");
        return 0;
    }
    captureCursor(bgra, stride);
    describe_frame(m_pFrame, bgra, stride, m_nWidth, m_nHeight, m_nPixFmt);
    encodeFrame(m_pFrame);
    return 1;
}

void screen_frame_cb(intptr_t, int width, int height, int stride, uint8_t *bgra, void *user)
{
    CWScreenCapture *inst = static_cast<CWScreenCapture *>(user);
    if (inst == nullptr || bgra == nullptr || inst->m_pLibFrame == nullptr) {
        return;
    }
    // The library hands an unchanged picture again at the same address (and
    // a new one never there), so the encoders may reuse their conversion.
    AVFrame *f = inst->m_pLibFrame;
    int unchanged = f->data[0] == bgra && f->linesize[0] == stride && f->width == width && f->height == height;
    describe_frame(f, bgra, stride, width, height, inst->m_nPixFmt);
    inst->encodeFrame(f, unchanged);
}

void *screen_capture_thread(void *arg)
{
    static_cast<CWScreenCapture *>(arg)->runPaced();
    return nullptr;
}
