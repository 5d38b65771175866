// What the manager asks of the X desktop beyond Tk's own commands: a managed
// window without decorations, its place in the task bar, and whether a tray
// host runs.
#pragma once

#include "tk_host.h"

#include <functional>
#include <string>

// Asks the window manager to draw no frame around toplevel (_MOTIF_WM_HINTS
// decorations off). The window stays managed, so it gets the keyboard focus
// and is stacked like any other; an override-redirect window gets neither.
bool hp_desktop_set_undecorated(TkHost& host, const std::string& toplevel);

// Shows or hides the task-bar button of a mapped toplevel
// (_NET_WM_STATE_SKIP_TASKBAR).
bool hp_desktop_set_skip_taskbar(TkHost& host, const std::string& toplevel, bool skip);

// True when a system-tray host owns the tray selection of the screen.
bool hp_desktop_tray_host_present(TkHost& host);

// Calls fn each time the window manager gives toplevel the keyboard focus,
// also while a grab held by another window keeps Tk from reporting it.
class HpFocusWatch {
public:
    HpFocusWatch(TkHost& host, std::string toplevel, std::function<void()> fn);
    ~HpFocusWatch();
    HpFocusWatch(const HpFocusWatch&) = delete;
    HpFocusWatch& operator=(const HpFocusWatch&) = delete;
    // For the event handler: a FocusIn arrived at X window w.
    void focus_in(unsigned long w);

private:
    TkHost& host_;
    std::string toplevel_;
    std::function<void()> fn_;
};


// Calls fn each time another copy of the manager asks this one to show its
// window (single_instance_ask_show).
class HpShowRequestWatch {
public:
    HpShowRequestWatch(TkHost& host, std::function<void()> fn);
    ~HpShowRequestWatch();
    HpShowRequestWatch(const HpShowRequestWatch&) = delete;
    HpShowRequestWatch& operator=(const HpShowRequestWatch&) = delete;
    // For the event handler: true when the message is the request.
    bool is_request(unsigned long message_type) const { return message_type == atom_; }
    void request() { fn_(); }

private:
    std::function<void()> fn_;
    unsigned long atom_ = 0;
};
