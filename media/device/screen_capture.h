// Monitor capture: CScreenCapture (the family's base) and CWScreenCapture,
// which captures one monitor of the X display either through the capture
// library (pictures arrive on its thread) or by grabbing the monitor's
// rectangle on a paced thread of its own, with the cursor drawn in.
#pragma once

#include <cstdint>

#include "capture.h"
#include "capture_lib.h"
#include "x11_display.h"

struct AVFrame;
struct x11_grab;

class CScreenCapture : public CPictureCapture {
public:
    // Works on the monitor registry with the index given, not on this object.
    virtual void freeInstance(int index);

    int m_nDevIndex = 0;
};

class CWScreenCapture : public CScreenCapture {
public:
    // Monitors of the display, at most MAX_CAPTURE_DEVICES.
    static int getDeviceNums();
    // The shared instance of monitor index (0-7); null for any other index.
    static CScreenCapture *getInstance(int index);

    CWScreenCapture();
    ~CWScreenCapture() override;

    int initCapture(int codec, int width, int height, double fps, int bitrate) override;
    int startCapture() override;
    int capture() override;
    void stopCapture() override;

    // 1 when pictures come from the capture library.
    int usesLibrary() const { return m_hLib != 0; }

    static CWScreenCapture *m_pInstance[MAX_CAPTURE_DEVICES];
    static SYS_MUTEX m_pInstMutex;

private:
    friend void screen_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
    friend void *screen_capture_thread(void *arg);
    int openGrab(int x, int y);
    void closeGrab();
    void closeLibrary();
    void release();
    void captureCursor(uint8_t *bgra, int stride);

    // Plain path: a connection of the capture thread's own and the grab.
    x11_display m_display = {nullptr, nullptr};
    x11_grab *m_pGrab = nullptr;
    int m_nOriginX = 0;  // the monitor's place on the root window
    int m_nOriginY = 0;
    int m_bCursor = 0;   // XFixes answers on m_display
    AVFrame *m_pFrame = nullptr;
    // Grabs arrive top-down on both paths; kept for encoders that take
    // bottom-up sources.
    int m_nFlip = 0;
    // Library path.
    capture_lib m_lib = {};
    intptr_t m_hLib = 0;
    AVFrame *m_pLibFrame = nullptr;
};

void screen_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
void *screen_capture_thread(void *arg);
