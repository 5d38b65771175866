/*
 * Talks to the X server directly, through the display of Tk's main window, for what Tk's own
 * commands do not offer. The frame functions find the window-manager wrapper of a named toplevel,
 * then set a property on it or send a request about it to the root window; they return false until
 * Tk has made that wrapper. The tray test only asks who owns the screen's tray selection. The two
 * watch classes register a Tk generic handler with themselves as its data, which sees raw X events
 * before Tk dispatches them, and remove it in their destructors; copying is deleted, so the
 * registered pointer stays valid.
 */
#include "hp_desktop.h"

#include "single_instance.h"

#include <tcl.h>
#include <tk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Null when Tk has no main window; every caller checks for it and then returns false or leaves the
// atom unset.
Display* display_of(TkHost& host)
{
    Tk_Window main = Tk_MainWindow(host.interp());
    return main ? Tk_Display(main) : nullptr;
}

// The window the window manager sees: Tk's wrapper, the parent of the
// toplevel's own window. Tk makes it when the toplevel is first mapped, or
// asked to be while withdrawn; before that there is none (0).
Window frame_of(TkHost& host, const std::string& toplevel)
{
    Tk_Window main = Tk_MainWindow(host.interp());
    Tk_Window win = main ? Tk_NameToWindow(host.interp(), toplevel.c_str(), main) : nullptr;
    if (!win || !Tk_WindowId(win))
        return 0;
    Display* dpy = Tk_Display(win);
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, Tk_WindowId(win), &root, &parent, &kids, &n))
        return 0;
    // Only the parent is wanted; the child list Xlib allocated is freed at once.
    if (kids)
        XFree(kids);
    // A parent equal to the root means there is no wrapper yet; returning 0 keeps callers from
    // setting properties on the root window itself.
    return parent == root ? 0 : parent;
}

} // namespace

bool hp_desktop_set_undecorated(TkHost& host, const std::string& toplevel)
{
    Display* dpy = display_of(host);
    Window w = frame_of(host, toplevel);
    if (!dpy || !w)
        return false;
    // flags, functions, decorations, input mode, status: only the
    // decorations field is given, and it asks for none.
    const long MWM_HINTS_DECORATIONS = 1L << 1;
    // Xlib takes format-32 property data as an array of C longs, whatever the size of long.
    long hints[5] = {MWM_HINTS_DECORATIONS, 0, 0, 0, 0};
    Atom prop = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    XChangeProperty(dpy, w, prop, prop, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hints), 5);
    // Pushes the request to the server now instead of at Tk's next flush.
    XFlush(dpy);
    return true;
}

bool hp_desktop_set_skip_taskbar(TkHost& host, const std::string& toplevel, bool skip)
{
    Display* dpy = display_of(host);
    Window w = frame_of(host, toplevel);
    if (!dpy || !w)
        return false;
    // A managed window's state is changed by asking the window manager.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = skip ? 1 : 0;  // add or remove
    ev.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False));
    ev.xclient.data.l[2] = 0;
    ev.xclient.data.l[3] = 1;  // an application's request
    // The window manager selects substructure redirect on the root, so sending there with these
    // masks is how it receives the request.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
    return true;
}

bool hp_desktop_tray_host_present(TkHost& host)
{
    Display* dpy = display_of(host);
    if (!dpy)
        return false;
    // One selection per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    Atom selection = XInternAtom(dpy, name.c_str(), False);
    return XGetSelectionOwner(dpy, selection) != 0;
}

namespace {

// Returning 0 lets Tk go on processing the event. FocusIn events caused by a grab, or by the
// pointer moving in, are skipped: they are not the window manager giving the focus.
int watch_focus(ClientData cd, XEvent* ev)
{
    if (ev->type == FocusIn && ev->xfocus.mode != NotifyGrab && ev->xfocus.detail != NotifyPointer)
        static_cast<HpFocusWatch*>(cd)->focus_in(ev->xfocus.window);
    return 0;
}

} // namespace

HpFocusWatch::HpFocusWatch(TkHost& host, std::string toplevel, std::function<void()> fn)
    : host_(host), toplevel_(std::move(toplevel)), fn_(std::move(fn))
{
    // The handler keeps this pointer, so the object must not be moved while it is registered.
    Tk_CreateGenericHandler(watch_focus, this);
}

HpFocusWatch::~HpFocusWatch()
{
    Tk_DeleteGenericHandler(watch_focus, this);
}

void HpFocusWatch::focus_in(unsigned long w)
{
    Tk_Window main = Tk_MainWindow(host_.interp());
    Tk_Window win = main ? Tk_NameToWindow(host_.interp(), toplevel_.c_str(), main) : nullptr;
    if (!win || !Tk_WindowId(win))
        return;
    // The event can arrive at the toplevel's own window or at its wrapper; either one counts.
    if (w == Tk_WindowId(win) || w == frame_of(host_, toplevel_))
        fn_();
}

namespace {

int watch_show_requests(ClientData cd, XEvent* ev)
{
    auto* watch = static_cast<HpShowRequestWatch*>(cd);
    if (ev->type == ClientMessage && watch->is_request(ev->xclient.message_type)) {
        watch->request();
        // Returning 1 consumes the message, so Tk does nothing more with it.
        return 1;
    }
    return 0;
}

} // namespace

HpShowRequestWatch::HpShowRequestWatch(TkHost& host, std::function<void()> fn) : fn_(std::move(fn))
{
    // Without a display atom_ stays 0.
    if (Display* dpy = display_of(host))
        atom_ = XInternAtom(dpy, SINGLE_INSTANCE_SHOW_MESSAGE, False);
    Tk_CreateGenericHandler(watch_show_requests, this);
}

HpShowRequestWatch::~HpShowRequestWatch()
{
    Tk_DeleteGenericHandler(watch_show_requests, this);
}
