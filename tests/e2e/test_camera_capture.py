"""Cameras: the real program against a scripted V4L2 camera (an LD_PRELOAD
shim in front of /dev/video*) that serves colour bars made by ffmpeg as
YUYV, NV12, YV12 (rows padded past the picture) and MJPG. Players get the
bars in the right colours and size; an MJPG camera is decoded and
re-encoded; an H.264-only camera fails cleanly; a stalled or unplugged
camera lets TEARDOWN finish at once; the lists and the =name form."""
import os
import shutil
import subprocess
import tempfile
import unittest

import vrplay
import vrtest

W, H = 320, 240
BARS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
SHIM = os.path.join(os.environ.get("VR_BINARY_DIR", ""), "tests", "libfake_v4l2_preload.so")


def make_frames(folder, w=W, h=H):
    """Four vertical bars (red, green, blue, white) in each format."""
    inputs = []
    for colour in ("0xFF0000", "0x00FF00", "0x0000FF", "0xFFFFFF"):
        inputs += ["-f", "lavfi", "-i", "color=c=%s:s=%dx%d:r=25:d=1" % (colour, w // 4, h)]
    base = ["ffmpeg", "-v", "error", "-nostdin", "-y"] + inputs + ["-filter_complex", "hstack=4", "-frames:v", "8"]
    files = {}
    for fourcc, pix in (("YUYV", "yuyv422"), ("NV12", "nv12"), ("YU12", "yuv420p")):
        path = os.path.join(folder, "%s-%dx%d.raw" % (fourcc, w, h))
        subprocess.run(base + ["-pix_fmt", pix, "-f", "rawvideo", path], check=True)
        files[fourcc] = path
    # YV12: the same pictures with the chroma planes in V, U order.
    raw = open(files["YU12"], "rb").read()
    size = w * h * 3 // 2
    q = w * h // 4
    out = bytearray()
    for at in range(0, len(raw), size):
        y, u, v = raw[at:at + w * h], raw[at + w * h:at + w * h + q], raw[at + w * h + q:at + size]
        out += y + v + u
    files["YV12"] = os.path.join(folder, "YV12-%dx%d.raw" % (w, h))
    open(files["YV12"], "wb").write(out)
    files["MJPG"] = os.path.join(folder, "MJPG-%dx%d.mjpeg" % (w, h))
    subprocess.run(base + ["-c:v", "mjpeg", "-q:v", "3", "-f", "mjpeg", files["MJPG"]], check=True)
    return files


class CameraTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vrcam")
        cls.frames = make_frames(cls.tmp)
        cls.small = make_frames(cls.tmp, 160, 120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def script(self, *lines):
        path = os.path.join(self.tmp, "script-%d.txt" % id(lines))
        with open(path, "w") as f:
            f.write("card Fake Cam One\n" + "".join(line + "\n" for line in lines))
        return path

    def fmt(self, fourcc, files=None, w=W, h=H):
        return "format %s %d %d %s" % (fourcc, w, h, (files or self.frames).get(fourcc, ""))

    def with_camera(self, script, fn, *args, **kw):
        """Runs fn with the shim in the environment of the programs it starts."""
        saved = dict(os.environ)
        os.environ["LD_PRELOAD"] = SHIM
        os.environ["VR_FAKE_V4L2"] = script or ""
        # The sanitizer runtime need not come first: the shim goes before it.
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        try:
            return fn(*args, **kw)
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def start(self, script, **extra):
        settings = dict(log_level=1, metadata=0)
        settings.update(extra)
        self.folder, self.port = self.with_camera(script, vrtest.start_server, self, **settings)

    def listing(self, script, kind):
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        code, out = self.with_camera(script, folder.run, "-l", kind)
        self.assertEqual(code, 255)
        return out.decode()

    def url(self, path):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, path)

    def assert_bars(self, pic, w=W, h=H):
        self.assertIsNotNone(pic, self.folder.log_text())
        self.assertEqual(pic[:2], (w, h))
        for i, colour in enumerate(BARS):
            got = vrplay.pixel(pic, w * i // 4 + w // 8, h // 2)
            self.assertTrue(vrplay.near(got, colour), (i, got, colour))

    def test_bars_in_every_format(self):
        for fourcc in ("YUYV", "NV12", "YV12", "MJPG"):
            with self.subTest(fourcc=fourcc):
                self.start(self.script(self.fmt(fourcc), "pad 64"))
                self.assert_bars(vrplay.grab(self.url("videodevice")))
                self.assertEqual(vrplay.probe(self.url("videodevice0")), ("h264", W, H))
                self.folder.stop()

    def test_mjpg_only_camera_is_decoded_and_re_encoded(self):
        self.start(self.script(self.fmt("MJPG")))
        self.assertEqual(vrplay.probe(self.url("videodevice?ve=JPEG")), ("mjpeg", W, H))
        self.assert_bars(vrplay.grab(self.url("videodevice?ve=JPEG")))
        self.assertEqual(vrplay.probe(self.url("videodevice?ve=H265&w=160&h=120")), ("hevc", 160, 120))

    def test_short_and_broken_samples_are_dropped(self):
        self.start(self.script(self.fmt("YUYV"), "short_every 2", "error_every 3"))
        self.assert_bars(vrplay.grab(self.url("videodevice")))

    def test_h264_only_camera_fails_cleanly(self):
        self.start(self.script("format H264 %d %d" % (W, H)))
        self.assertIsNone(vrplay.probe(self.url("videodevice")))
        self.assertIn("rtsp_media_device_video_init, init video capture failed", self.folder.log_text())
        # The server still serves.
        session = vrplay.Session(self.port, "videodevice")
        self.addCleanup(session.close)
        self.assertEqual(session.request("OPTIONS")[0], 200)

    def test_stalled_and_unplugged_cameras_let_teardown_finish(self):
        for line in ("stall 1", "unplug_after 12"):
            with self.subTest(line=line):
                self.start(self.script(self.fmt("YUYV"), line))
                session = vrplay.Session(self.port, "videodevice")
                self.addCleanup(session.close)
                self.assertEqual(session.play()[0], 200)
                session.pump(2.0)
                status, took = session.teardown()
                self.assertEqual(status, 200)
                self.assertLess(took, 1.6)
                # The next player opens the camera again.
                session = vrplay.Session(self.port, "videodevice")
                self.addCleanup(session.close)
                self.assertEqual(session.play()[0], 200)
                status, took = session.teardown()
                self.assertEqual(status, 200)
                self.assertLess(took, 1.6)
                log = self.folder.log_text()
                if line.startswith("unplug"):
                    # At most one line each time the camera was opened.
                    self.assertIn(log.count("CWVideoCapture::capture, camera 0 is gone"), (1, 2), log)
                self.folder.stop()

    def test_lists_and_names(self):
        script = self.script(self.fmt("YUYV"), "metanode 1",
                             "second YUYV 160 120 %s Other Camera" % self.small["YUYV"])
        head = "\r\nAvailable video capture device : \r\n\r\n"
        want = head + "index : 0, name : Fake Cam One\r\nindex : 1, name : Other Camera\r\n"
        self.assertEqual(self.listing(script, "videodevice"), want)
        self.assertTrue(self.listing(script, "device").startswith(want))
        self.assertEqual(self.listing(None, "videodevice"), head)
        self.start(script)
        self.assertEqual(vrplay.probe(self.url("videodevice=%22other%20camera%22")), ("h264", 160, 120))
        self.assertEqual(vrplay.probe(self.url("videodevice1")), ("h264", 160, 120))
        self.assertEqual(vrplay.probe(self.url("videodevice=Fake%20Cam%20One")), ("h264", W, H))
        # A name no camera has is the first camera.
        self.assertEqual(vrplay.probe(self.url("videodevice=nobody")), ("h264", W, H))

    def test_no_camera(self):
        self.start(None)
        self.assertIsNone(vrplay.probe(self.url("videodevice")))
        self.assertIn("rtsp_media_device_video_init, index=0, device nums=0", self.folder.log_text())


if __name__ == "__main__":
    unittest.main()
