"""Media files of the server's folder, made by ffmpeg at test time: frame-
exact pass-through of H.264+AAC, H.265, MPEG-4 and MJPEG with parameter sets
on key frames, loops, a Range seek that starts on a key frame, audio
re-encoding, a 5 fps file, refused paths, and the replay stream."""
import os
import socket
import subprocess
import unittest

import vrrtsp
import vrtest

VIDEO = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"]
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]


def make(folder, name, *args):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, path], check=True, timeout=120)
    return path


def video_packets(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", path], stdout=subprocess.PIPE, timeout=60)
    return int(r.stdout.decode().strip())


class MediaFileTest(unittest.TestCase):
    def start_server(self, **extra):
        settings = dict(log_level=1, metadata=0)
        settings.update(extra)
        self.folder, self.port = vrtest.start_server(self, **settings)
        return self.folder.path

    def play(self, path, kinds=("video", "audio"), headers="", idle=3.0, seconds=60):
        """Plays path to its end (no packet for idle seconds); the player."""
        p = vrrtsp.Player(self.port, path, headers=headers)
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200, path)
        self.assertEqual(p.setup_all(kinds), 200)
        self.assertEqual(p.play(headers)[0], 200)
        p.collect(idle=idle, seconds=seconds)
        return p

    def test_pass_through_is_frame_exact(self):
        folder = self.start_server()
        cases = [
            ("h264aac.mp4", VIDEO + TONE + ["-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                            "-t", "2"], "H264", vrrtsp.h264_nal_types, (7, 8), (5,)),
            ("h265.mp4", VIDEO + ["-c:v", "libx265", "-x265-params", "log-level=none:keyint=10", "-pix_fmt",
                                  "yuv420p", "-t", "2"], "H265", vrrtsp.h265_nal_types, (32, 33, 34),
             tuple(range(16, 22))),
            ("mpeg4.mp4", VIDEO + ["-c:v", "mpeg4", "-t", "2"], "MP4V-ES", None, None, None),
            ("mjpeg.avi", VIDEO + ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "default", "-t", "2"], "JPEG", None, None, None),
        ]
        for name, args, codec, nal_types, params, keys in cases:
            with self.subTest(name=name):
                path = make(folder, name, *args)
                p = self.play(name, kinds=("video",))
                track = p.tracks[0]
                self.assertIn(codec, track["rtpmap"])
                units = vrrtsp.access_units(p.channel_packets("video"))
                self.assertEqual(len(units), video_packets(path))
                if nal_types is None:
                    continue
                key_units = 0
                for au in units:
                    types = nal_types(au)
                    if any(t in keys for t in types):
                        key_units += 1
                        self.assertEqual(tuple(types[:len(params)]), params, types)
                self.assertGreaterEqual(key_units, 2)

    def test_loops_and_a_slow_file(self):
        folder = self.start_server(loop_nums=3)
        path = make(folder, "one.mp4", *VIDEO, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-t", "1")
        p = self.play("one.mp4")
        self.assertEqual(len(vrrtsp.access_units(p.channel_packets("video"))), 3 * video_packets(path))
        # 5 frames a second: the reader waits for the sender, nothing is lost.
        slow = make(folder, "slow.mp4", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=5", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-t", "2")
        p = self.play("slow.mp4")
        self.assertEqual(len(vrrtsp.access_units(p.channel_packets("video"))), 3 * video_packets(slow))

    def test_range_starts_on_a_key_frame(self):
        folder = self.start_server()
        path = make(folder, "ten.mp4", *VIDEO, "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-t", "8")
        total = video_packets(path)
        p = vrrtsp.Player(self.port, "ten.mp4")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(("video",)), 200)
        self.assertEqual(p.play("Range: npt=5-\r\n")[0], 200)
        p.collect(idle=3, seconds=60)
        units = vrrtsp.access_units(p.channel_packets("video"))
        self.assertIn(5, vrrtsp.h264_nal_types(units[0]))
        # From the key frame at 5 s to the end.
        self.assertAlmostEqual(len(units), total * 3 // 8, delta=1)
        self.assertIn("a=range:npt=0-8.0", p.sdp)

    def test_audio_reencoded(self):
        folder = self.start_server()
        make(folder, "tone.m4a", *TONE, "-c:a", "aac", "-t", "3")
        # The file's rate is kept unless the URL names one; G.711 has its
        # static payload type only at 8000 Hz mono.
        for query, rtpmap in (("?ae=PCMA", "97 PCMA/44100/1"), ("?ae=PCMA&sr=8000", "8 PCMA/8000/1"),
                              ("", "97 MPEG4-GENERIC/44100/1"), ("?ae=OPUS", "97 opus/48000/2")):
            with self.subTest(query=query):
                p = vrrtsp.Player(self.port, "tone.m4a" + query)
                self.addCleanup(p.close)
                self.assertEqual(p.describe(), 200)
                self.assertEqual(p.tracks[0]["rtpmap"], rtpmap)
                p.close()
                r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-rtsp_transport", "tcp",
                                    "-i", "rtsp://127.0.0.1:%d/tone.m4a%s" % (self.port, query), "-t", "2",
                                    "-ac", "1", "-ar", "8000", "-f", "s16le", "-"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertAlmostEqual(vrrtsp.tone_frequency(r.stdout, 8000), 440, delta=440 * 0.02)

    def refused(self, path):
        """DESCRIBE of path is answered with an error status or the
        connection is closed without an answer."""
        p = vrrtsp.Player(self.port, path)
        self.addCleanup(p.close)
        try:
            status = p.describe(wait_slot=0)
        except (ConnectionError, OSError):
            status = None
        p.close()
        return status is None or status >= 400

    def test_paths_outside_the_folder_are_refused(self):
        folder = self.start_server()
        make(folder, "x.mp4", *VIDEO, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-t", "1")
        # A real file beside the server's folder, so a refusal is the check's
        # and not a missing file's.
        name = "vr-outside-%d-%s.mp4" % (os.getpid(), os.path.basename(folder))
        outside = os.path.join(os.path.dirname(folder), name)
        os.symlink(os.path.join(folder, "x.mp4"), outside)
        self.addCleanup(os.unlink, outside)
        for path in ("../" + name, "%2e%2e/" + name, "%252e%252e/" + name, "sub/../../" + name,
                     "/etc/passwd", "%2Fetc%2Fpasswd", "file:x.mp4", "file:" + outside, "no-such.mp4"):
            with self.subTest(path=path):
                self.assertTrue(self.refused(path))
        # The server still serves the file itself.
        p = vrrtsp.Player(self.port, "x.mp4")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)

    def test_replay(self):
        folder = self.start_server()
        url = "replay?earliest=1700000000&latest=1700000060"
        self.assertTrue(self.refused(url))
        self.assertIn("avformat_open_input failed, test.mp4", self.folder.log_text())
        make(folder, "test.mp4", *VIDEO, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-t", "2")
        p = self.play(url, kinds=("video",), headers="Require: onvif-replay\r\n", idle=3)
        pkts = p.channel_packets("video")
        self.assertGreater(len(pkts), 10)
        self.assertTrue(all(x.ext is not None and x.ext[0] == 0xABAC for x in pkts))
        played, out = vrtest.gst_play(["rtspsrc", "onvif-mode=true",
                                       "location=rtsp://127.0.0.1:%d/%s" % (self.port, url), "protocols=tcp", "!",
                                       "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity",
                                       "eos-after=20", "!", "fakesink"])
        self.assertTrue(played, out)


if __name__ == "__main__":
    unittest.main()
