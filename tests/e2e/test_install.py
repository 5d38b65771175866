"""Installing the program folder again keeps what the user made of it: an
edited vidrelay.cfg and the server's certificate and key stay as they are,
while a folder without them gets the shipped configuration and a new pair."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["VR_SOURCE_DIR"]
BINARY_DIR = os.environ["VR_BINARY_DIR"]
SERVER = "kestrava-rtsp-server"


class InstallTest(unittest.TestCase):
    def install(self, prefix):
        r = subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", prefix], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))

    def test_reinstall_keeps_the_users_files(self):
        prefix = tempfile.mkdtemp(prefix="vrinstall")
        self.addCleanup(shutil.rmtree, prefix, True)
        server = os.path.join(prefix, SERVER)
        shipped = open(os.path.join(SOURCE_DIR, "rtsp", "vidrelay.cfg"), "rb").read()

        self.install(prefix)
        cfg = os.path.join(server, "vidrelay.cfg")
        self.assertEqual(open(cfg, "rb").read(), shipped)
        edited = shipped.replace(b"<rtsp_port>554</rtsp_port>", b"<rtsp_port>19580</rtsp_port>")
        self.assertNotEqual(edited, shipped)
        with open(cfg, "wb") as f:
            f.write(edited)
        pair = {name: open(os.path.join(server, name), "rb").read() for name in ("cert.pem", "key.pem")}

        self.install(prefix)
        self.assertEqual(open(cfg, "rb").read(), edited)
        for name, data in pair.items():
            self.assertEqual(open(os.path.join(server, name), "rb").read(), data, name)
        self.assertTrue(os.access(os.path.join(server, "Vidrelay"), os.X_OK))

        # Removed, the shipped one comes back.
        os.remove(cfg)
        self.install(prefix)
        self.assertEqual(open(cfg, "rb").read(), shipped)


if __name__ == "__main__":
    unittest.main()
