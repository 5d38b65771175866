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
#include "capture_lib.h"
#include "x11_display.h"
#include "x11_window.h"

struct AVFrame;
struct x11_grab;

#define WINDOW_TITLE_LEN 256

class CWindowCapture : public CPictureCapture {
public:
    CWindowCapture();
    // Works on the window map with the title given, not on this object.
    virtual void freeInstance(const char *title);

    char m_szTitle[WINDOW_TITLE_LEN];
};

class CWWindowCapture : public CWindowCapture {
public:
    // The shared instance for this exact title; null for a title that
    // cannot fit the title field (no window title is that long).
    static CWindowCapture *getInstance(const char *title);
    // Prints the capturable windows' titles to standard output.
    static void listWindow();

    CWWindowCapture();
    ~CWWindowCapture() override;

    int initCapture(int codec, int width, int height, double fps, int bitrate) override;
    int startCapture() override;
    int capture() override;
    void stopCapture() override;

    int usesLibrary() const { return m_hLib != 0; }
    uint32_t window() const { return m_window; }

    static std::map<std::string, CWWindowCapture *> m_pInstance;
    static SYS_MUTEX m_pInstMutex;

private:
    friend void window_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
    friend void *window_capture_thread(void *arg);
    void closeGrab();
    void release();

    uint32_t m_window = 0;
    // Plain path: a connection of the capture thread's own and a grab of the
    // window's visible rectangle, reopened when that rectangle changes.
    x11_display m_display = {nullptr, nullptr};
    x11_grab *m_pGrab = nullptr;
    x11_rect m_grabRect = {0, 0, 0, 0};
    AVFrame *m_pFrame = nullptr;
    int m_nFlip = 0;  // grabs arrive top-down on both paths
    // Library path.
    capture_lib m_lib = {};
    intptr_t m_hLib = 0;
    AVFrame *m_pLibFrame = nullptr;
};

void window_frame_cb(intptr_t handle, int width, int height, int stride, uint8_t *bgra, void *user);
void *window_capture_thread(void *arg);
