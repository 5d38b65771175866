"""An X server that stops answering (SIGSTOP on the test's Xvfb) holds no
one up: a DESCRIBE of the desktop is answered 503 within 3 s with one WARN
naming the display, a file session's GET_PARAMETER asked meanwhile is
answered as promptly, and once the server goes on (SIGCONT) the desktop is
described again."""
import os
import signal
import subprocess
import threading
import time
import unittest

import vrdesktop
import vrload
import vrrtsp
import vrtest

W, H = 160, 120
BOUND = 3.0  # seconds: the X wait is about 2 s


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start


class XStallTest(unittest.TestCase):
    def test_describe_refused_in_time_and_others_answered(self):
        xvfb, display = vrdesktop.start_xvfb(W, H)
        self.addCleanup(vrload.stop, [xvfb])
        vrdesktop.use_display(self, display)
        output = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                  "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        folder, port = vrtest.start_server(self, log_level=1, metadata=0, output=output)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=25", "-t", "60", "-g", "25",
                        os.path.join(folder.path, "clip.mp4")], check=True, timeout=120)

        file_player = vrrtsp.Player(port, "clip.mp4")
        self.addCleanup(file_player.close)
        self.assertEqual(file_player.describe(), 200)
        self.assertEqual(file_player.setup_all(("video",)), 200)
        self.assertEqual(file_player.play()[0], 200)
        first = vrrtsp.Player(port, "duzedirevo")
        self.addCleanup(first.close)
        self.assertEqual(first.describe(), 200)

        os.kill(xvfb.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, xvfb.pid, signal.SIGCONT)
        desktop = vrrtsp.Player(port, "duzedirevo", timeout=60)
        self.addCleanup(desktop.close)
        answer = {}
        describing = threading.Thread(target=lambda: answer.update(r=timed(desktop.describe)))
        describing.start()
        # The GET_PARAMETER comes while the DESCRIBE waits for the X server.
        time.sleep(0.3)
        (status, _, _), took = timed(lambda: file_player.request("GET_PARAMETER"))
        describing.join(60)
        self.assertFalse(describing.is_alive())
        self.assertEqual(status, 200)
        self.assertLess(took, BOUND)
        described, described_in = answer["r"]
        self.assertEqual(described, 503)
        self.assertLess(described_in, BOUND)
        warned = "X display %s did not answer within 2000 ms" % display
        self.assertTrue(vrtest.wait_for(lambda: warned in folder.log_text(), 30), vrtest.log_tail(folder))
        log = folder.log_text()
        self.assertEqual(len([line for line in log.splitlines() if warned in line and "[WARN]" in line]), 1, log)

        # While it stays stopped, a DESCRIBE is refused without waiting again.
        again = vrrtsp.Player(port, "duzedirevo", timeout=60)
        self.addCleanup(again.close)
        status, took = timed(again.describe)
        self.assertEqual(status, 503)
        self.assertLess(took, BOUND)

        os.kill(xvfb.pid, signal.SIGCONT)
        statuses = []

        def described():
            p = vrrtsp.Player(port, "duzedirevo", timeout=60)
            try:
                statuses.append(p.describe())
            finally:
                p.close()
            return statuses[-1] == 200
        self.assertTrue(vrtest.wait_for(described, 30, interval=0.5), statuses)
        self.assertEqual(file_player.request("GET_PARAMETER")[0], 200)


if __name__ == "__main__":
    unittest.main()
