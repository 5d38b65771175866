/*
 * Captures one application window found by title. Instances live in a map keyed by the exact
 * title, each with a reference count: getInstance adds an entry or counts up, and freeInstance
 * counts down and deletes at zero, both under one mutex. openSource looks the window up on the
 * shared connection and tries the capture library first. When that fails it opens a frame and a
 * private connection; capture then rereads the window's visible rectangle on every tick and
 * reopens the grab whenever it changes.
 */
#include "window_capture.h"

#include <cstdio>
#include <cstring>

#include "media_codec.h"
#include "sys_log.h"
#include "x11_grab.h"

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
    // A missing mutex means no instance was ever made.
    if (title == nullptr || CWWindowCapture::m_pInstMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(CWWindowCapture::m_pInstMutex);
    auto it = CWWindowCapture::m_pInstance.find(title);
    if (it != CWWindowCapture::m_pInstance.end()) {
        CWWindowCapture *inst = it->second;
        // The instance is deleted and removed only when its last holder lets go.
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
    // Titles of WINDOW_TITLE_LEN characters or more are refused, so the copy into m_szTitle is
    // never cut short.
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
        // An object whose valid() check fails is not kept.
        if (inst != nullptr && !inst->valid()) {
            delete inst;
            inst = nullptr;
        }
        if (inst != nullptr) {
            try {
                // If the insert throws, the map is unchanged and the new object is deleted.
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
    std::vector<x11_window> windows;
    x11_open_error why;
    int connected = x11_shared_query(
        [&windows](x11_display *d) {
            windows = x11_window_list(d);
            return 1;
        },
        &why);
    // A missing display is only a warning here; the listing still prints its header and a note.
    desktop_display_note("CWWindowCapture::listWindow", connected, why, VLOG_WARN);
    for (const x11_window &w : windows) {
        printf("%s\r\n", w.title);
    }
    if (!connected) {
        printf("%s\r\n", desktop_no_display_text);
    }
    fflush(stdout);
}

void CWWindowCapture::closeGrab()
{
    CDesktopCapture::closeGrab();
    // Forgetting the rectangle makes the next capture reopen the grab.
    m_grabRect = {0, 0, 0, 0};
}

int CWWindowCapture::openSource(double fps)
{
    // An earlier attempt that failed at its coder may have left these.
    closePaths();

    const char *fn = "CWWindowCapture::initCapture";
    x11_window found;
    x11_rect rect;
    x11_open_error why;
    // 1 found, -1 not found, 0 no display.
    int have = x11_shared_query(
        [this, &found, &rect](x11_display *d) {
            // The window counts as found only when it exists and has a visible rectangle.
            return x11_window_find(d, m_szTitle, &found) && x11_window_visible_rect(d, found.id, &rect) ? 1 : -1;
        },
        &why);
    desktop_display_note(fn, have != 0, why, VLOG_ERROR);
    if (have != 1) {
        log_print(VLOG_ERROR, "%s, not found window, %s\r\n", fn, m_szTitle);
        return 0;
    }
    m_window = found.id;
    // The size is the visible part at open time; later pictures follow the rectangle as it
    // changes.
    m_nWidth = rect.width;
    m_nHeight = rect.height;
    m_dFrameRate = fps;
    m_nPixFmt = pixfmt_to_avpixfmt(CAPTURE_PIXFMT_BGRA);
    framewick_window target = {m_window, fps};
    if (openLibrary(m_lib.init_window, &target, window_frame_cb)) {
        // The library has a connection of its own.
        return 1;
    }
    if (!openPlainFrame()) {
        return 0;
    }
    // The plain path needs its own connection for capture's rectangle checks on every tick;
    // capture opens the grab itself on first use.
    int connected = x11_display_open(&m_display, &why);
    desktop_display_note(fn, connected, why, VLOG_ERROR);
    if (!connected) {
        return 0;
    }
    suspendScreensaver();
    return 1;
}

int CWWindowCapture::startCapture()
{
    return startOnce([this] {
        if (m_hLib != 0) {
            return m_lib.start(m_hLib) != 0 ? 1 : 0;
        }
        // No grab check is made here, unlike monitor capture, since the grab first opens in
        // capture.
        return startThread(window_capture_thread);
    });
}

int CWWindowCapture::capture()
{
    // Unlike monitor capture, a lost display returns 0 rather than -1.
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
    // For example, an 800x600 window moved from (100, 100) to (200, 100) no longer matches
    // m_grabRect, so the old grab is closed and a new one opened at (200, 100).
    if (m_pGrab == nullptr || !same_rect(rect, m_grabRect)) {
        closeGrab();
        m_pGrab = x11_grab_open(&m_display, 0, rect.x, rect.y, rect.width, rect.height);
        if (m_pGrab == nullptr) {
            return 0;
        }
        m_grabRect = rect;
    }
    // The picture takes the current rectangle's size, which can differ from the m_nWidth and
    // m_nHeight set at open; no function name is passed.
    return encodeGrab(rect.width, rect.height, nullptr);
}

void window_frame_cb(intptr_t, int width, int height, int stride, uint8_t *bgra, void *user)
{
    CWWindowCapture::libraryPicture(user, width, height, stride, bgra);
}

void *window_capture_thread(void *arg)
{
    static_cast<CWWindowCapture *>(arg)->runPaced();
    return nullptr;
}
