"""Players start on a picture they can decode. A GStreamer player joining a
desktop or proxy stream that another player already watches gets video from
a key frame on, and what it received decodes with ffmpeg -xerror; a seek to
a fractional npt in an H.264 or H.265 file is answered with the key frame's
time, and the pictures from there decode without an error."""
import os
import subprocess
import tempfile
import threading
import unittest

import vrdesktop
import vrrtsp
import vrtest
import vrupstream

W, H = 320, 240

# codec -> (depayloader, parser, byte-stream caps, ffmpeg demuxer, H.265)
DEPAY = {
    "h264": ("rtph264depay", "h264parse", "video/x-h264,stream-format=byte-stream,alignment=au", "h264", False),
    "h265": ("rtph265depay", "h265parse", "video/x-h265,stream-format=byte-stream,alignment=au", "hevc", True),
}


def decode_errors(path, demuxer):
    """ffmpeg -xerror over a byte stream: (exit code, output, pictures)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-f", demuxer, "-i", path,
                        "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    text = r.stdout.decode("utf-8", "replace")
    pictures = sum(1 for line in text.splitlines() if line and not line.startswith("#") and "," in line)
    return r.returncode, text, pictures


class WatchingPlayer:
    """A first player that keeps the stream running while another joins."""

    def __init__(self, port, path):
        self.player = vrrtsp.Player(port, path)
        self.stop = threading.Event()
        self.thread = None

    def start(self, testcase):
        p = self.player
        testcase.assertEqual(p.describe(), 200)
        testcase.assertEqual(p.setup_all(("video",)), 200)
        testcase.assertEqual(p.play()[0], 200)
        self.thread = threading.Thread(target=p.collect, kwargs=dict(until=lambda _: self.stop.is_set()))
        self.thread.start()
        testcase.addCleanup(self.close)
        # Well into the stream: the joiner comes in between key frames.
        testcase.assertTrue(vrtest.wait_for(lambda: len(vrrtsp.access_units(p.channel_packets("video"))) >= 25,
                                            60), "the first player got no video")

    def close(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join(30)
            self.thread = None
        self.player.close()


class JoinCase:
    def join(self, url, codec, folder=None):
        """A GStreamer player joins url: the byte stream it received is
        whole from its first picture on."""
        depay, parse, caps, demuxer, h265 = DEPAY[codec]
        out = os.path.join(tempfile.mkdtemp(prefix="vrjoin"), "joined." + codec)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", os.path.dirname(out)]))
        played, text = vrtest.gst_play(["rtspsrc", "location=" + url, "protocols=tcp", "latency=200", "!", depay,
                                        "!", parse, "!", caps, "!", "identity", "eos-after=30", "!", "filesink",
                                        "location=" + out])
        log = folder.log_text()[-3000:] if folder is not None else ""
        self.assertTrue(played, text + log)
        with open(out, "rb") as f:
            data = f.read()
        first = vrrtsp.first_picture_type(data, h265)
        if h265:
            self.assertTrue(first is not None and 16 <= first <= 21, "first picture type %r" % first)
        else:
            self.assertEqual(first, 5, "first picture type %r" % first)
        code, text, pictures = decode_errors(out, demuxer)
        self.assertEqual(code, 0, text)
        self.assertGreaterEqual(pictures, 25, text)


class DesktopJoinTest(vrdesktop.DesktopTestCase, JoinCase):
    WIDTH, HEIGHT = W, H

    def test_joiner_starts_at_a_key_frame(self):
        output = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                  "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        folder, port = vrtest.start_server(self, log_level=2, metadata=0, output=output)
        for query, codec in (("", "h264"), ("?ve=H265", "h265")):
            with self.subTest(codec=codec):
                path = "duzedirevo" + query
                first = WatchingPlayer(port, path)
                first.start(self)
                self.join("rtsp://127.0.0.1:%d/%s" % (port, path), codec, folder)
                first.close()


def recoded(video):
    return "<output><video><codec>%s</codec><width>%d</width><height>%d</height></video></output>" % video


class ProxyJoinTest(unittest.TestCase, JoinCase):
    def test_joiner_starts_at_a_key_frame(self):
        gst = vrupstream.GstServer().start()
        self.addCleanup(gst.stop)
        # Passed through (the upstream's key frames) and encoded here (ours).
        cases = (("cam", "h264", vrupstream.proxy_xml("cam", gst.url("h264"))),
                 ("small", "h264", vrupstream.proxy_xml("small", gst.url("h264")) + recoded(("H264", 160, 120))),
                 ("hevc", "h265", vrupstream.proxy_xml("hevc", gst.url("h264")) + recoded(("H265", 0, 0))))
        folder, port = vrupstream.relay(self, *[c[2] for c in cases])
        for suffix, codec, _ in cases:
            with self.subTest(proxy=suffix):
                first = WatchingPlayer(port, suffix)
                first.start(self)
                self.join("rtsp://127.0.0.1:%d/%s" % (port, suffix), codec, folder)
                first.close()


VIDEO = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"]
# Key frames every 37 pictures (1.48 s): 9.871 s lies between 8.88 and 10.36.
FILES = {
    "h264": ["-c:v", "libx264", "-x264-params", "keyint=37:min-keyint=37:scenecut=0", "-pix_fmt", "yuv420p"],
    # x265 makes open groups: CRA pictures with leading pictures before them.
    "h265": ["-c:v", "libx265", "-x265-params", "log-level=none:keyint=37:min-keyint=37:scenecut=0",
             "-pix_fmt", "yuv420p"],
}


def video_packet_times(path):
    """(pts seconds, key) of every video packet of a file."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                        "-of", "csv=p=0", path], stdout=subprocess.PIPE, timeout=60, check=True)
    out = []
    for line in r.stdout.decode().split():
        pts, flags = line.split(",")[:2]
        out.append((float(pts), "K" in flags))
    return out


class SeekTest(unittest.TestCase):
    TARGET = 9.871

    def test_fractional_npt_starts_at_the_key_frame_before(self):
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        for codec, args in FILES.items():
            with self.subTest(codec=codec):
                name = "seek-%s.mp4" % codec
                path = os.path.join(folder.path, name)
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *VIDEO, *args, "-t", "14", path],
                               check=True, timeout=180)
                packets = video_packet_times(path)
                key = max(t for t, k in packets if k and t <= self.TARGET)
                self.assertGreater(key, 8)
                p = vrrtsp.Player(port, name)
                self.addCleanup(p.close)
                self.assertEqual(p.describe(), 200)
                self.assertEqual(p.setup_all(("video",)), 200)
                status, headers, _ = p.play("Range: npt=%.3f-\r\n" % self.TARGET)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("range"), "npt=%.3f-" % key)
                p.collect(idle=3, seconds=90)
                _, _, _, demuxer, h265 = DEPAY[codec]
                stream = os.path.join(folder.path, "got." + codec)
                with open(stream, "wb") as f:
                    f.write(vrrtsp.annexb(p.channel_packets("video"), h265))
                with open(stream, "rb") as f:
                    first = vrrtsp.first_picture_type(f.read(), h265)
                self.assertTrue(first == 5 if not h265 else 16 <= first <= 21, "first picture type %r" % first)
                code, text, pictures = decode_errors(stream, demuxer)
                self.assertEqual(code, 0, text)
                # Every picture shown from the key frame on, none from before.
                self.assertEqual(pictures, sum(1 for t, _ in packets if t >= key - 1e-6))
                # The way a player seeks: ffmpeg sends the same Range.
                r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-rtsp_transport", "tcp",
                                    "-ss", str(self.TARGET), "-i", "rtsp://127.0.0.1:%d/%s" % (port, name),
                                    "-f", "null", "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
