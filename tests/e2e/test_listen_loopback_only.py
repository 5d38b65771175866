"""A machine with no address but loopback (an offline laptop, a container)
and no serverip: the server listens on loopback, says so, and plays there.
Runs in a network namespace of its own that has only a loop-back."""
import ctypes
import subprocess
import unittest

import test_listeners
import vrtest

CLONE_NEWNET = 0x40000000


def setUpModule():
    # Moves this test process into a fresh network namespace (root, as CI).
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise unittest.SkipTest("no network namespace: unshare(CLONE_NEWNET) failed (errno %d)"
                                % ctypes.get_errno())
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)


class LoopbackOnlyTest(unittest.TestCase):
    def test_serves_on_loopback_and_says_so(self):
        self.assertEqual(test_listeners.global_addresses(), [])
        http_port = vrtest.free_port()
        folder, port = vrtest.start_server(self, serverip="", ipv6_enable=1, rtsp_over_http=1, http_port=http_port)
        test_listeners.make_clip(folder)
        out = folder.read_output().decode()
        self.assertIn("No network address other than loopback: listening on loopback only\r\n", out)
        self.assertIn("rtsp://127.0.0.1:%d/" % port, out)
        self.assertIn("listening on loopback only", folder.log_text())
        found = test_listeners.listen_addresses(port)
        self.assertIn("127.0.0.1", found)
        self.assertLessEqual(found, {"127.0.0.1", "::1"})
        self.assertNotIn("Bind", out)  # nothing it tried failed
        for transport, p in (("tcp", port), ("http", http_port)):
            with self.subTest(transport=transport):
                r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                                    "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    "rtsp://127.0.0.1:%d/clip.mp4" % p],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual(r.stdout.decode().strip(), "h264", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
