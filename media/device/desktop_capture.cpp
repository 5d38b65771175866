/*
 * Shared body of the X display captures, for both the monitor and the window family. A capture
 * opens once under the state lock, through either the library path or the plain grab path. Library
 * pictures arrive through libraryPicture; plain pictures come through encodeGrab on the paced
 * thread. Both end in encodePicture. release stops the thread, then closes the grab, the display
 * connection and the library handle, then unloads the binding. hasFailed watches the X connection
 * so a display that goes away is reported with its xcb error.
 */
#include "desktop_capture.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "screen_capture.h"
#include "sys_log.h"
#include "window_capture.h"
#include "x11_grab.h"
#include "x11_screensaver.h"

const char desktop_no_display_text[] = "no X display reachable: desktop and window sources are unavailable";

// The stall cases are checked first and end the note, so a non-answering display produces one line
// and never the error lines.
void desktop_display_note(const char *fn, int connected, const x11_open_error &why, int level)
{
    const char *name = getenv("DISPLAY");
    if (why.stalled == X11_STALL_NEW) {
        log_print(VLOG_WARN, "%s, X display %s did not answer within %d ms\r\n", fn, name != nullptr ? name : "(unset)",
                  X11_REPLY_WAIT_MS);
        return;
    }
    if (why.stalled == X11_STALL_ONGOING) {
        log_print(VLOG_WARN, "%s, X display %s still does not answer\r\n", fn, name != nullptr ? name : "(unset)");
        return;
    }
    // A first-attempt connection is the normal case and logs nothing.
    if (connected && why.attempts <= 1) {
        return;
    }
    if (connected) {
        log_print(VLOG_WARN, "%s, X display %s connected at attempt %d; before: xcb error %d (%s), errno %d (%s)\r\n",
                  fn, name != nullptr ? name : "(unset)", why.attempts, why.xcb, x11_display_error_text(why.xcb),
                  why.sys, strerror(why.sys));
        return;
    }
    log_print(VLOG_WARN, "%s, X display %s connection failed after %d attempt(s): xcb error %d (%s), errno %d (%s)\r\n",
              fn, name != nullptr ? name : "(unset)", why.attempts, why.xcb, x11_display_error_text(why.xcb), why.sys,
              strerror(why.sys));
    log_print(level, "%s, %s\r\n", fn, desktop_no_display_text);
}

int desktop_display_reachable(const char *fn, int level)
{
    x11_open_error why;
    // Runs a get-input-focus round trip: an answer proves the server replies and not only that a
    // socket opened.
    int ok = x11_shared_query(
        [](x11_display *d) {
            auto *r = x11_reply_to<xcb_get_input_focus_reply_t>(d, xcb_get_input_focus(d->conn));
            // free accepts null, and only the pointer's nullness is used after this.
            free(r);
            return r != nullptr ? 1 : 0;
        },
        &why);
    desktop_display_note(fn, ok, why, level);
    return ok;
}

template <class Family>
CDesktopCapture<Family>::CDesktopCapture()
{
    // A failed load leaves the binding's fields null. openLibrary then refuses, and the capture
    // falls back to the plain path.
    capture_lib_load(&m_lib);
}

template <class Family>
CDesktopCapture<Family>::~CDesktopCapture()
{
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pLibFrame);
}

template <class Family>
void CDesktopCapture<Family>::stopCapture()
{
    release();
}

template <class Family>
void CDesktopCapture<Family>::release()
{
    if (this->m_pStateMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(this->m_pStateMutex);
    // The thread is joined before the paths close, because until then it may still be calling
    // capture() on the grab.
    this->stopThread();
    closePaths();
    // Comes after closePaths, because closeLibrary calls uninit from the module this unloads.
    capture_lib_unload(&m_lib);
    this->m_bInited = 0;
    sys_os_mutex_leave(this->m_pStateMutex);
}

template <class Family>
void CDesktopCapture<Family>::closePaths()
{
    closeGrab();
    x11_display_close(&m_display);
    closeLibrary();
}

template <class Family>
void CDesktopCapture<Family>::closeGrab()
{
    if (m_pGrab != nullptr) {
        x11_grab_close(m_pGrab);
        m_pGrab = nullptr;
    }
}

template <class Family>
void CDesktopCapture<Family>::closeLibrary()
{
    if (m_hLib != 0 && m_lib.uninit != nullptr) {
        m_lib.uninit(m_hLib);
    }
    // Cleared even when uninit is unbound, so usesLibrary reports 0 after closing.
    m_hLib = 0;
}

template <class Family>
int CDesktopCapture<Family>::initCapture(int codec, int width, int height, double fps, int bitrate)
{
    sys_os_mutex_enter(this->m_pStateMutex);
    if (this->m_bInited) {
        // An opened capture keeps its rate: the fps argument is ignored, and the new entry encodes
        // at m_dFrameRate.
        int ok = this->initCoder(codec, width, height, this->m_dFrameRate, bitrate, m_nFlip);
        sys_os_mutex_leave(this->m_pStateMutex);
        return ok;
    }
    int ok = 0;
    if (openSource(fps)) {
        ok = this->initCoder(codec, width, height, fps, bitrate, m_nFlip);
        if (ok) {
            // Marked opened only when both the source and the first coder opened.
            this->m_bInited = 1;
        }
    }
    sys_os_mutex_leave(this->m_pStateMutex);
    return ok;
}

template <class Family>
template <class Target>
int CDesktopCapture<Family>::openLibrary(framewick_handle (*init)(const Target *), const Target *target,
                                         framewick_frame_cb cb)
{
    // The library path needs every operation it will call: without the start
    // or close operation pictures would never come, or could come after the
    // instance is gone.
    if (init == nullptr || m_lib.set_callback == nullptr || m_lib.start == nullptr || m_lib.uninit == nullptr) {
        return 0;
    }
    if (m_pLibFrame == nullptr) {
        m_pLibFrame = av_frame_alloc();
    }
    if (m_pLibFrame != nullptr) {
        m_hLib = init(target);
    }
    if (m_hLib == 0) {
        return 0;
    }
    // A new handle may hand its first picture at an address the old one
    // used: it must not pass for an unchanged picture, or a still target
    // would go on showing the old conversion.
    m_pLibFrame->data[0] = nullptr;
    // Registers this instance as user, which libraryPicture casts back.
    m_lib.set_callback(m_hLib, cb, this);
    // Without it a display that goes away only stops the pictures.
    x11_display_close(&m_display);
    if (!x11_display_open(&m_display, nullptr)) {
        log_print(VLOG_WARN, "%s, no connection to watch the X display with\r\n", "CDesktopCapture::openLibrary");
    }
    return 1;
}

template <class Family>
int CDesktopCapture<Family>::hasFailed()
{
    // Once non-zero the error never clears, so later calls return it without taking the lock.
    if (m_nLost.load() != 0) {
        return m_nLost.load();
    }
    sys_os_mutex_enter(this->m_pStateMutex);
    if (this->m_bInited && m_display.conn != nullptr) {
        if (m_hLib != 0) {
            // Nothing else reads the watching connection, and xcb notices a
            // server that closed it only when it reads.
            while (xcb_generic_event_t *ev = xcb_poll_for_event(m_display.conn)) {
                free(ev);
            }
        }
        // xcb_connection_has_error gives 0 while the connection works and the xcb error code after
        // it fails.
        m_nLost.store(xcb_connection_has_error(m_display.conn));
    }
    sys_os_mutex_leave(this->m_pStateMutex);
    return m_nLost.load();
}

template <class Family>
int CDesktopCapture<Family>::openPlainFrame()
{
    if (m_pFrame == nullptr) {
        m_pFrame = av_frame_alloc();
    }
    return m_pFrame != nullptr;
}

template <class Family>
int CDesktopCapture<Family>::encodeGrab(int width, int height, const char *failure_fn)
{
    uint8_t *bgra = nullptr;
    int stride = 0;
    // A failed grab encodes nothing, and the paced loop treats 0 as no picture.
    if (!x11_grab_frame(m_pGrab, &bgra, &stride)) {
        // A display that went away is the session's to report, once.
        if (failure_fn != nullptr && x11_display_ok(&m_display)) {
            log_print(VLOG_ERROR, "%s, grab failed\r\n", failure_fn);
        }
        return 0;
    }
    drawOver(bgra, stride);
    // from_library stays 0, so plain grabs never count as unchanged, even when the buffer address
    // repeats.
    this->encodePicture(m_pFrame, bgra, stride, width, height);
    return 1;
}

template <class Family>
void CDesktopCapture<Family>::drawOver(uint8_t *, int)
{
}

template <class Family>
void CDesktopCapture<Family>::suspendScreensaver()
{
    // The second argument 1 asks for suspension; a failure only logs, and capture goes on.
    if (!x11_screensaver_suspend(&m_display, 1)) {
        log_print(VLOG_WARN, "Failed to make system & display power assertion\r\n");
    }
}

template <class Family>
void CDesktopCapture<Family>::libraryPicture(void *user, int width, int height, int stride, uint8_t *bgra)
{
    auto *inst = static_cast<CDesktopCapture<Family> *>(user);
    if (inst != nullptr) {
        // from_library is 1, so a picture handed again at the same address and size reuses the
        // encoders' kept conversion.
        inst->encodePicture(inst->m_pLibFrame, bgra, stride, width, height, 1);
    }
}

// Member definitions live in this file, so each family and each openLibrary target type must be
// instantiated explicitly here, or other files would fail to link.
template class CDesktopCapture<CScreenCapture>;
template int CDesktopCapture<CScreenCapture>::openLibrary(framewick_init_monitor_fn, const framewick_monitor *,
                                                          framewick_frame_cb);
template class CDesktopCapture<CWindowCapture>;
template int CDesktopCapture<CWindowCapture>::openLibrary(framewick_init_window_fn, const framewick_window *,
                                                          framewick_frame_cb);
