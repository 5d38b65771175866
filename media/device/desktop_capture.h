// What the monitor and window captures of the X display share, whichever
// family they belong to: the two ways of getting pictures (the capture
// library on its thread, or the plain grab on a paced thread with a
// connection of its own), opening under the state lock, and closing both
// ways again. Each capture keeps what is its own: finding its target, its
// grab (a fixed rectangle, or one that follows the window), the cursor.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture.h"
#include "capture_lib.h"
#include "x11_display.h"

struct AVFrame;
struct x11_grab;

// What the desktop and window sources say when no X display answers.
extern const char desktop_no_display_text[];
// Logs how connecting to the X display went for fn: a connection that took
// more than one attempt (WARN, with the error of the last failed one), or
// none (WARN with the error, then the no-display text at level); a display
// that did not answer in time gets one WARN naming it.
void desktop_display_note(const char *fn, int connected, const x11_open_error &why, int level);
// 1 when the X display answers on the shared connection; otherwise noted as
// above.
int desktop_display_reachable(const char *fn, int level);

// Family is CScreenCapture or CWindowCapture; the members are instantiated
// for those two in desktop_capture.cpp.
template <class Family>
class CDesktopCapture : public Family {
public:
    ~CDesktopCapture() override;

    // Under the state lock. Once opened, only adds a coder entry at the rate
    // the capture was opened with; otherwise opens the target (openSource)
    // and then the first coder entry.
    int initCapture(int codec, int width, int height, double fps, int bitrate) override;
    void stopCapture() override;

    // 1 when pictures come from the capture library.
    int usesLibrary() const { return m_hLib != 0; }
    // The xcb error (non-zero) once the X display has gone away under the
    // opened capture; it stays failed.
    int hasFailed() override;

protected:
    CDesktopCapture();

    // Under the state lock, on a capture not yet opened: finds the target,
    // sets the picture size, rate and format, and opens the library path or
    // else the plain path; 1 when pictures can come.
    virtual int openSource(double fps) = 0;
    // Closes the plain path's grab; a capture adds what it keeps along with
    // the grab.
    virtual void closeGrab();

    // Stops the thread and closes both paths and the library binding. The
    // capture's own destructor calls it: until the thread is joined it calls
    // capture(), and closing the grab is partly the capture's own.
    void release();
    // The grab, the plain path's connection and the library handle.
    void closePaths();
    void closeLibrary();
    // Library path: when the open operation init and every operation the
    // path will call are bound, opens target and registers cb with this
    // instance. Nothing the new handle delivers counts as unchanged from
    // what an earlier handle delivered. 1 when pictures will come once the
    // library is started.
    template <class Target>
    int openLibrary(framewick_handle (*init)(const Target *), const Target *target, framewick_frame_cb cb);
    // Plain path: the frame its grabs are described in; 1 when there is one.
    int openPlainFrame();
    // Plain path: one picture from the grab, drawn on (drawOver) and encoded
    // as width x height; 1 when it was. A failed grab gives 0, with a line
    // naming failure_fn unless that is null.
    int encodeGrab(int width, int height, const char *failure_fn);
    // Draws on a grabbed picture before it is encoded; nothing by default.
    virtual void drawOver(uint8_t *bgra, int stride);
    // Keeps the screen on as long as m_display stays open, that is until the
    // capture stops; only warns when it cannot.
    void suspendScreensaver();
    // The body of the library callback: one picture for user, the instance
    // registered with it.
    static void libraryPicture(void *user, int width, int height, int stride, uint8_t *bgra);

    // Plain path: a connection of the capture thread's own and the grab.
    // Library path: a connection that only notices the display going (the
    // library's own is out of reach).
    x11_display m_display = {nullptr, nullptr, 0, 0};
    std::atomic<int> m_nLost{0};  // the xcb error the display left, 0 while it answers
    x11_grab *m_pGrab = nullptr;
    AVFrame *m_pFrame = nullptr;
    // Grabs arrive top-down on both paths; kept for encoders that take
    // bottom-up sources.
    int m_nFlip = 0;
    // Library path.
    capture_lib m_lib = {};
    intptr_t m_hLib = 0;
    AVFrame *m_pLibFrame = nullptr;
};
