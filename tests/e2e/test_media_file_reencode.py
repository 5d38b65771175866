"""Media files re-encoded on request: a URL that names another codec or
picture size than the file's gets the file's video decoded and encoded
again. Players see the asked codec and size and decode it without error;
loops and Range seeks keep working."""
import signal
import subprocess
import unittest

import vrrtsp
import vrtest
from test_media_file import VIDEO, TONE, make, video_packets


class MediaFileReencodeTest(unittest.TestCase):
    def setUp(self):
        self.folder, self.port = vrtest.start_server(self, log_level=1, metadata=0, loop_nums=2)
        self.path = make(self.folder.path, "clip.mp4", *VIDEO, *TONE, "-c:v", "libx264", "-g", "25", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", "-t", "4", "-shortest")
        self.frames = video_packets(self.path)

    def url(self, query):
        return "rtsp://127.0.0.1:%d/clip.mp4%s" % (self.port, query)

    def failure(self, r):
        return (r.stderr.decode(errors="replace")[-2000:] + "\nserver log:\n" + self.folder.log_text()[-2000:])

    def test_players_see_the_asked_codec_and_size(self):
        for query, shown in (("?ve=JPEG&w=320&h=240", "mjpeg,320,240"), ("?ve=H265", "hevc,160,120"),
                             ("?ve=MP4V-ES&w=240&h=180", "mpeg4,240,180")):
            with self.subTest(query=query):
                r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                    "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                    self.url(query)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, shown), self.failure(r))
                # Decoded from the first unit on, with the file's audio beside.
                r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-rtsp_transport", "tcp", "-i",
                                    self.url(query), "-t", "2", "-f", "null", "-"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual(r.returncode, 0, self.failure(r))

    def test_video_that_cannot_be_re_encoded_is_left_out(self):
        # Below one frame a second the encoder refuses: the file is served
        # with its audio only.
        p = vrrtsp.Player(self.port, "clip.mp4?ve=JPEG&fps=0.5")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual([t["media"] for t in p.tracks], ["audio"])
        self.assertIn("setVideoFormat failed", self.folder.log_text())

    def play(self, query, headers=""):
        p = vrrtsp.Player(self.port, "clip.mp4" + query)
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(("video",)), 200)
        self.assertEqual(p.play(headers)[0], 200)
        p.collect(idle=3, seconds=90)
        return p, vrrtsp.access_units(p.channel_packets("video"))

    def test_loops_and_seeks_re_encoded(self):
        # Two passes, every picture of each once, as JPEG at the new size.
        p, units = self.play("?ve=JPEG&w=320&h=240")
        self.assertIn("JPEG", p.tracks[0]["rtpmap"])
        self.assertEqual(len(units), 2 * self.frames)
        # JPEG header (RFC 2435): width and height in 8-pixel blocks.
        self.assertEqual((units[0][0][6], units[0][0][7]), (320 // 8, 240 // 8))

        # From 2 s on: the first unit is a key frame with the encoder's
        # parameter sets, which the description carries as well.
        p, units = self.play("?w=320&h=240", "Range: npt=2-\r\n")
        self.assertIn("H264", p.tracks[0]["rtpmap"])
        self.assertIn("sprop-parameter-sets=", p.tracks[0]["fmtp"])
        types = vrrtsp.h264_nal_types(units[0])
        self.assertEqual(types[:2], [7, 8])
        self.assertIn(5, types)
        self.assertAlmostEqual(len(units), self.frames // 2 + self.frames, delta=1)

        # A session whose file has ended still ends on request, and so does
        # the server.
        self.assertEqual(p.teardown(), 200)
        self.assertEqual(self.folder.stop(signal.SIGTERM), -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
