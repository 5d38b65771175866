"""The desktop opens every time: DESCRIBEs of the desktop one after another on
a fresh display that no other program uses (so the X server resets whenever
its last client leaves) while every core of the machine is kept busy."""
import unittest

import vrdesktop
import vrload
import vrrtsp
import vrtest

W, H = 320, 240
REQUESTS = 200


class DesktopDescribeUnderLoadTest(unittest.TestCase):
    def setUp(self):
        xvfb, display = vrdesktop.start_xvfb(W, H, reset=True)
        self.addCleanup(vrload.stop, [xvfb])
        vrdesktop.use_display(self, display)

    def test_every_describe_is_answered_200(self):
        output = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                  "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        self.addCleanup(vrload.stop, vrload.load_every_core())
        folder, port = vrtest.start_server(self, log_level=1, metadata=0, output=output)
        failed = []
        for i in range(REQUESTS):
            player = vrrtsp.Player(port, "duzedirevo", timeout=60)
            try:
                status = player.describe()
            finally:
                player.close()
            if status != 200:
                failed.append((i, status))
        log = folder.log_text()
        self.assertEqual(failed, [], "\n".join(line for line in log.splitlines() if "[ERROR]" in line or "[WARN]" in line))


if __name__ == "__main__":
    unittest.main()
