"""The X server goes away under a playing desktop session, through the
capture library and through the plain grab: the player gets an RTCP BYE on
the video track and the connection closes (instead of waiting for pictures
for ever), the log says once why, and once the display is back on the same
number a new session plays again."""
import random
import time
import unittest

import vrdesktop
import vrload
import vrrtsp
import vrtest

W, H = 320, 240


def start_xvfb_on(display, seconds):
    """Xvfb on display, tried again while the number is still held (the lock
    of a server that has just ended)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return vrdesktop.start_xvfb(W, H, display=display)
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def start_xvfb_high():
    """Xvfb on a number far above those that Xvfb picks for itself in the
    other tests from 0 up: one of them could otherwise take this display
    while it is away, and it could not come back on its number."""
    for _ in range(20):
        try:
            return vrdesktop.start_xvfb(W, H, display=":%d" % random.randint(400, 999))
        except RuntimeError:
            pass
    raise RuntimeError("no free display number from 400 to 999")


class DisplayLostTest(unittest.TestCase):
    def playing(self, port):
        p = vrrtsp.Player(port, "duzedirevo")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(), 200)
        self.assertEqual(p.play()[0], 200)
        return p

    def test_session_ends_and_the_next_one_plays(self):
        for library in (True, False):
            with self.subTest(library=library):
                xvfb, display = start_xvfb_high()
                self.addCleanup(vrload.stop, [xvfb])
                vrdesktop.use_display(self, display)
                program = vrtest.VIDRELAY if library else vrtest.program_without_capture_library(self)
                folder, port = vrtest.start_server(
                    self, program=program, log_level=1, metadata=0,
                    output="<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                           "<framerate>10</framerate></video>" % (W, H))
                why = lambda extra="": "%s\n%s" % (extra, folder.log_text()[-3000:])  # noqa: E731
                p = self.playing(port)
                p.collect(until=lambda q: len(q.channel_packets("video")) >= 3, seconds=30)
                self.assertGreaterEqual(len(p.channel_packets("video")), 3, why())
                xvfb.terminate()
                xvfb.wait(30)
                self.assertTrue(vrtest.wait_for(p.closed, 30), why("the connection stayed open"))
                self.assertTrue(any(ch == 1 and vrrtsp.has_bye(data) for ch, data in p.rtcp), why(repr(p.rtcp)))
                line = "rtsp_media_device_screen_send, X display %s went away (xcb error 1," % display
                lines = [l for l in folder.log_text().splitlines() if line in l]
                self.assertEqual(len(lines), 1, why())
                self.assertIn("[WARN]", lines[0])
                self.assertIn("the session ends", lines[0])
                self.assertNotIn("grab failed", folder.log_text())
                # The display comes back on the same number: a new session
                # connects to it and plays.
                xvfb, again = start_xvfb_on(display, 15)
                self.addCleanup(vrload.stop, [xvfb])
                self.assertEqual(again, display)
                p = self.playing(port)
                p.collect(until=lambda q: len(q.channel_packets("video")) >= 3, seconds=30)
                self.assertGreaterEqual(len(p.channel_packets("video")), 3, why("no pictures after the return"))
                self.assertEqual(p.teardown(), 200)


if __name__ == "__main__":
    unittest.main()
