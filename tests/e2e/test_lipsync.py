"""Sound and picture stay together as a player sees them. The source shows a
white frame and starts a 1 kHz beep at each whole second; ffmpeg records
what the server sends (-c copy) and the beeps are set against the flashes.
A file re-encodes its audio for the session at the file's own rate (22.05,
44.1, 48 kHz), from the start and after a seek. A stream that ffmpeg
publishes with ANNOUNCE/RECORD (over TCP and UDP) sends its first audio
late, behind its encoder, and RTP pushed by GStreamer to a configured
pusher starts its tracks apart: the sender reports relate them. A relayed
RTSP source keeps its upstream's time stamps."""
import os
import shutil
import socket
import tempfile
import unittest

import avsync
import vrtest
import vrupstream

FILE_BOUND = 0.020
LIVE_BOUND = 0.045


class LipSyncTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vrlipsync")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def measure(self, url, name, seconds, start=None):
        found, text = avsync.measure(url, os.path.join(self.tmp, name + ".mkv"), seconds, start=start)
        return found, name + ": " + text

    def sender(self, name, args):
        log = os.path.join(self.tmp, name + ".txt")
        proc = avsync.start_gst_pusher(*args, log) if name == "pushed_udp" else avsync.start_sender(args, log)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()

        self.addCleanup(stop)
        return stop

    def sender_text(self, name):
        with open(os.path.join(self.tmp, name + ".txt"), "rb") as f:
            return "\nsender: " + f.read().decode("utf-8", "replace")[-1500:]

    def test_file_audio_lines_up_at_every_rate(self):
        folder, port = vrtest.start_server(self, metadata=0)
        formats = [(22050, 1), (44100, 2), (48000, 2)]
        for rate, channels in formats:
            avsync.make_file(os.path.join(folder.path, "beep%d.mp4" % rate), 10, rate, channels)
        for start in (None, 4):
            jobs = [lambda rate=rate: self.measure("rtsp://127.0.0.1:%d/beep%d.mp4" % (port, rate),
                                                   "file%d_%s" % (rate, start), 4, start=start)
                    for rate, _ in formats]
            for (rate, _), (found, text) in zip(formats, avsync.side_by_side(jobs)):
                with self.subTest(rate=rate, start=start):
                    self.assertIsNotNone(found, text + folder.log_text()[-1500:])
                    self.assertLess(abs(found), FILE_BOUND, text)

    def test_published_and_pushed_streams_keep_lip_sync(self):
        vport = vrtest.free_port(socket.SOCK_DGRAM)
        aport = vrtest.free_port(socket.SOCK_DGRAM)
        while abs(vport - aport) < 2:
            aport = vrtest.free_port(socket.SOCK_DGRAM)
        folder, port = vrtest.start_server(self, metadata=0, pusher=avsync.pusher_xml("pushed", vport, aport))
        base = "rtsp://127.0.0.1:%d/" % port
        clip = os.path.join(self.tmp, "clip.mp4")
        avsync.make_file(clip, 20)
        cases = {
            "publish_tcp": ("live/tcp", avsync.publish_args(base + "live/tcp", "tcp")),
            "publish_udp": ("live/udp", avsync.publish_args(base + "live/udp", "udp")),
            "pushed_udp": ("pushed", (clip, vport, aport)),
        }
        # The server has four sessions: two publishers and their two
        # recorders, then the pushed stream.
        for batch in (("publish_tcp", "publish_udp"), ("pushed_udp",)):
            stops = [self.sender(name, cases[name][1]) for name in batch]
            jobs = [lambda name=name: self.measure(base + cases[name][0], name, 5) for name in batch]
            for name, (found, text) in zip(batch, avsync.side_by_side(jobs)):
                with self.subTest(name):
                    self.assertIsNotNone(found, text + self.sender_text(name) + folder.log_text()[-1500:])
                    self.assertLess(abs(found), LIVE_BOUND, text)
            for stop in stops:
                stop()

    def test_relayed_live_stream_keeps_lip_sync(self):
        """A second Vidrelay pulls a published stream over TCP and UDP: the
        upstream sends each frame as it comes in, the audio late, and the
        relay keeps the upstream's time stamps."""
        up, up_port = vrtest.start_server(self, metadata=0)
        source = "rtsp://127.0.0.1:%d/live/x" % up_port
        self.sender("publisher", avsync.publish_args(source, "tcp"))
        folder, port = vrupstream.relay(self, *[vrupstream.proxy_xml("via" + t.lower(), source, t, ondemand=0)
                                                for t in ("TCP", "UDP")])
        names = ("viatcp", "viaudp")
        jobs = [lambda name=name: self.measure("rtsp://127.0.0.1:%d/%s" % (port, name), name, 5) for name in names]
        for name, (found, text) in zip(names, avsync.side_by_side(jobs)):
            with self.subTest(name):
                self.assertIsNotNone(found, text + self.sender_text("publisher") + folder.log_text()[-1500:])
                self.assertLess(abs(found), LIVE_BOUND, text)


if __name__ == "__main__":
    unittest.main()
