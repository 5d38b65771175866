"""Key frames asked for by one client do not swell the others' stream: while
a raw-socket client loops PAUSE and PLAY on the moving desktop, a recorder
of the same stream keeps its bit rate within 1.4 times what it was alone,
and still gets about one key frame a second."""
import threading
import time
import unittest

import vrdesktop
import vrrtsp
import vrtest

W, H = 320, 240
PATH = "duzedirevo"
WINDOW = 6.0  # seconds measured, quiet and under the loop


def key_frames(packets):
    return sum(1 for unit in vrrtsp.access_units(packets) if 5 in vrrtsp.h264_nal_types(unit))


class KeyFrameRateTest(vrdesktop.DesktopTestCase):
    WIDTH, HEIGHT = W, H

    def test_pause_play_loop_keeps_a_recorders_bit_rate(self):
        output = ("<url>%s</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                  "<framerate>25</framerate><bitrate>256</bitrate></video>" % (PATH, W, H))
        folder, port = vrtest.start_server(self, log_level=1, metadata=0, output=output)
        recorder = vrrtsp.Player(port, PATH)
        self.addCleanup(recorder.close)
        self.assertEqual(recorder.describe(), 200)
        self.assertEqual(recorder.setup_all(("video",)), 200)
        self.assertEqual(recorder.play()[0], 200)
        stop = threading.Event()
        reader = threading.Thread(target=recorder.collect, kwargs=dict(until=lambda _: stop.is_set()))
        reader.start()
        self.addCleanup(reader.join)
        self.addCleanup(stop.set)

        # The stream settles (first key frame, the encoder's rate control).
        time.sleep(2)
        quiet_from = time.monotonic()
        time.sleep(WINDOW)
        quiet_to = time.monotonic()

        looper = vrrtsp.Player(port, PATH)
        self.addCleanup(looper.close)
        self.assertEqual(looper.describe(), 200)
        self.assertEqual(looper.setup_all(("video",)), 200)
        self.assertEqual(looper.play()[0], 200)
        loop_from = time.monotonic()
        cycles = 0
        while time.monotonic() < loop_from + 1 + WINDOW:
            self.assertEqual(looper.request("PAUSE")[0], 200)
            time.sleep(0.025)
            self.assertEqual(looper.play()[0], 200)
            time.sleep(0.025)
            cycles += 1
        loop_to = time.monotonic()
        stop.set()
        reader.join()
        looper.teardown()

        packets = recorder.channel_packets("video")

        def window(start, end):
            ps = [p for p in packets if start <= p.arrival < end]
            return sum(len(p.payload) for p in ps) * 8 / (end - start), key_frames(ps), len(ps)

        # The loop's first second is left out: the rate control answers it.
        quiet_rate, quiet_keys, quiet_count = window(quiet_from, quiet_to)
        loop_rate, loop_keys, loop_count = window(loop_from + 1, loop_to)
        figures = ("quiet %.0f bit/s, %d key frames; under %d PAUSE/PLAY cycles %.0f bit/s, %d key frames"
                   % (quiet_rate, quiet_keys, cycles, loop_rate, loop_keys))
        self.assertGreater(quiet_count, 0, figures)
        self.assertGreater(loop_count, 0, figures)
        # A loop of about 20 a second, or the test shows nothing.
        self.assertGreater(cycles, 3 * WINDOW, figures)
        self.assertLessEqual(loop_rate, 1.4 * quiet_rate, figures)
        # About one key frame a second, not one per PLAY.
        self.assertLessEqual(loop_keys, WINDOW * 1.5 + 2, figures)


if __name__ == "__main__":
    unittest.main()
