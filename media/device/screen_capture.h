// Monitor capture: CScreenCapture (the family's base) and CWScreenCapture,
// which captures one monitor of the X display either through the capture
// library (pictures arrive on its thread) or by grabbing the monitor's
// rectangle on a paced thread of its own, with the cursor drawn in.
#pragma once

#include <cstdint>

#include "capture.h"
#include "desktop_capture.h"
#include "x11_display.h"

class CScreenCapture : public CPictureCapture {
public:
    // Works on the monitor registry with the index given, not on this object.
    virtual void freeInstance(int index);

    int m_nDevIndex = 0;
};

extern template class CDesktopCapture<CScreenCapture>;

class CWScreenCapture : public CDesktopCapture<CScreenCapture> {
public:
    // Monitors of the display, at most MAX_CAPTURE_DEVICES.
    static int getDeviceNums();
    // The shared instance of monitor index (0-7); null for any other index.
    static CScreenCapture *getInstance(int index);

    CWScreenCapture();
    ~CWScreenCapture() override { release(); }

    int startCapture() override;
    int capture() override;

    static CWScreenCapture *m_pInstance[MAX_CAPTURE_DEVICES];
    static SYS_MUTEX m_pInstMutex;

protected:
    int openSource(double fps) override;
    // The plain path's connection goes with the grab.
    void closeGrab() override;
    // The cursor, on the plain path.
    void drawOver(uint8_t *bgra, int stride) override;

private:
    friend void screen_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
    friend void *screen_capture_thread(void *arg);
    int openGrab(int x, int y);
    void captureCursor(uint8_t *bgra, int stride);

    int m_nOriginX = 0;  // the monitor's place on the root window
    int m_nOriginY = 0;
    int m_bCursor = 0;   // XFixes answers on m_display
};

void screen_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
void *screen_capture_thread(void *arg);
