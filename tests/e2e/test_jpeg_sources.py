"""JPEG pictures RTP cannot carry as they are play all the same: Motion JPEG
files of 4:4:4 pictures with optimised Huffman tables (as libjpeg writes
them for ImageMagick), of ffmpeg's 4:4:4 and 4:2:0 pictures with its own
optimal tables, and an MJPEG-over-HTTP camera sending ffmpeg's pictures, are
re-encoded on the way and decoded by ffmpeg -xerror, every picture."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import vrtest
import vrupstream

SUPPORT = os.path.dirname(vrupstream.__file__)
PICTURES = 50
SIZE = "320x240"


def run(*args, **kw):
    subprocess.run(list(args), check=True, timeout=120, stdin=subprocess.DEVNULL, **kw)


def sampling(jpeg):
    """The sampling byte of each component in the frame header."""
    i = jpeg.index(b"\xff\xc0") if b"\xff\xc0" in jpeg else jpeg.index(b"\xff\xc2")
    n = jpeg[i + 9]
    return [jpeg[i + 11 + 3 * k] for k in range(n)]


def make_pictures(folder, how):
    """PICTURES JPEG files of a moving test picture, made as asked."""
    os.makedirs(folder)
    source = ["-f", "lavfi", "-i", "testsrc=size=%s:rate=25" % SIZE, "-frames:v", str(PICTURES)]
    if how == "libjpeg":
        run("ffmpeg", "-v", "error", "-nostdin", *source, os.path.join(folder, "%03d.ppm"))
        for ppm in sorted(glob.glob(os.path.join(folder, "*.ppm"))):
            with open(ppm[:-4] + ".jpg", "wb") as out:
                run("cjpeg", "-sample", "1x1", "-optimize", "-quality", "92", ppm, stdout=out)
            os.unlink(ppm)
    else:
        run("ffmpeg", "-v", "error", "-nostdin", *source, "-c:v", "mjpeg", "-pix_fmt", how, "-q:v", "4",
            os.path.join(folder, "%03d.jpg"))
    return sorted(glob.glob(os.path.join(folder, "*.jpg")))


def framecrc(url, seconds=None, pictures=None, timeout=120):
    """ffmpeg -xerror playing url over TCP for seconds, or until it has
    decoded the given number of pictures: (exit code, decoded pictures,
    output)."""
    limit = ["-t", str(seconds)] if seconds else ["-frames:v", str(pictures)]
    try:
        r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-rtsp_transport", "tcp", "-i", url, *limit,
                            "-map", "0:v", "-f", "framecrc", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return -1, 0, "timeout"
    lines = [l for l in r.stdout.decode("utf-8", "replace").splitlines() if l and not l.startswith("#")]
    return r.returncode, len(lines), r.stderr.decode("utf-8", "replace")


class JpegSourcesTest(unittest.TestCase):
    def test_files_of_pictures_rtp_cannot_carry(self):
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        cases = {"libjpeg444opt.avi": "libjpeg", "ffmpeg444.avi": "yuvj444p", "ffmpeg420opt.avi": "yuvj420p"}
        for name, how in cases.items():
            with self.subTest(name=name):
                pictures = make_pictures(os.path.join(folder.path, name + ".d"), how)
                with open(pictures[0], "rb") as f:
                    first = f.read()
                # What the source really is: 4:4:4 (every component sampled
                # alike), or 4:2:0 with tables that are not the standard ones.
                if how != "yuvj420p":
                    self.assertEqual(len(set(sampling(first))), 1, sampling(first))
                run("ffmpeg", "-v", "error", "-nostdin", "-framerate", "25", "-i",
                    os.path.join(folder.path, name + ".d", "%03d.jpg"), "-c:v", "copy",
                    os.path.join(folder.path, name))
                # Every picture of the file: ffmpeg stops at the last one.
                code, decoded, text = framecrc("rtsp://127.0.0.1:%d/%s" % (port, name), pictures=PICTURES)
                self.assertEqual(code, 0, text + folder.log_text()[-3000:])
                self.assertEqual(decoded, PICTURES, text + folder.log_text()[-3000:])
        self.assertIn("such pictures are re-encoded to baseline 4:2:0 with the standard tables", folder.log_text())

    def test_camera_with_optimised_tables(self):
        pictures = make_pictures(os.path.join(self._tmp(), "frames"), "yuvj420p")
        port = vrtest.free_port()
        log = open(os.path.join(self._tmp(), "camera.log"), "wb")
        self.addCleanup(log.close)
        cam = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "mjpeg_server.py"), "--dir",
                                os.path.dirname(pictures[0]), "--port", str(port)], stdout=log,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (cam.kill(), cam.wait()))
        self.assertTrue(vrtest.wait_for(lambda: vrtest.tcp_open(port), 30))
        folder, rtsp = vrupstream.relay(self, vrupstream.proxy_xml("cam", "http://127.0.0.1:%d/cam.mjpg" % port))
        url = "rtsp://127.0.0.1:%d/cam" % rtsp
        self.assertTrue(vrtest.wait_for(lambda: vrupstream.probe(url), 90, interval=1), folder.log_text()[-3000:])
        # Five seconds of a 25 pictures a second camera: every picture that
        # arrives decodes, and they keep coming.
        code, decoded, text = framecrc(url, seconds=5)
        self.assertEqual(code, 0, text + folder.log_text()[-3000:])
        self.assertGreaterEqual(decoded, 50, text + folder.log_text()[-3000:])
        self.assertIn("RFC 2435 requires standard Huffman tables for jpeg: such pictures are re-encoded",
                      folder.log_text())

    def _tmp(self):
        if not hasattr(self, "_dir"):
            self._dir = tempfile.mkdtemp(prefix="vrjpeg")
            self.addCleanup(shutil.rmtree, self._dir, True)
        return self._dir


if __name__ == "__main__":
    unittest.main()
