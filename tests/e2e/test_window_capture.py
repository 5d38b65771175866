"""Application windows by title: a painter paints solid colours under known
titles on a private Xvfb with openbox; players get the right colour through
the capture library and through the plain grab, the top-most match wins,
windows a user could not mean are neither chosen nor listed, a resize keeps
the first output size, and a closed window ends in silence with a prompt
TEARDOWN."""
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import vrdesktop
import vrplay
import vrtest

HERE = os.path.dirname(os.path.abspath(__file__))
PAINTER = os.path.join(HERE, "..", "support", "paint_windows.tcl")

RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)
CYAN, MAGENTA, YELLOW = (0, 255, 255), (255, 0, 255), (255, 255, 0)


class Display:
    def __init__(self):
        self.xvfb, self.name = vrdesktop.start_xvfb(800, 600)
        self.env = dict(os.environ, DISPLAY=self.name)
        self.folder = tempfile.mkdtemp(prefix="wcdisplay")
        self.wm = vrdesktop.start_openbox(self.env, self.folder)
        self.painter = subprocess.Popen(["wish", PAINTER], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def say(self, line):
        self.painter.stdin.write((line + "\n").encode())
        self.painter.stdin.flush()
        ready, _, _ = select.select([self.painter.stdout], [], [], 20)
        if not ready:
            raise RuntimeError("the painter did not answer " + line)
        answer = self.painter.stdout.readline().decode().strip()
        if answer.startswith("error"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer

    def open(self, name, colour, title, w=200, h=150, x=20, y=20, kind="normal"):
        self.say("open %s %s %d %d %d %d %s %s" % (name, colour, w, h, x, y, kind, title or "-"))

    def stop(self):
        for p in (self.painter, self.wm, self.xvfb):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.folder, True)


def titles(out):
    text = out.decode()
    head = "\r\nAvailable window name : \r\n\r\n"
    assert text.startswith(head), text
    return text[len(head):].split("\r\n")[:-1]


class WindowCaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        os.environ["DISPLAY"] = cls.display.name
        d = cls.display
        d.open("red", "#ff0000", "Alpha Red Window", x=10, y=10)
        d.open("green", "#00ff00", "Beta Green", x=250, y=10)
        d.open("tool", "#0000ff", "Tool Blue", x=500, y=10, kind="utility")
        d.open("mini", "#ffff00", "Mini Yellow", x=10, y=250)
        d.say("iconify mini")
        d.open("away", "#ffffff", "Away White", x=250, y=250)
        subprocess.run(["xdotool", "set_desktop_for_window", d.say("id away"), "1"], env=d.env, check=True)
        d.open("blank", "#808080", "", x=500, y=250)
        # Two that share a prefix; the later one is stacked on top.
        d.open("one", "#00ffff", "Gamma One", x=10, y=400)
        d.open("two", "#ff00ff", "gamma two", x=60, y=420)
        cls.expected = ["gamma two", "Gamma One", "Beta Green", "Alpha Red Window"]
        ok = vrtest.wait_for(lambda: cls.list_titles() == cls.expected, timeout=30)
        if not ok:
            raise RuntimeError("windows not listed as expected: %r" % cls.list_titles())

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    @classmethod
    def list_titles(cls):
        folder = vrtest.ServerFolder()
        try:
            code, out = folder.run("-l", "window")
        finally:
            folder.cleanup()
        return titles(out) if code == 255 else None

    def start(self, plain=False, **extra):
        """The server; plain: a copy of the program without the capture
        library beside it, so the plain grab is used."""
        settings = dict(log_level=1, metadata=0)
        settings.update(extra)
        program = vrtest.VIDRELAY
        if plain:
            # The capture library is looked for beside the program.
            folder = tempfile.mkdtemp(prefix="vrplain")
            self.addCleanup(shutil.rmtree, folder, True)
            program = os.path.join(folder, "Vidrelay")
            shutil.copy(vrtest.VIDRELAY, program)
        self.folder, self.port = vrtest.start_server(self, program=program, **settings)

    def url(self, path):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, path)

    def test_list_prints_exactly_the_capturable_titles(self):
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        code, out = folder.run("-l", "window")
        self.assertEqual(code, 255)
        self.assertEqual(titles(out), self.expected)

    def test_colours_through_the_library_and_the_plain_grab(self):
        cases = [
            ("window=alpha", RED, (200, 150)),
            # The top-most of the two "gamma" windows.
            ("window=gamma", MAGENTA, (200, 150)),
            ("window=Gamma%20O", CYAN, (200, 150)),
        ]
        for plain in (False, True):
            self.start(plain=plain)
            for path, colour, size in cases:
                with self.subTest(plain=plain, path=path):
                    pic = vrplay.grab(self.url(path), skip=1)
                    self.assertIsNotNone(pic, self.folder.log_text())
                    self.assertEqual(pic[:2], size)
                    # A corner no other window covers: the grab is of what the
                    # screen shows there.
                    got = vrplay.pixel(pic, 10, 10)
                    self.assertTrue(vrplay.near(got, colour), (got, colour))
            self.folder.stop()
        self.assertNotIn("grab failed", self.folder.log_text())

    def test_windows_nobody_could_mean_are_never_chosen(self):
        self.start()
        for title in ("Tool", "Mini", "Away", "Nothing%20Like%20It"):
            with self.subTest(title=title):
                r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                    self.url("window=" + title)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertNotEqual(r.returncode, 0)
        log = self.folder.log_text()
        self.assertIn("CWWindowCapture::initCapture, not found window, Tool", log)
        self.assertIn("rtsp_media_device_window_init, init window capture failed", log)

    def test_resize_keeps_the_first_output_size_and_a_closed_window_is_quiet(self):
        d = self.display
        for plain in (False, True):
            with self.subTest(plain=plain):
                d.open("grow", "#0000ff", "Resized Blue", w=160, h=120, x=300, y=300)
                self.start(plain=plain)
                # A player that holds the capture from before the resize on.
                session = vrplay.Session(self.port, "window=resized")
                self.addCleanup(session.close)
                self.assertEqual(session.play()[0], 200)
                self.assertGreater(session.pump(1.0), 0)
                sizes = []
                prober = threading.Thread(target=lambda: sizes.append(subprocess.run(
                    ["ffmpeg", "-v", "info", "-nostats", "-rtsp_transport", "tcp", "-i", self.url("window=resized"),
                     "-t", "3", "-vf", "showinfo", "-f", "null", "-"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=90).stderr.decode()))
                prober.start()
                session.pump(1.0)
                d.say("resize grow 300 220")
                while prober.is_alive():
                    self.assertEqual(session.request("GET_PARAMETER")[0], 200)
                    session.pump(1.0)
                frames = re.findall(r"\bs:(\d+x\d+)", sizes[0])
                # A still window comes at least once a second on either path.
                self.assertGreaterEqual(len(frames), 2)
                self.assertEqual(set(frames), {"160x120"})
                # The window goes: no pictures, no flood of messages, and the
                # session still ends at once.
                d.say("destroy grow")
                session.pump(0.5)
                before = session.packets
                lines = len(self.folder.log_text().splitlines())
                session.pump(2.0)
                self.assertLessEqual(session.packets - before, 1)
                self.assertLess(len(self.folder.log_text().splitlines()) - lines, 5)
                status, took = session.teardown()
                self.assertEqual(status, 200)
                self.assertLess(took, 2.0)
                self.folder.stop()


if __name__ == "__main__":
    unittest.main()
