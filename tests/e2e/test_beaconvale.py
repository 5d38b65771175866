"""The ONVIF device server stand-in from the installed program folder: it reads
onvif.cfg from its working folder, refuses a missing or broken file with a
clear message, and runs until it is terminated."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from vrtest import DIST_DIR, wait_for

BEACONVALE = os.path.join(DIST_DIR, "Beaconvale")

CONFIG = """<?xml version='1.0' encoding='utf-8'?>\r
<config>\r
    <server_ip>127.0.0.1</server_ip>\r
    <http_port>18000</http_port>\r
    <need_auth>1</need_auth>\r
    <user>\r
        <username>operator</username>\r
        <password>s3cret&amp;x</password>\r
    </user>\r
    <profile>\r
        <video_encoder>\r
            <width>1920</width>\r
            <height>1080</height>\r
            <framerate>25</framerate>\r
            <bitrate_limit>2048</bitrate_limit>\r
            <encoding>H264</encoding>\r
        </video_encoder>\r
        <stream_uri>rtsp://127.0.0.1:8554/duzedirevo</stream_uri>\r
    </profile>\r
</config>\r
"""


class BeaconvaleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="beaconvale")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_once(self):
        return subprocess.run([BEACONVALE], cwd=self.dir, capture_output=True, text=True, timeout=30)

    def log(self):
        path = os.path.join(self.dir, "beaconvale.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_refuses_a_missing_or_broken_file(self):
        cases = [
            ("missing", None, "file not found"),
            ("empty", "", "cannot read onvif.cfg"),
            ("not xml", "this is not xml <", "cannot read onvif.cfg"),
            ("wrong root", "<?xml version='1.0'?><settings/>", "no <config> root element"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                cfg = os.path.join(self.dir, "onvif.cfg")
                if os.path.exists(cfg):
                    os.unlink(cfg)
                if text is not None:
                    with open(cfg, "w") as f:
                        f.write(text)
                r = self.run_once()
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)

    def test_serves_until_terminated(self):
        with open(os.path.join(self.dir, "onvif.cfg"), "w", newline="") as f:
            f.write(CONFIG)
        proc = subprocess.Popen([BEACONVALE], cwd=self.dir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: "profile 1" in self.log()))
            log = self.log()
            self.assertIn("device service: http://127.0.0.1:18000/onvif/device_service", log)
            self.assertIn("user: operator", log)
            self.assertIn("stream rtsp://127.0.0.1:8554/duzedirevo", log)
            # The password stays in the file.
            self.assertNotIn("s3cret", log)
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=30), 0)
            self.assertIn("stopping on signal", self.log())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
