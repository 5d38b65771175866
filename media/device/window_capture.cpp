#include "window_capture.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "media_codec.h"
#include "sys_log.h"
#include "x11_grab.h"
#include "x11_screensaver.h"

std::map<std::string, CWWindowCapture *> CWWindowCapture::m_pInstance;
SYS_MUTEX CWWindowCapture::m_pInstMutex = sys_os_create_mutex();

namespace {

bool same_rect(const x11_rect &a, const x11_rect &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

CWindowCapture::CWindowCapture()
{
    memset(m_szTitle, 0, sizeof(m_szTitle));
    m_pszInitCoderFn = "CWindowCapture::initCoder";
}

void CWindowCapture::freeInstance(const char *title)
{
    if (title == nullptr || CWWindowCapture::m_pInstMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(CWWindowCapture::m_pInstMutex);
    auto it = CWWindowCapture::m_pInstance.find(title);
    if (it != CWWindowCapture::m_pInstance.end()) {
        CWWindowCapture *inst = it->second;
        inst->m_nRefCnt--;
        if (inst->m_nRefCnt <= 0) {
            delete inst;
            CWWindowCapture::m_pInstance.erase(it);
        }
    }
    sys_os_mutex_leave(CWWindowCapture::m_pInstMutex);
}

CWindowCapture *CWWindowCapture::getInstance(const char *title)
{
    if (title == nullptr || strlen(title) >= WINDOW_TITLE_LEN || m_pInstMutex == nullptr) {
        return nullptr;
    }
    sys_os_mutex_enter(m_pInstMutex);
    CWWindowCapture *inst = nullptr;
    auto it = m_pInstance.find(title);
    if (it != m_pInstance.end()) {
        inst = it->second;
        inst->m_nRefCnt++;
    } else {
        inst = new (std::nothrow) CWWindowCapture();
        if (inst != nullptr && !inst->valid()) {
            delete inst;
            inst = nullptr;
        }
        if (inst != nullptr) {
            try {
                m_pInstance.emplace(title, inst);
                inst->m_nRefCnt = 1;
                snprintf(inst->m_szTitle, sizeof(inst->m_szTitle), "%s", title);
            } catch (...) {
                delete inst;
                inst = nullptr;
            }
        }
    }
    sys_os_mutex_leave(m_pInstMutex);
    return inst;
}

void CWWindowCapture::listWindow()
{
    printf("\r\nAvailable window name : \r\n\r\n");
    x11_display d;
    if (x11_display_open(&d)) {
        for (const x11_window &w : x11_window_list(&d)) {
            printf("%s\r\n", w.title);
        }
        x11_display_close(&d);
    }
    fflush(stdout);
}

CWWindowCapture::CWWindowCapture()
{
    capture_lib_load(&m_lib);
}

CWWindowCapture::~CWWindowCapture()
{
    release();
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pLibFrame);
}

void CWWindowCapture::stopCapture()
{
    release();
}

void CWWindowCapture::release()
{
    if (m_pStateMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pStateMutex);
    stopThread();
    closeGrab();
    x11_display_close(&m_display);
    if (m_hLib != 0 && m_lib.uninit != nullptr) {
        m_lib.uninit(m_hLib);
    }
    m_hLib = 0;
    capture_lib_unload(&m_lib);
    m_bInited = 0;
    sys_os_mutex_leave(m_pStateMutex);
}

void CWWindowCapture::closeGrab()
{
    if (m_pGrab != nullptr) {
        x11_grab_close(m_pGrab);
        m_pGrab = nullptr;
    }
    m_grabRect = {0, 0, 0, 0};
}

int CWWindowCapture::initCapture(int codec, int width, int height, double fps, int bitrate)
{
    sys_os_mutex_enter(m_pStateMutex);
    if (m_bInited) {
        int ok = initCoder(codec, width, height, m_dFrameRate, bitrate, m_nFlip);
        sys_os_mutex_leave(m_pStateMutex);
        return ok;
    }
    int ok = 0;
    // An earlier attempt that failed at its coder may have left these.
    closeGrab();
    x11_display_close(&m_display);
    if (m_hLib != 0 && m_lib.uninit != nullptr) {
        m_lib.uninit(m_hLib);
    }
    m_hLib = 0;

    x11_window found;
    x11_rect rect;
    bool have = x11_display_open(&m_display) && x11_window_find(&m_display, m_szTitle, &found) &&
                x11_window_visible_rect(&m_display, found.id, &rect);
    if (!have) {
        log_print(VLOG_ERROR, "%s, not found window, %s\r\n", "CWWindowCapture::initCapture", m_szTitle);
        x11_display_close(&m_display);
    } else {
        m_window = found.id;
        m_nWidth = rect.width;
        m_nHeight = rect.height;
        m_dFrameRate = fps;
        m_nPixFmt = pixfmt_to_avpixfmt(CAPTURE_PIXFMT_BGRA);
        bool ready = false;
        // Every operation the library path calls must be there: without the
        // start or close operation pictures never come, or come too late.
        if (m_lib.init_window != nullptr && m_lib.set_callback != nullptr && m_lib.start != nullptr &&
            m_lib.uninit != nullptr) {
            if (m_pLibFrame == nullptr) {
                m_pLibFrame = av_frame_alloc();
            }
            framewick_window target = {m_window, fps};
            if (m_pLibFrame != nullptr) {
                m_hLib = m_lib.init_window(&target);
            }
            if (m_hLib != 0) {
                m_lib.set_callback(m_hLib, window_frame_cb, this);
                // The library has a connection of its own.
                x11_display_close(&m_display);
                ready = true;
            }
        }
        if (!ready) {
            if (m_pFrame == nullptr) {
                m_pFrame = av_frame_alloc();
            }
            ready = m_pFrame != nullptr;
            // Lasts as long as this connection, that is until the capture stops.
            if (ready && !x11_screensaver_suspend(&m_display, 1)) {
                log_print(VLOG_WARN, "Failed to make system & display power assertion\r\n");
            }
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

int CWWindowCapture::startCapture()
{
    return startOnce([this] {
        if (m_hLib != 0) {
            return m_lib.start(m_hLib) != 0 ? 1 : 0;
        }
        return startThread(window_capture_thread);
    });
}

int CWWindowCapture::capture()
{
    if (!m_bInited || m_pFrame == nullptr || !x11_display_ok(&m_display)) {
        return 0;
    }
    // The window may have moved, changed size, gone partly off-screen or
    // closed since the last picture: only its visible part is grabbed, and
    // a closed window gives no picture and no message.
    x11_rect rect;
    if (!x11_window_visible_rect(&m_display, m_window, &rect)) {
        return 0;
    }
    if (m_pGrab == nullptr || !same_rect(rect, m_grabRect)) {
        closeGrab();
        m_pGrab = x11_grab_open(&m_display, 0, rect.x, rect.y, rect.width, rect.height);
        if (m_pGrab == nullptr) {
            return 0;
        }
        m_grabRect = rect;
    }
    uint8_t *bgra = nullptr;
    int stride = 0;
    if (!x11_grab_frame(m_pGrab, &bgra, &stride)) {
        return 0;
    }
    encodePicture(m_pFrame, bgra, stride, rect.width, rect.height);
    return 1;
}

void window_frame_cb(intptr_t, int width, int height, int stride, uint8_t *bgra, void *user)
{
    auto *inst = static_cast<CWWindowCapture *>(user);
    if (inst != nullptr) {
        inst->encodePicture(inst->m_pLibFrame, bgra, stride, width, height, 1);
    }
}

void *window_capture_thread(void *arg)
{
    static_cast<CWWindowCapture *>(arg)->runPaced();
    return nullptr;
}
