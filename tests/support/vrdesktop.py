"""A private Xvfb display for the tests that stream the desktop: moving,
known content (ffmpeg's testsrc picture played full-screen by ffplay), or a
still one (a plain grey root window, nothing drawn after it, as an idle PC
shows). The display number comes from Xvfb itself (-displayfd)."""
import os
import select
import shlex
import subprocess
import time
import unittest

import vrtest


def start_xvfb(width, height, reset=False, display=None):
    """A private Xvfb on a display number it picks itself, or on display
    (":N", as when a display comes back): (process, ":N").
    reset: the server resets whenever its last client leaves, as a plain
    Xvfb started by hand does."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb"] + ([display] if display else []) + ["-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
         "-nolisten", "tcp"] + ([] if reset else ["-noreset"]),
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    text = b""
    deadline = time.monotonic() + 60
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([r], [], [], left)[0]:
            break
        chunk = os.read(r, 16)
        if not chunk:
            break
        text += chunk
    os.close(r)
    if not text.endswith(b"\n"):
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not report a display")
    return xvfb, ":" + text.decode().strip()


def start_openbox(env, folder, timeout=90):
    """openbox on env's display, returned once its start-up is over. openbox
    leaves X events that reach it during its start-up unread until a later
    event wakes it, so a window mapped then (a tray host, a test's own
    window) can stay unmanaged and unseen: the windows come after the
    command openbox runs once it is up."""
    ready = os.path.join(folder, "openbox-ready")
    if os.path.exists(ready):
        os.remove(ready)
    wm = subprocess.Popen(["openbox", "--sm-disable", "--startup", "touch " + shlex.quote(ready)], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    vrtest.wait_for(lambda: os.path.exists(ready) or wm.poll() is not None, timeout)
    if not os.path.exists(ready):
        code = wm.poll()
        if code is None:
            wm.kill()
            wm.wait()
        raise RuntimeError("openbox did not start " +
                           ("in %d s" % timeout if code is None else "(exit code %d)" % code))
    return wm


def use_display(testcase, display):
    """DISPLAY for the programs a test starts (None: unset), put back as it
    was when the test ends."""
    def put(value):
        if value is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = value
    testcase.addCleanup(put, os.environ.get("DISPLAY"))
    put(display)


class Desktop:
    STILL_GREY = 0x80

    def __init__(self, width=320, height=240, still=False):
        self.width, self.height = width, height
        self.still = still
        self.xvfb = None
        self.player = None
        self.display = None

    def start(self):
        self.xvfb, self.display = start_xvfb(self.width, self.height)
        env = dict(os.environ, DISPLAY=self.display, SDL_AUDIODRIVER="dummy")
        if self.still:
            grey = "#%02x%02x%02x" % ((self.STILL_GREY,) * 3)
            subprocess.run(["xsetroot", "-solid", grey, "-cursor_name", "left_ptr"], env=env, check=True,
                           timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return self
        # Moving content, so the damage-driven capture delivers every frame.
        self.player = subprocess.Popen(
            ["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
             "-x", str(self.width), "-y", str(self.height), "-f", "lavfi",
             "testsrc=size=%dx%d:rate=25" % (self.width, self.height)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A machine loaded a hundred deep took more than 30 s to show it.
        ok = vrtest.wait_for(lambda: self.player.poll() is not None or b"ffplay" in subprocess.run(
            ["xwininfo", "-root", "-tree"], env=env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=60).stdout, timeout=120)
        if not ok or self.player.poll() is not None:
            code = self.player.poll()
            self.stop()
            raise RuntimeError("the test picture did not appear (ffplay %s)" %
                               ("still running" if code is None else "ended with %d" % code))
        return self

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def stop(self):
        for p in (self.player, self.xvfb):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class DesktopTestCase(unittest.TestCase):
    """Tests that share one private desktop of WIDTH x HEIGHT, set as the
    DISPLAY of the programs they start."""
    WIDTH, HEIGHT = 320, 240

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.WIDTH, cls.HEIGHT).start()
        os.environ["DISPLAY"] = cls.desktop.display

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()
