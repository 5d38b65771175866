"""JPEG pictures RTP cannot carry as they are play all the same: Motion JPEG
files of 4:4:4 pictures with optimised Huffman tables (as libjpeg writes
them for ImageMagick), of ffmpeg's 4:4:4 and 4:2:0 pictures with its own
optimal tables, and an MJPEG-over-HTTP camera sending ffmpeg's pictures, are
re-encoded on the way and decoded by ffmpeg -xerror, every picture.
Pictures with restart markers (cjpeg -restart 1 and 1B, as many IP cameras
make them), from a file and from an MJPEG camera, and pictures whose size is
no multiple of 8 (642x362, sent as they are and re-encoded) decode without
an error line, each one the source picture."""
import glob
import math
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


def make_pictures(folder, how, size=SIZE, count=PICTURES):
    """count JPEG files of a moving test picture, made as asked: "libjpeg"
    (cjpeg 4:4:4, optimised tables), a list of cjpeg options, or ffmpeg's
    encoder with that pixel format."""
    os.makedirs(folder)
    source = ["-f", "lavfi", "-i", "testsrc=size=%s:rate=25" % size, "-frames:v", str(count)]
    if how == "libjpeg" or isinstance(how, list):
        options = ["-sample", "1x1", "-optimize", "-quality", "92"] if how == "libjpeg" else how
        run("ffmpeg", "-v", "error", "-nostdin", *source, os.path.join(folder, "%03d.ppm"))
        for ppm in sorted(glob.glob(os.path.join(folder, "*.ppm"))):
            with open(ppm[:-4] + ".jpg", "wb") as out:
                run("cjpeg", *options, ppm, stdout=out)
            os.unlink(ppm)
    else:
        run("ffmpeg", "-v", "error", "-nostdin", *source, "-c:v", "mjpeg", "-pix_fmt", how, "-q:v", "4",
            os.path.join(folder, "%03d.jpg"))
    return sorted(glob.glob(os.path.join(folder, "*.jpg")))


def restart_interval(jpeg):
    """The DRI segment's interval, 0 without one."""
    i = jpeg.find(b"\xff\xdd")
    return 0 if i < 0 else int.from_bytes(jpeg[i + 4:i + 6], "big")


def make_avi(folder, name, pictures):
    """The pictures copied into an AVI at 10 a second, as the server's file."""
    path = os.path.join(folder, name)
    run("ffmpeg", "-v", "error", "-nostdin", "-framerate", "10", "-i",
        os.path.join(os.path.dirname(pictures[0]), "%03d.jpg"), "-c:v", "copy", path)
    return path


def luma(args, width, height, timeout=120):
    """ffmpeg -xerror decoding args (input options and input) into the luma
    of the top-left width x height: (exit code, list of pictures, error
    text)."""
    try:
        r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", *args, "-vf",
                            "crop=%d:%d:0:0,format=gray" % (width, height), "-f", "rawvideo", "-"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return -1, [], "timeout"
    n = width * height
    return r.returncode, [r.stdout[i:i + n] for i in range(0, len(r.stdout) - n + 1, n)], \
        r.stderr.decode("utf-8", "replace")


def psnr(a, b):
    """PSNR in dB of two luma pictures of the same size."""
    mse = sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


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
        folder, url = self._camera(pictures)
        # Five seconds of a 25 pictures a second camera: every picture that
        # arrives decodes, and they keep coming.
        code, decoded, text = framecrc(url, seconds=5)
        self.assertEqual(code, 0, text + folder.log_text()[-3000:])
        self.assertGreaterEqual(decoded, 50, text + folder.log_text()[-3000:])
        self.assertIn("RFC 2435 requires standard Huffman tables for jpeg: such pictures are re-encoded",
                      folder.log_text())

    def test_files_with_restart_markers(self):
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        width, height = (int(v) for v in SIZE.split("x"))
        # 320 pixels of 4:2:0 are 20 MCUs a row.
        for restart, interval in (("1", 20), ("1B", 1)):
            with self.subTest(restart=restart):
                name = "restart%s.avi" % restart
                pictures = make_pictures(os.path.join(folder.path, name + ".d"), ["-restart", restart])
                with open(pictures[0], "rb") as f:
                    self.assertEqual(restart_interval(f.read()), interval)
                avi = make_avi(folder.path, name, pictures)
                code, source, text = luma(["-i", avi], width, height)
                self.assertEqual((code, len(source)), (0, PICTURES), text)
                code, got, text = luma(["-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:%d/%s" % (port, name)],
                                       width, height)
                self.assertEqual(code, 0, text + folder.log_text()[-3000:])
                self.assertEqual(text.strip(), "")
                # Every picture of the file, each the source picture.
                self.assertEqual(len(got), PICTURES)
                self.assertTrue(got == source, [i for i, (a, b) in enumerate(zip(got, source)) if a != b])
        self.assertNotIn("re-encoded", folder.log_text())

    def test_size_not_a_multiple_of_8(self):
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        # cjpeg's baseline pictures go as they are; ffmpeg's (optimal tables,
        # and 4:4:4) are re-encoded first, their pixels then near the
        # source's only.
        cases = {"cjpeg642.avi": (["-quality", "90"], False), "ffmpeg642.avi": ("yuvj420p", True),
                 "ffmpeg642r.avi": ("yuvj444p", True)}
        for name, (how, recoded) in cases.items():
            with self.subTest(name=name):
                pictures = make_pictures(os.path.join(folder.path, name + ".d"), how, size="642x362", count=5)
                avi = make_avi(folder.path, name, pictures)
                code, source, text = luma(["-i", avi], 642, 362)
                self.assertEqual((code, len(source)), (0, 5), text)
                # A picture cut to 640x360 could not even be cropped.
                url = "rtsp://127.0.0.1:%d/%s" % (port, name)
                code, got, text = luma(["-rtsp_transport", "tcp", "-i", url], 642, 362)
                self.assertEqual(code, 0, text + folder.log_text()[-3000:])
                self.assertEqual(text.strip(), "")
                self.assertEqual(len(got), 5)
                if recoded:
                    worst = min(psnr(a, b) for a, b in zip(got, source))
                    self.assertGreater(worst, 30, worst)
                else:
                    self.assertTrue(got == source, [i for i, (a, b) in enumerate(zip(got, source)) if a != b])
        self.assertIn("such pictures are re-encoded", folder.log_text())

    def test_camera_with_restart_markers(self):
        pictures = make_pictures(os.path.join(self._tmp(), "frames"), ["-restart", "1"], count=25)
        width, height = (int(v) for v in SIZE.split("x"))
        code, source, text = luma(["-i", os.path.join(os.path.dirname(pictures[0]), "%03d.jpg")], width, height)
        self.assertEqual((code, len(source)), (0, 25), text)
        folder, url = self._camera(pictures)
        # Forty pictures of the camera: each decodes without an error line
        # and is one of the camera's.
        code, got, text = luma(["-rtsp_transport", "tcp", "-i", url, "-frames:v", "40"], width, height)
        self.assertEqual(code, 0, text + folder.log_text()[-3000:])
        self.assertEqual(text.strip(), "")
        self.assertEqual(len(got), 40)
        known = set(source)
        self.assertEqual([i for i, p in enumerate(got) if p not in known], [])
        self.assertNotIn("re-encoded", folder.log_text())

    def _camera(self, pictures):
        """An MJPEG camera sending the pictures at 25 a second, relayed by a
        server that already plays it: (server folder, RTSP URL)."""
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
        return folder, url

    def _tmp(self):
        if not hasattr(self, "_dir"):
            self._dir = tempfile.mkdtemp(prefix="vrjpeg")
            self.addCleanup(shutil.rmtree, self._dir, True)
        return self._dir


if __name__ == "__main__":
    unittest.main()
