"""A machine without a reachable X display (none named, or nobody listening
on the one named): the server starts and says once, on the console and in the
log, that desktop and window sources are unavailable; a desktop or window
DESCRIBE is refused with the same cause in the log; the device and window
lists print the same hint. With a display, none of it is said."""
import os
import unittest

import vrdesktop
import vrload
import vrrtsp
import vrtest

HINT = "no X display reachable: desktop and window sources are unavailable"
WINDOW_HEAD = "\r\nAvailable window name : \r\n\r\n"


def unused_display():
    """A display number nobody listens on."""
    for n in range(700, 1000):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise RuntimeError("no free display number")


class NoDisplayTest(unittest.TestCase):
    def lists(self):
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        out = {}
        for kind in ("window", "device"):
            code, text = folder.run("-l", kind, timeout=60)
            self.assertEqual(code, 255)
            out[kind] = text.decode("utf-8", "replace")
        return out

    def test_start_refusals_and_lists_say_why(self):
        for name, display in (("unset", None), ("unreachable", unused_display())):
            with self.subTest(display=name):
                vrdesktop.use_display(self, display)
                folder, port = vrtest.start_server(self, log_level=1, metadata=0)
                self.assertTrue(folder.wait_output(HINT + "\r\n"), folder.read_output())
                # Refused as before; the log says why.
                player = vrrtsp.Player(port, "duzedirevo")
                self.addCleanup(player.close)
                self.assertEqual(player.describe(), 404)
                player = vrrtsp.Player(port, "window=anything")
                self.addCleanup(player.close)
                self.assertNotEqual(player.describe(), 200)
                self.assertEqual(folder.read_output().decode().count(HINT), 1)
                log = folder.log_text()
                for line in ("rtsp_start1, " + HINT,
                             "CWScreenCapture::getDeviceNums, " + HINT,
                             "rtsp_media_device_screen_init, index=0, device nums=0",
                             "CWWindowCapture::initCapture, " + HINT):
                    self.assertIn(line, log)
                self.assertEqual(log.count("rtsp_start1, " + HINT), 1)
                self.assertIn("connection failed after 1 attempt(s): xcb error", log)

                out = self.lists()
                self.assertEqual(out["window"], WINDOW_HEAD + HINT + "\r\n")
                self.assertTrue(out["device"].endswith(HINT + "\r\n"), out["device"])

    def test_with_a_display_nothing_is_said(self):
        xvfb, display = vrdesktop.start_xvfb(160, 120)
        self.addCleanup(vrload.stop, [xvfb])
        vrdesktop.use_display(self, display)
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        player = vrrtsp.Player(port, "duzedirevo")
        self.addCleanup(player.close)
        # Answered only after the start-up is over, hint or not.
        self.assertEqual(player.describe(), 200)
        self.assertNotIn(HINT, folder.read_output().decode())
        self.assertNotIn(HINT, folder.log_text())
        for kind, text in self.lists().items():
            self.assertNotIn(HINT, text, kind)


if __name__ == "__main__":
    unittest.main()
