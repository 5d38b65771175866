// Window capture: CWindowCapture (the family's base, keyed by title) and
// CWWindowCapture, which finds the first application window whose title
// begins with the requested text and captures it either through the capture
// library's window form (pictures on its thread) or by grabbing the window's
// visible part of the screen on a paced thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "capture.h"
#include "desktop_capture.h"
#include "x11_display.h"
#include "x11_window.h"

#define WINDOW_TITLE_LEN 256

class CWindowCapture : public CPictureCapture {
public:
    CWindowCapture();
    // Works on the window map with the title given, not on this object.
    virtual void freeInstance(const char *title);

    char m_szTitle[WINDOW_TITLE_LEN];
};

extern template class CDesktopCapture<CWindowCapture>;

class CWWindowCapture : public CDesktopCapture<CWindowCapture> {
public:
    // The shared instance for this exact title; null for a title that
    // cannot fit the title field (no window title is that long).
    static CWindowCapture *getInstance(const char *title);
    // Prints the capturable windows' titles to standard output.
    static void listWindow();

    CWWindowCapture() = default;
    ~CWWindowCapture() override { release(); }

    int startCapture() override;
    int capture() override;

    uint32_t window() const { return m_window; }

    static std::map<std::string, CWWindowCapture *> m_pInstance;
    static SYS_MUTEX m_pInstMutex;

protected:
    int openSource(double fps) override;
    // Also forgets the grabbed rectangle; the connection stays open.
    void closeGrab() override;

private:
    friend void window_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
    friend void *window_capture_thread(void *arg);

    uint32_t m_window = 0;
    // The plain path's grab covers the window's visible rectangle and is
    // reopened when that rectangle changes.
    x11_rect m_grabRect = {0, 0, 0, 0};
};

void window_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
void *window_capture_thread(void *arg);
