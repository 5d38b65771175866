"""The installed manager on a desktop of its own, driven as a user drives it:
Xvfb with openbox as window manager and, when asked, trayer as tray host;
pointer and keys go through xdotool (real X input events, no forced focus).
The tests find where a widget is by asking the manager's Tk (through a
private pipe, see PROBE_SHIM) for its path, place and options; they never
act through it."""
import base64
import os
import select
import shutil
import subprocess
import tempfile

from vrdesktop import start_openbox, start_xvfb
from vrtest import DIST_DIR, wait_for

TITLE = "Kestrava 2.0"

# A per-user vidrelay.cfg for the real streaming server on a port of the
# test's choosing, with every other listener off.
RTSP_CFG = """<?xml version='1.0' encoding='utf-8'?>\r
<config>\r
    <serverip></serverip>\r
    <rtsp_port>%d</rtsp_port>\r
    <rtsps_enable>0</rtsps_enable>\r
    <rtsp_over_http>0</rtsp_over_http>\r
    <rtsp_over_https>0</rtsp_over_https>\r
    <need_auth>0</need_auth>\r
    <log_enable>1</log_enable>\r
    <user>\r
        <username>admin</username>\r
        <password />\r
    </user>\r
    <output>\r
        <url>duzedirevo</url>\r
        <video>\r
            <codec>H264</codec>\r
        </video>\r
    </output>\r
</config>\r
"""
# No X tool call may hang a test: xdotool --sync, for one, waits for an
# event that may never come.
CALL_TIMEOUT = 60

# The manager answers no Tk `send`: the tests reach its interpreter through
# a preloaded shim that reads scripts from a pipe only the test holds.
PROBE_SHIM = os.path.join(os.environ.get("VR_BINARY_DIR", ""), "tests", "libtk_probe_preload.so")

# Read-only helpers defined in the manager's interpreter.
HELPERS = r"""
namespace eval ::vrprobe {}
proc ::vrprobe::texts {w} {
    set out {}
    switch -- [winfo class $w] {
        Label - Button - Checkbutton { lappend out [$w cget -text] }
        Canvas {
            foreach id [$w find all] {
                if {[$w type $id] eq "text"} { lappend out [$w itemcget $id -text] }
            }
        }
    }
    return $out
}
proc ::vrprobe::find {w text} {
    if {[lsearch -exact [::vrprobe::texts $w] $text] >= 0} { return $w }
    foreach k [winfo children $w] {
        set r [::vrprobe::find $k $text]
        if {$r ne ""} { return $r }
    }
    return ""
}
proc ::vrprobe::suffix {w s} {
    if {[string match *$s $w]} { return $w }
    foreach k [winfo children $w] {
        set r [::vrprobe::suffix $k $s]
        if {$r ne ""} { return $r }
    }
    return ""
}
proc ::vrprobe::field {label} {
    set l [::vrprobe::find . $label]
    set row [dict get [grid info $l] -row]
    set f [grid slaves [winfo parent $l] -row $row -column 1]
    if {[winfo exists $f.entry]} { return $f.entry }
    return $f
}
proc ::vrprobe::box {w} {
    list [winfo rootx $w] [winfo rooty $w] [winfo width $w] [winfo height $w] [winfo viewable $w]
}
"""


class ManagerDesktop:
    """One private desktop with one installed manager; a unittest case
    creates it in setUp and hands it its addCleanup."""

    def __init__(self, testcase, tray=True, width=1280, height=1024):
        self.t = testcase
        self.tmp = tempfile.mkdtemp(prefix="mgrdesk")
        testcase.addCleanup(shutil.rmtree, self.tmp, True)
        self.dist = os.path.join(self.tmp, "dist")
        shutil.copytree(DIST_DIR, self.dist, symlinks=True)
        self.procs = []
        self.probe = None
        self.manager = None
        self.free_keys = None  # key codes without a key symbol
        self.mapped = {}  # character: the key code given to it
        self.width, self.height = width, height
        testcase.addCleanup(self.stop)
        xvfb, self.display = start_xvfb(width, height)
        self.procs.append(xvfb)
        self.appdata = os.path.join(self.tmp, "appdata")
        self.env = dict(os.environ, DISPLAY=self.display, APPDATA=self.appdata,
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "xdg"), XDG_RUNTIME_DIR=self.tmp,
                        HOME=self.tmp, KESTRAVA_PROBE_ADDRESS="127.0.0.1",
                        ASAN_OPTIONS="detect_leaks=0")
        self.procs.append(start_openbox(self.env, self.tmp))
        if tray:
            self.spawn(["trayer", "--edge", "top", "--align", "right"])
            # Its panel shows once it holds the tray selection.
            testcase.assertTrue(wait_for(lambda: self.run(
                ["xdotool", "search", "--onlyvisible", "--class", "trayer"]).strip(), timeout=90),
                "trayer did not start")

    # --- processes ---------------------------------------------------------
    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=kw.pop("env", self.env),
                             stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=CALL_TIMEOUT).stdout

    def stop(self):
        self.close_probe()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()

    def start_manager(self, wrap=()):
        """wrap: a command that runs the manager (setpriv, say); the shim is
        handed to the manager behind it, as the shim leaves no trace in the
        environment of the process it is loaded into."""
        # The probe's pipes: scripts go to the manager, answers come back.
        self.close_probe()
        script_r, script_w = os.pipe()
        answer_r, answer_w = os.pipe()
        probe = {"LD_PRELOAD": PROBE_SHIM, "VR_TK_PROBE_FDS": "%d,%d" % (script_r, answer_w)}
        # The sanitizer runtime need not come first: the shim goes before it.
        env = dict(self.env, ASAN_OPTIONS=self.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0")
        argv = [os.path.join(self.dist, "launcher")]
        if wrap:
            argv = list(wrap) + ["env"] + ["%s=%s" % kv for kv in probe.items()] + argv
        else:
            env.update(probe)
        self.manager = self.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                  pass_fds=(script_r, answer_w))
        os.close(script_r)
        os.close(answer_w)
        self.probe = (os.fdopen(script_w, "wb"), os.fdopen(answer_r, "rb"))
        self.main = wait_for(lambda: self.visible_window(TITLE), timeout=120)
        self.t.assertTrue(self.main, "the manager's window did not show")
        self.tk(HELPERS)
        # Tk learns that its window is shown a little after the server does.
        self.t.assertTrue(wait_for(lambda: self.tk("winfo viewable .") == "1", timeout=90),
                          "the manager does not see its window shown")
        return self.main

    def close_probe(self):
        if self.probe is not None:
            for f in self.probe:
                try:
                    f.close()
                except BrokenPipeError:
                    pass
            self.probe = None

    def output(self):
        if self.manager.poll() is None:
            self.manager.kill()
            self.manager.wait()
        return self.manager.stdout.read().decode(errors="replace")

    # --- what the manager's Tk says ---------------------------------------
    def tk(self, script, check=True):
        to, answers = self.probe
        try:
            to.write(base64.b64encode(script.encode()) + b"\n")
            to.flush()
        except BrokenPipeError:
            self.t.fail("the manager is gone: %s\n%s" % (script[:200], self.output()[-4000:]))
        ready, _, _ = select.select([answers], [], [], 60)
        self.t.assertTrue(ready, "the manager did not answer: " + script[:200])
        line = answers.readline().decode()
        if not line:
            self.t.fail("the manager is gone: %s\n%s" % (script[:200], self.output()[-4000:]))
        code, _, data = line.strip().partition(" ")
        result = base64.b64decode(data).decode()
        if check:
            self.t.assertEqual(code, "0", "%s: %s" % (script[:200], result))
        return result

    def box(self, widget):
        x, y, w, h, viewable = (int(v) for v in self.tk("::vrprobe::box " + widget).split())
        return x, y, w, h, viewable == 1

    def find(self, text):
        w = self.tk("::vrprobe::find . {%s}" % text)
        self.t.assertTrue(w, "no widget shows %r" % text)
        return w

    def path_ending(self, suffix):
        w = self.tk("::vrprobe::suffix . {%s}" % suffix)
        self.t.assertTrue(w, "no widget named *%s" % suffix)
        return w

    # --- windows -----------------------------------------------------------
    def tray_icon_geometry(self):
        """(x, y, w, h) of the manager's tray icon once it has settled: it
        docks at its picture's size, then the picture is fitted to the bar
        and the tray host moves the smaller icon, so a place read earlier
        can be bare panel by the time it is clicked."""
        icon = wait_for(lambda: self.run(["xdotool", "search", "--onlyvisible", "--class",
                                          "kestrava"]).split(), timeout=90)
        self.t.assertTrue(icon, "no tray icon")

        def geometry():
            g = dict(line.split("=") for line in
                     self.run(["xdotool", "getwindowgeometry", "--shell", icon[0]]).split())
            return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
        widget = self.tk("lindex [lsearch -all -inline [winfo children .] .tray_icon*] end")

        def fitted():
            x, y, w, h = geometry()
            image = self.tk(widget + " cget -image")
            return w == h and int(self.tk("image width " + image)) == w
        self.t.assertTrue(wait_for(fitted, timeout=90), geometry())
        return geometry()

    def visible_window(self, name):
        # xdotool's name patterns miss non-ASCII titles: names are compared here.
        for w in self.run(["xdotool", "search", "--onlyvisible", "--name", "."]).split():
            if self.run(["xdotool", "getwindowname", w]).rstrip("\n") == name:
                return w
        return ""

    def stacking(self):
        """Managed windows, bottom first, as the window manager stacks them."""
        text = self.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
        if "#" not in text:
            return []
        return [int(v, 16) for v in text.split("#", 1)[1].replace(",", " ").split()]

    def on_top(self, window):
        """window is the highest of the desktop's windows; only the tray
        host's panel, a dock kept above every window, may be higher."""
        order = self.stacking()
        if int(window) not in order:
            return False
        docks = {int(w) for w in self.run(["xdotool", "search", "--class", "trayer"]).split()}
        return all(w in docks for w in order[order.index(int(window)) + 1:])

    def focused(self):
        return self.run(["xdotool", "getwindowfocus", "-f"]).strip()

    def prop(self, window, name):
        return self.run(["xprop", "-id", str(window), name])

    # --- input, as a user gives it -----------------------------------------
    def xdo(self, *args):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                           capture_output=True, text=True, timeout=CALL_TIMEOUT)
        self.t.assertEqual(r.returncode, 0, r.stderr)

    def move(self, x, y):
        # xdotool's --sync waits for motion, so it would wait for ever when
        # the pointer is already there.
        here = dict(kv.split(":") for kv in self.run(["xdotool", "getmouselocation"]).split()
                    if ":" in kv)
        if (int(here.get("x", -1)), int(here.get("y", -1))) != (int(x), int(y)):
            self.xdo("mousemove", "--sync", x, y)

    def click_at(self, x, y, button=1):
        self.move(x, y)
        self.xdo("click", button)

    def click(self, widget, dx=None, dy=None):
        # A widget scrolled into view or just built is mapped a moment later.
        self.t.assertTrue(wait_for(lambda: self.box(widget)[4], timeout=90), widget + " is not shown")
        x, y, w, h, viewable = self.box(widget)
        self.click_at(x + (w // 2 if dx is None else dx), y + (h // 2 if dy is None else dy))

    def type(self, text):
        self.map_keys(text)
        self.xdo("type", "--delay", "12", text)

    def map_keys(self, text):
        """Gives every character of text that the keyboard lacks a key of its
        own. xdotool would otherwise bind each one to a spare key just for the
        moment of its press, and a client that reads the key after the
        binding has moved on gets another character."""
        if self.free_keys is None:
            self.free_keys = [line.split()[1] for line in self.run(["xmodmap", "-pke"]).splitlines()
                              if len(line.split()) == 3 and line.split()[1] != "8"]
        missing = sorted({c for c in text if ord(c) > 0x7e} - set(self.mapped))
        self.t.assertLessEqual(len(missing), len(self.free_keys), "no spare keys left")
        if not missing:
            return
        expressions = []
        for c in missing:
            self.mapped[c] = self.free_keys.pop(0)
            expressions += ["-e", "keycode %s = U%04X" % (self.mapped[c], ord(c))]
        r = subprocess.run(["xmodmap"] + expressions, env=self.env, capture_output=True, text=True)
        self.t.assertEqual(r.returncode, 0, r.stderr)

    def key(self, *keys):
        self.xdo("key", "--delay", "12", *keys)

    def click_field(self, entry, dx=None):
        """Clicks into the field and waits for the click to have given it
        the keyboard: xdotool's keys may otherwise reach the server first."""
        self.click(entry, dx=dx)
        self.t.assertTrue(wait_for(lambda: self.tk("focus") == entry, timeout=90),
                          "%s did not take the keyboard: %s" % (entry, self.tk("focus")))

    def wait_shown(self, title):
        box = wait_for(lambda: self.visible_window(title), timeout=90)
        self.t.assertTrue(box, "no %r window" % title)
        self.t.assertTrue(wait_for(lambda: self.focused() == box, timeout=90),
                          "%r has no focus" % title)
        return box

    def wait_gone(self, title):
        self.t.assertTrue(wait_for(lambda: not self.visible_window(title), timeout=90),
                          "%r is still shown" % title)

    def log_text(self):
        return self.tk(self.path_ending(".status_text") + " get 1.0 end")

    def scroll_into_view(self, widget):
        """Turns the mouse wheel over the window's body until widget lies
        wholly inside the window."""
        wx, wy, ww, wh, _ = self.box(".")

        def inside():
            x, y, w, h, _ = self.box(widget)
            return y >= wy + 40 and y + h <= wy + wh
        for _ in range(60):
            if inside():
                return
            x, y, w, h, _ = self.box(widget)
            self.move(wx + ww // 2, wy + wh // 2)
            self.xdo("click", 5 if y + h > wy + wh else 4)
        self.t.assertTrue(inside(), widget + " could not be scrolled into view")

    # --- pictures ----------------------------------------------------------
    def grab(self, x, y, w, h, name=None):
        """The screen rectangle as rows of (r, g, b); saved as PNG when named."""
        src = ["-f", "x11grab", "-draw_mouse", "0", "-video_size", "%dx%d" % (w, h), "-i",
               "%s+%d,%d" % (self.display, x, y), "-frames:v", "1"]
        raw = subprocess.run(["ffmpeg", "-loglevel", "error"] + src +
                             ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             env=self.env, capture_output=True, timeout=CALL_TIMEOUT).stdout
        self.t.assertEqual(len(raw), w * h * 3, "screen grab failed")
        if name:
            folder = os.path.join(os.environ.get("VR_BINARY_DIR", self.tmp), "screenshots")
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y"] + src +
                           [os.path.join(folder, name + ".png")], env=self.env, timeout=CALL_TIMEOUT)
        return [[tuple(raw[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)]
                for r in range(h)]


def children(pid):
    """The processes pid started that still run."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def hex_rgb(color):
    return tuple(int(color[i:i + 2], 16) for i in (1, 3, 5))


def near(a, b, tol=24):
    return all(abs(x - y) <= tol for x, y in zip(a, b))
