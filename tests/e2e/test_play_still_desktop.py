"""A still desktop (a grey screen where nothing moves, as an idle PC) plays at
once, through the capture library and through the plain grab: ffprobe finds
the stream quickly, a player joining a running stream 5 s late shows its first
picture quickly and meets a key frame within about a second of stream, over
TCP and UDP, and the pointer moved by XTest shows in consecutive pictures."""
import os
import subprocess
import threading
import time
import unittest

import vrdesktop
import vrtest

W, H = 320, 240
FPS = 25
# Wall-clock bounds, counted from the player's start and so including its own
# set-up and stream analysis: on an idle machine ffprobe takes 1.3 to 2 s and a
# late joiner's first picture comes after 1.5 to 2 s, several times that on a
# loaded test machine (11 to 16 s seen at a load average of 70). A still
# screen with one picture a second (a key frame every 25 s) needs about 30 s,
# which these bounds still tell apart.
PROBE_SECONDS = 20.0
JOIN_SECONDS = 20.0
# In stream time, which the machine's load hardly stretches: a player joining a
# running stream meets a key frame within about a second (once every 25
# pictures at 25 a second).
KEY_WAIT_SECONDS = 2.0


def output_cfg():
    return ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
            "<framerate>%d</framerate><bitrate>512</bitrate></video>" % (W, H, FPS))


class RawPlayer:
    """ffmpeg decoding the stream to grey raw pictures read here as they come."""

    def __init__(self, url, transport):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-rtsp_transport", transport, "-i", url, "-an",
             "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "%dx%d" % (W, H), "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lock = threading.Lock()
        self.pictures = []  # (arrival time, bytes)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        size = W * H
        while True:
            data = b""
            while len(data) < size:
                chunk = self.proc.stdout.read(size - len(data))
                if not chunk:
                    return
                data += chunk
            with self.lock:
                self.pictures.append((time.monotonic(), data))

    def count(self):
        with self.lock:
            return len(self.pictures)

    def first_picture_after(self):
        """Seconds from the start to the first decoded picture, or None."""
        with self.lock:
            return self.pictures[0][0] - self.started if self.pictures else None

    def since(self, t):
        with self.lock:
            return [p for when, p in self.pictures if when >= t]

    def stop(self):
        """Ends the player (once); its error output."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if not self.proc.stderr.closed:
            self.reader.join(10)
            self.proc.stdout.close()
            self.err = self.proc.stderr.read().decode()
            self.proc.stderr.close()
        return self.err


def cursor_left(picture):
    """Leftmost column of what differs clearly from the grey background, or
    None when nothing does (the cursor is the only thing on the screen)."""
    grey = vrdesktop.Desktop.STILL_GREY
    cols = set()
    for y in range(H):
        row = picture[y * W:(y + 1) * W]
        for x, v in enumerate(row):
            if abs(v - grey) > 60:
                cols.add(x)
    return min(cols) if len(cols) >= 3 else None


class StillDesktop:
    """The tests, run once per picture path by the classes below."""
    LIBRARY = True

    @classmethod
    def setUpClass(cls):
        cls.desktop = vrdesktop.Desktop(W, H, still=True).start()
        os.environ["DISPLAY"] = cls.desktop.display

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()

    def setUp(self):
        program = vrtest.VIDRELAY if self.LIBRARY else vrtest.program_without_capture_library(self)
        self.folder, self.port = vrtest.start_server(
            self, program=program, log_level=2, metadata=0, udp_base_port=vrtest.free_udp_range(owner=self),
            output=output_cfg())
        self.url = "rtsp://127.0.0.1:%d/duzedirevo" % self.port

    def player(self, transport):
        p = RawPlayer(self.url, transport)
        self.addCleanup(p.stop)
        return p

    def wait_picture(self, player):
        if not vrtest.wait_for(player.count, 30):
            self.fail("no picture: " + player.stop())

    def key_frame_wait(self, transport):
        """Stream seconds from a new player's first picture to its first key
        frame, from ffprobe's first 40 packets; None when none was a key."""
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                            "-read_intervals", "%+#40", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0",
                            self.url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        packets = [line.split(",") for line in r.stdout.decode().split()]
        times = [(float(p[0]), "K" in p[1]) for p in packets if p[0] != "N/A"]
        keys = [t for t, key in times if key]
        return round(keys[0] - times[0][0], 2) if keys else None

    def assert_capture_path(self):
        with open("/proc/%d/maps" % self.folder.proc.pid) as f:
            mapped = "libframewick.so" in f.read()
        self.assertEqual(mapped, self.LIBRARY)

    def test_ffprobe_reports_the_stream_at_once(self):
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                t0 = time.monotonic()
                r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                                    "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", self.url],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                took = time.monotonic() - t0
                self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, "h264,%d,%d" % (W, H)),
                                 r.stderr.decode())
                print("ffprobe over %s: %.2f s" % (transport, took))
                self.assertLess(took, PROBE_SECONDS)
        self.assert_capture_path()

    def test_late_joiner_sees_a_picture_at_once(self):
        first = self.player("tcp")
        self.wait_picture(first)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                # Joins a stream whose shared encoder has run for 5 s at least.
                wait = first.started + 5 - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                late = self.player(transport)
                self.wait_picture(late)
                took = late.first_picture_after()
                late.stop()
                key_wait = self.key_frame_wait(transport)
                print("late joiner over %s: first picture after %.2f s, key frame after %s s of stream"
                      % (transport, took, key_wait))
                self.assertLess(took, JOIN_SECONDS)
                self.assertIsNotNone(key_wait)
                self.assertLessEqual(key_wait, KEY_WAIT_SECONDS)
        # The first player kept getting pictures at the stream's rate all along.
        self.assertGreater(first.count(), 5 * FPS // 2)
        self.assertIsNone(first.proc.poll())
        self.assert_capture_path()

    def test_pointer_moves_in_consecutive_pictures(self):
        p = self.player("tcp")
        self.wait_picture(p)
        env = self.desktop.env()
        steps = [40 + 24 * k for k in range(10)]
        subprocess.run(["xdotool", "mousemove", str(steps[0]), str(H // 2)], env=env, check=True, timeout=30)
        self.assertTrue(vrtest.wait_for(lambda: any(cursor_left(q) is not None for q in p.since(0)[-3:]), 30))
        t0 = time.monotonic()
        for x in steps[1:]:
            time.sleep(0.15)
            subprocess.run(["xdotool", "mousemove", str(x), str(H // 2)], env=env, check=True, timeout=30)
        end = time.monotonic() + 0.5
        self.assertTrue(vrtest.wait_for(lambda: time.monotonic() > end and p.since(end), 30))
        seen = [cursor_left(q) for q in p.since(t0)]
        shown = [x for x in seen if x is not None]
        # The cursor is in every picture, and nearly every place it passed
        # shows: pictures follow the pointer at the stream's rate.
        self.assertGreaterEqual(len(shown), len(seen) - 1, seen)
        places = {min(steps, key=lambda s: abs(s - x)) for x in shown if min(abs(s - x) for s in steps) <= 6}
        self.assertGreaterEqual(len(places), len(steps) - 2, seen)
        self.assert_capture_path()


class StillDesktopLibrary(StillDesktop, unittest.TestCase):
    LIBRARY = True


class StillDesktopPlainGrab(StillDesktop, unittest.TestCase):
    LIBRARY = False


if __name__ == "__main__":
    unittest.main()
