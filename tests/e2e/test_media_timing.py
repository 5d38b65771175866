"""Time stamps follow the media. A -c copy recording by ffmpeg of an H.264+AAC
file, of an SRT (MPEG-TS) source and of a stream that ffmpeg publishes with
ANNOUNCE holds audio and video that end together, with one time stamp per
audio frame and none going back; a file's frames arrive as fast as their
time stamps advance, so the recording's length is the wall-clock length."""
import os
import shutil
import subprocess
import tempfile
import unittest

import vrrecord
import vrrtsp
import vrtest
import vrupstream

SOURCE = vrrecord.SOURCE
CODECS = vrrecord.CODECS
record = vrrecord.record
BOUND = 0.040


class TimingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vrtiming")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def check_recording(self, path, seconds, why):
        """Audio and video end together (and at seconds, when given), each
        audio frame has a time of its own and none goes back."""
        found = vrrecord.summary(path)
        ends = {kind: found[kind] for kind in ("video", "audio")}
        for kind, end in ends.items():
            self.assertIsNotNone(end, kind + why())
        self.assertEqual((found["repeats"], found["back"]), (0, 0), "duplicate / backward audio time stamps of %d%s"
                         % (found["audio_packets"], why()))
        self.assertLess(abs(ends["audio"] - ends["video"]), BOUND, (ends, why()))
        if seconds is not None:
            for kind, end in ends.items():
                self.assertLess(abs(end - seconds), BOUND, (kind, ends, why()))
        return ends

    def test_file_recording_keeps_to_the_clock(self):
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *SOURCE, *CODECS, "-t", "24",
                        os.path.join(folder.path, "clip.mp4")], check=True, timeout=300)
        url = "rtsp://127.0.0.1:%d/clip.mp4" % port
        # A player of its own beside the recorder: when each packet arrives.
        player = vrrtsp.Player(port, "clip.mp4")
        self.addCleanup(player.close)
        self.assertEqual(player.describe(), 200)
        self.assertEqual(player.setup_all(("video", "audio")), 200)
        self.assertEqual(player.play()[0], 200)
        out = os.path.join(self.tmp, "file.mkv")
        recorder = vrrecord.start_recording(url, out, 20)
        # To the end of the file: nothing for 3 s.
        player.collect(idle=3.0, seconds=90)
        code, text = vrrecord.finish_recording(recorder, 120)
        why = lambda: "\n" + text + folder.log_text()[-2000:]
        self.assertEqual(code, 0, why())
        self.check_recording(out, 20.0, why)
        # The time stamps advance as the wall clock: the most punctual packet
        # of the first and of the last 3 s arrive as late for their time
        # stamps (a busy machine delays packets, never makes them early).
        for t in player.tracks:
            rate = vrrtsp.clock_rate(t["rtpmap"])
            pk = player.channel_packets(t["media"])
            base = pk[0].ts

            def lateness(p):
                return p.arrival - ((p.ts - base) & 0xFFFFFFFF) / float(rate)

            first = min(lateness(p) for p in pk if p.arrival - pk[0].arrival < 3)
            last = min(lateness(p) for p in pk if pk[-1].arrival - p.arrival < 3)
            span = ((pk[-1].ts - base) & 0xFFFFFFFF) / float(rate)
            self.assertGreater(span, 23, t["media"])
            self.assertLess(abs(last - first), BOUND, (t["media"], first, last))

    def test_pause_moves_the_time_line_on(self):
        """After a PAUSE the file goes on where it stopped, at its pace, and
        its time stamps have moved on by the time it stood still."""
        folder, port = vrtest.start_server(self, log_level=1, metadata=0)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *SOURCE, *CODECS, "-t", "12",
                        os.path.join(folder.path, "clip.mp4")], check=True, timeout=300)
        p = vrrtsp.Player(port, "clip.mp4")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(("video", "audio")), 200)
        self.assertEqual(p.play()[0], 200)
        p.collect(seconds=3)
        self.assertEqual(p.request("PAUSE")[0], 200)
        # The packets under way drain; then none comes while paused.
        p.collect(idle=1.0, seconds=10)
        before = len(p.packets)
        p.collect(seconds=2)
        self.assertEqual(len(p.packets), before)
        self.assertEqual(p.play()[0], 200)
        p.collect(seconds=4)
        for t in p.tracks:
            rate = vrrtsp.clock_rate(t["rtpmap"])
            pk = p.channel_packets(t["media"])
            gap = max(range(1, len(pk)), key=lambda i: pk[i].arrival - pk[i - 1].arrival)
            after = pk[gap:]
            self.assertGreater(len(after), 10, t["media"])
            # Time stamps jump by the pause as the wall clock did.
            jump = ((pk[gap].ts - pk[gap - 1].ts) & 0xFFFFFFFF) / float(rate)
            self.assertLess(abs(jump - (pk[gap].arrival - pk[gap - 1].arrival)), 0.25, (t["media"], jump))
            # And advance as the wall clock after it: no burst to catch up.
            base = after[0].ts

            def lateness(q):
                return q.arrival - ((q.ts - base) & 0xFFFFFFFF) / float(rate)

            first = min(lateness(q) for q in after if q.arrival - after[0].arrival < 1.5)
            last = min(lateness(q) for q in after if after[-1].arrival - q.arrival < 1.5)
            self.assertLess(abs(last - first), BOUND, (t["media"], first, last))

    def test_srt_source_recording(self):
        port = vrtest.free_port()
        log = open(os.path.join(self.tmp, "sender.txt"), "wb")
        self.addCleanup(log.close)
        sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *SOURCE, *CODECS, "-f", "mpegts",
                                   "srt://127.0.0.1:%d?mode=listener" % port], stdout=log,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (sender.kill(), sender.wait()))
        folder, rtsp = vrtest.start_server(
            self, proxy=vrupstream.proxies_setting(
                vrupstream.proxy_xml("srtcam", "srt://127.0.0.1:%d" % port, ondemand=0)))
        self.assertTrue(vrtest.wait_for(lambda: "evt = 68" in folder.log_text(), 150), folder.log_text()[-2000:])
        out = os.path.join(self.tmp, "srt.mkv")
        code, text = record("rtsp://127.0.0.1:%d/srtcam" % rtsp, out, 20, 180)
        why = lambda: "\n" + text + folder.log_text()[-2000:]
        self.assertEqual(code, 0, why())
        self.check_recording(out, None, why)

    def test_announce_publisher_recording(self):
        folder, port = vrtest.start_server(self)
        path = "live/timing"
        url = "rtsp://127.0.0.1:%d/%s" % (port, path)
        log = open(os.path.join(self.tmp, "publisher.txt"), "wb")
        self.addCleanup(log.close)
        publisher = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *SOURCE, *CODECS, "-f", "rtsp",
                                      "-rtsp_transport", "tcp", url], stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (publisher.kill(), publisher.wait()))
        self.assertTrue(vrtest.wait_for(lambda: vrupstream.probe(url, extra=("-rtsp_transport", "tcp")), 90,
                                        interval=1), folder.log_text()[-2000:])
        out = os.path.join(self.tmp, "pub.mkv")
        code, text = record(url, out, 12, 120)
        why = lambda: "\n" + text + folder.log_text()[-2000:]
        self.assertEqual(code, 0, why())
        self.check_recording(out, None, why)


if __name__ == "__main__":
    unittest.main()
