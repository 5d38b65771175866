/*
 * Captures one monitor of the X display, with instances kept in a fixed registry per monitor index
 * under a shared mutex. openSource reads the monitor list, takes the chosen monitor's size and
 * tries the capture library first. Only when the library fails does it set up the plain path: a
 * frame, a private connection and a grab of the monitor's rectangle. On that path a paced thread
 * calls capture, with drawOver adding the cursor; the library path delivers pictures through
 * screen_frame_cb instead.
 */
#include "screen_capture.h"

#include <cstring>

#include "media_codec.h"
#include "sys_log.h"
#include "x11_cursor.h"
#include "x11_grab.h"
#include "x11_monitor.h"

CWScreenCapture *CWScreenCapture::m_pInstance[MAX_CAPTURE_DEVICES] = {};
SYS_MUTEX CWScreenCapture::m_pInstMutex = sys_os_create_mutex();

namespace {

// Reads the monitor list on the shared connection; the count, or 0 when the
// display cannot be reached (logged for fn).
int read_monitors(x11_monitor *list, const char *fn)
{
    x11_open_error why;
    // At most MAX_CAPTURE_DEVICES entries are written into list.
    int n = x11_shared_query([list](x11_display *d) { return x11_monitor_list(d, list, MAX_CAPTURE_DEVICES, nullptr); },
                             &why);
    desktop_display_note(fn, n > 0, why, VLOG_ERROR);
    return n;
}

}  // namespace

void CScreenCapture::freeInstance(int index)
{
    capture_instance_free(CWScreenCapture::m_pInstance, CWScreenCapture::m_pInstMutex, index);
}

int CWScreenCapture::getDeviceNums()
{
    x11_monitor list[MAX_CAPTURE_DEVICES];
    return read_monitors(list, "CWScreenCapture::getDeviceNums");
}

CScreenCapture *CWScreenCapture::getInstance(int index)
{
    return capture_instance_get(m_pInstance, m_pInstMutex, index);
}

CWScreenCapture::CWScreenCapture()
{
    m_pszInitCoderFn = "CScreenCapture::initCoder";
}

void CWScreenCapture::closeGrab()
{
    CDesktopCapture::closeGrab();
    x11_display_close(&m_display);
    m_bCursor = 0;
}

int CWScreenCapture::openGrab(int x, int y)
{
    // Closing first drops the connection and grab of any earlier open, so repeated calls do not
    // stack them.
    closeGrab();
    x11_open_error why;
    int connected = x11_display_open(&m_display, &why);
    desktop_display_note("CWScreenCapture::initCapture", connected, why, VLOG_ERROR);
    if (!connected) {
        return 0;
    }
    // m_nWidth and m_nHeight must already hold the monitor's size, as openSource sets them before
    // calling here.
    m_pGrab = x11_grab_open(&m_display, 0, x, y, m_nWidth, m_nHeight);
    if (m_pGrab == nullptr) {
        // This also closes the connection just opened.
        closeGrab();
        return 0;
    }
    m_nOriginX = x;
    m_nOriginY = y;
    m_bCursor = x11_cursor_init(&m_display);
    suspendScreensaver();
    return 1;
}

int CWScreenCapture::openSource(double fps)
{
    x11_monitor list[MAX_CAPTURE_DEVICES];
    int count = read_monitors(list, "CWScreenCapture::initCapture");
    if (count <= 0) {
        log_print(VLOG_ERROR, "%s, EnumDisplaySettings failed\r\n", "CWScreenCapture::initCapture");
        return 0;
    }
    // An index past the monitors present fails without a message.
    if (m_nDevIndex < 0 || m_nDevIndex >= count) {
        return 0;
    }
    const x11_monitor &mon = list[m_nDevIndex];
    m_nWidth = mon.width;
    m_nHeight = mon.height;
    m_dFrameRate = fps;
    m_nPixFmt = pixfmt_to_avpixfmt(CAPTURE_PIXFMT_BGRA);
    // An earlier attempt that failed at its coder may have left these.
    closeLibrary();
    closeGrab();
    framewick_monitor target = {mon.x, mon.y, mon.width, mon.height, fps};
    if (openLibrary(m_lib.init_monitor, &target, screen_frame_cb)) {
        return 1;
    }
    // The plain path grabs at the monitor's origin on the root window, so a monitor placed right
    // of a 1920-wide one is grabbed from (1920, 0).
    return openPlainFrame() && openGrab(mon.x, mon.y);
}

int CWScreenCapture::startCapture()
{
    return startOnce([this] {
        // The library path applies when a handle is open and the library supplies a start
        // function; otherwise a paced thread starts only if a grab exists.
        if (m_hLib != 0 && m_lib.start != nullptr) {
            return m_lib.start(m_hLib) != 0 ? 1 : 0;
        }
        return m_pGrab != nullptr ? startThread(screen_capture_thread) : 0;
    });
}

void CWScreenCapture::captureCursor(uint8_t *bgra, int stride)
{
    if (!m_bCursor) {
        return;
    }
    // The cursor is drawn into the grabbed BGRA picture, offset by the monitor origin so that root
    // coordinates land on this monitor.
    if (!x11_cursor_draw(&m_display, bgra, stride, m_nWidth, m_nHeight, m_nOriginX, m_nOriginY)) {
        log_print(VLOG_ERROR, "%s, could not get icon info\r\n", "CWScreenCapture::captureCursor");
    }
}

int CWScreenCapture::capture()
{
    // 0 means nothing was captured now, as opposed to the -1 below.
    if (!m_bInited || m_pGrab == nullptr || m_pFrame == nullptr) {
        return 0;
    }
    if (!x11_display_ok(&m_display)) {
        return -1;  // the display went away: no grab can work again
    }
    return encodeGrab(m_nWidth, m_nHeight, "CWScreenCapture::capture");
}

void CWScreenCapture::drawOver(uint8_t *bgra, int stride)
{
    captureCursor(bgra, stride);
}

void screen_frame_cb(intptr_t, int width, int height, int stride, uint8_t *bgra, void *user)
{
    CWScreenCapture::libraryPicture(user, width, height, stride, bgra);
}

void *screen_capture_thread(void *arg)
{
    static_cast<CWScreenCapture *>(arg)->runPaced();
    return nullptr;
}
