"""The ONVIF audio back-channel against a private PulseAudio daemon whose only
sink is the default output: the SDP offer and its codec keys, GStreamer's
rtspsrc sending PCMU, AAC and Opus over TCP and UDP (the sink's monitor
records the tone at its pitch, for as long as it was sent), datagrams from
anyone but the player ignored, a sender far faster than real time that does
not hold up another session, PLAY refused when there is no sound server,
and playback that stops when the sound server dies and works again for the
next session once it is back."""
import os
import socket
import statistics
import struct
import subprocess
import threading
import time
import unittest

import vrbackchannel
import vrpulse
import vrrtsp
import vrtest
from vrbackchannel import interleaved, paced, rtp_packets, ulaw_tone

HZ = 440
SINK = "vr_speaker"
BACKCHANNEL = vrbackchannel.REQUIRE
GST_SENDER = os.path.join(os.path.dirname(vrpulse.__file__), "gst_backchannel.py")
CLIP = "clip.mp4"


def make_clip(folder):
    """A small H.264 file for the session to play while the back-channel
    sends: no capture device needed."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=5", "-t", "60", "-c:v", "libx264", "-g", "10",
                    "-pix_fmt", "yuv420p", os.path.join(folder.path, CLIP)], check=True, timeout=120)


class Monitor:
    """Records the sink's monitor as 8 kHz mono 16-bit samples into a file."""

    RATE = 8000

    def __init__(self, pulse, path):
        self.path = path
        self.out = open(path, "wb")
        self.proc = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--raw", "--format=s16le",
                                      "--rate=%d" % self.RATE, "--channels=1", "--latency-msec=50"],
                                     env=pulse.env(), stdout=self.out, stderr=subprocess.DEVNULL)
        # The monitor delivers from a little after the start: record for a
        # moment before anything plays.
        if not vrtest.wait_for(lambda: os.path.getsize(path) >= self.RATE // 2 or self.proc.poll() is not None, 60):
            raise RuntimeError("the monitor records nothing")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(30)
        self.out.close()
        with open(self.path, "rb") as f:
            data = f.read()
        n = len(data) // 2
        return struct.unpack("<%dh" % n, data[:2 * n])


def sounding(samples, floor=1500):
    """(first, last) index of samples louder than floor, or None."""
    loud = [i for i, v in enumerate(samples) if abs(v) > floor]
    return (loud[0], loud[-1]) if loud else None


def pitch(samples, first, last, rate=Monitor.RATE):
    """Median frequency over quarter-second windows of [first, last], by the
    rising zero crossings; a window with a hole in it reads low, so the
    median keeps to the tone."""
    step = rate // 4
    freqs = []
    for a in range(first, last - step, step):
        w = samples[a:a + step]
        rises = [i for i in range(1, len(w)) if w[i - 1] < 0 <= w[i]]
        if len(rises) > 2:
            freqs.append((len(rises) - 1) * rate / float(rises[-1] - rises[0]))
    return statistics.median(freqs) if freqs else 0.0


class BackchannelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pulse = vrpulse.PulseDaemon(sinks={SINK: "Test Speakers"}, sources={}).start()
        cls.saved_env = dict(os.environ)
        os.environ.update(cls.pulse.env())

    @classmethod
    def tearDownClass(cls):
        os.environ.clear()
        os.environ.update(cls.saved_env)
        cls.pulse.stop()

    def start_server(self):
        self.folder, self.port = vrtest.start_server(self, log_level=1, metadata=0)
        make_clip(self.folder)

    def url(self, query=""):
        return "rtsp://127.0.0.1:%d/%s%s" % (self.port, CLIP, "?" + query if query else "")

    def player(self, query="", headers=BACKCHANNEL):
        p = vrrtsp.Player(self.port, CLIP + ("?" + query if query else ""), headers=headers)
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200, p.sdp)
        return p

    def monitor(self, name):
        return Monitor(self.pulse, os.path.join(self.folder.path, name + ".raw"))

    def failure_text(self, extra=""):
        return "%s\nserver log tail:\n%s" % (extra, self.folder.log_text()[-3000:])

    def test_sdp_offer_and_codec_keys(self):
        self.start_server()
        p = self.player(headers="")
        self.assertEqual([t["media"] for t in p.tracks], ["video"], p.sdp)
        p.close()
        cases = [
            ("", "0 PCMU/8000/1", None),
            ("bce=G711", "0 PCMU/8000/1", None),
            ("bce=OPUS&bcsr=8000&bcch=1", "99 opus/48000/2", None),
            ("bce=aac&bcsr=16000", "99 MPEG4-GENERIC/16000/1", "config=1408"),
            ("bce=AAC&bcsr=48000&bcch=2", "99 MPEG4-GENERIC/48000/2", "config=1190"),
            ("bce=G726", "99 G726-16/8000/1", None),
            ("bcsr=0&bcch=0", "0 PCMU/8000/1", None),
            ("bcsr=-5&bcch=-1", "0 PCMU/8000/1", None),
            # Huge values are cut like the stream's own audio keys.
            ("bcsr=99999999999&bcch=100000", "99 PCMU/192000/8", None),
            ("bce=nonsense", "0 PCMU/8000/1", None),
        ]
        for query, rtpmap, fmtp in cases:
            with self.subTest(query=query):
                p = self.player(query)
                self.assertEqual([t["media"] for t in p.tracks], ["video", "audio"], p.sdp)
                back = p.tracks[1]
                self.assertEqual(back["control"], "audioback")
                self.assertEqual(back["rtpmap"], rtpmap)
                self.assertEqual(back["pt"], int(rtpmap.split()[0]))
                self.assertIn("a=sendonly", p.sdp)
                if fmtp:
                    self.assertIn(fmtp, back["fmtp"] or "", p.sdp)
                p.close()

    def test_gstreamer_sends_every_codec_over_tcp_and_udp(self):
        self.start_server()
        seconds = 3.0
        cases = [(codec, proto) for codec in ("PCMU", "AAC", "OPUS") for proto in ("tcp", "udp")]
        for codec, proto in cases:
            with self.subTest(codec=codec, proto=proto):
                mon = self.monitor("%s-%s" % (codec, proto))
                query = {"PCMU": "", "AAC": "bce=AAC&bcsr=48000", "OPUS": "bce=OPUS"}[codec]
                log = os.path.join(self.folder.path, "gst-%s-%s.txt" % (codec, proto))
                changes = self.folder.log_text().count("prev ssrc")
                with open(log, "wb") as out:
                    r = subprocess.run(["/usr/bin/python3", GST_SENDER, self.url(query), proto, str(seconds)],
                                       stdout=out, stderr=subprocess.STDOUT, timeout=180)
                with open(log, "rb") as f:
                    gst = f.read().decode("utf-8", "replace")[-2000:]
                # What the server still holds plays out, then the monitor
                # stops.
                time.sleep(1.5)
                samples = mon.stop()
                self.assertEqual(r.returncode, 0, self.failure_text(gst))
                span = sounding(samples)
                self.assertIsNotNone(span, self.failure_text("the monitor stayed silent\n" + gst))
                heard = (span[1] - span[0]) / float(Monitor.RATE)
                # As long as it was sent: played at the pace of the audio,
                # neither hurried nor stretched by holes.
                self.assertAlmostEqual(heard, seconds, delta=0.7, msg=self.failure_text(gst))
                self.assertAlmostEqual(pitch(samples, *span), HZ, delta=HZ * 0.02,
                                       msg=self.failure_text(gst))
                # A sender that changes its source once is told once.
                self.assertLessEqual(self.folder.log_text().count("prev ssrc") - changes, 1, self.failure_text(gst))

    def setup_udp_backchannel(self, p, client):
        status, h, _ = p.request("SETUP", p.url + "/audioback",
                                 "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n"
                                 % (client.getsockname()[1], client.getsockname()[1] + 1))
        self.assertEqual(status, 200)
        p.session = h["session"].split(";")[0]
        server_port = int(h["transport"].split("server_port=")[1].split("-")[0])
        self.assertEqual(p.play()[0], 200)
        return server_port

    def udp_socket(self, host="127.0.0.1"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.bind((host, 0))
        return s

    def test_udp_only_from_the_player(self):
        self.start_server()
        p = self.player()
        client = self.udp_socket()
        server_port = self.setup_udp_backchannel(p, client)
        dest = ("127.0.0.1", server_port)
        tone = ulaw_tone(1.5)
        strangers = [self.udp_socket("127.0.0.2"), self.udp_socket("127.0.0.1")]
        mon = self.monitor("strangers")
        for s in strangers:
            for pkt in paced(rtp_packets(tone)):
                s.sendto(pkt, dest)
        # Longer than the receive buffer: dropped whole, not cut.
        big = next(rtp_packets(ulaw_tone(0.5), per_packet=3000))
        for _ in range(10):
            client.sendto(big, dest)
        time.sleep(1.5)
        samples = mon.stop()
        self.assertIsNone(sounding(samples), self.failure_text("strangers were played"))
        self.assertTrue(vrtest.wait_for(lambda: "datagram of 3012 bytes dropped" in self.folder.log_text(), 30),
                        self.failure_text())

        mon = self.monitor("player")
        for pkt in paced(rtp_packets(ulaw_tone(2.0))):
            client.sendto(pkt, dest)
        time.sleep(1.5)
        samples = mon.stop()
        span = sounding(samples)
        self.assertIsNotNone(span, self.failure_text("the player's audio was not played"))
        self.assertAlmostEqual(pitch(samples, *span), HZ, delta=HZ * 0.02)
        self.assertEqual(p.teardown(), 200)

    def test_fast_sender_does_not_hold_up_other_sessions(self):
        self.start_server()
        p = self.player()
        self.assertEqual(vrbackchannel.setup_tcp(p), 200)
        other = vrrtsp.Player(self.port, CLIP)
        self.addCleanup(other.close)
        self.assertEqual(other.request("OPTIONS")[0], 200)

        # Garbage first: the receive side finds the back-channel's channel
        # again. Then 60 s of audio at ten times real time.
        p.sock.sendall(b"garbage between packets" + b"".join(interleaved(pkt, 8) for pkt in rtp_packets(ulaw_tone(0.2))))
        stop = threading.Event()
        errors = []

        def send_fast():
            try:
                for pkt in paced(rtp_packets(ulaw_tone(60)), speed=10):
                    if stop.is_set():
                        break
                    p.sock.sendall(interleaved(pkt, 8))
            except OSError as e:
                errors.append(e)

        sender = threading.Thread(target=send_fast)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stop.set)
        waits = []
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            t0 = time.monotonic()
            self.assertEqual(other.request("OPTIONS")[0], 200)
            waits.append(time.monotonic() - t0)
            time.sleep(0.05)
        stop.set()
        sender.join()
        self.assertEqual(errors, [])
        waits.sort()
        p90 = waits[len(waits) * 9 // 10]
        print("OPTIONS while a sender runs at 10x: median %.1f ms, 90%% %.1f ms, max %.1f ms over %d"
              % (1000 * waits[len(waits) // 2], 1000 * p90, 1000 * waits[-1], len(waits)))
        # A receive thread that waits for room in the play queue answers
        # most of them a few hundred milliseconds late.
        self.assertLess(p90, 0.1, self.failure_text())
        self.assertLess(waits[-1], 0.3, self.failure_text())
        self.assertTrue(vrtest.wait_for(lambda: "play queue full, audio dropped" in self.folder.log_text(), 30))
        self.assertEqual(self.folder.log_text().count("play queue full"), 1)
        # The session still works.
        self.assertEqual(p.request("GET_PARAMETER")[0], 200)

    def test_play_fails_without_sound_server(self):
        os.environ["PULSE_SERVER"] = "unix:" + os.path.join(self.pulse.dir, "no-such-socket")
        try:
            self.start_server()
        finally:
            os.environ.update(self.pulse.env())
        p = self.player()
        status, h, _ = p.request("SETUP", p.url + "/audioback",
                                 "Transport: RTP/AVP/TCP;unicast;interleaved=8-9\r\n")
        self.assertEqual(status, 200)
        p.session = h["session"].split(";")[0]
        with self.assertRaises((ConnectionError, OSError)):
            p.play()
        self.assertTrue(vrtest.wait_for(lambda: "rtsp_bc_init_audio failed" in self.folder.log_text(), 30),
                        self.failure_text())
        # Without the back-channel the same stream plays.
        q = self.player(headers="")
        self.assertEqual(q.setup_all(), 200)
        self.assertEqual(q.play()[0], 200)

    def send_tone(self, name, seconds, proto="tcp"):
        """Runs the GStreamer sender for seconds; (exit code, its output)."""
        log = os.path.join(self.folder.path, "gst-%s.txt" % name)
        with open(log, "wb") as out:
            r = subprocess.run(["/usr/bin/python3", GST_SENDER, self.url(), proto, str(seconds)],
                               stdout=out, stderr=subprocess.STDOUT, timeout=180)
        with open(log, "rb") as f:
            return r.returncode, f.read().decode("utf-8", "replace")[-2000:]

    def test_playback_after_the_sound_server_restarts(self):
        self.start_server()
        # Whatever happens, the daemon runs again for the other tests.
        self.addCleanup(lambda: self.pulse.proc is not None or self.pulse.start())
        log = os.path.join(self.folder.path, "gst-killed.txt")
        with open(log, "wb") as out:
            sender = subprocess.Popen(["/usr/bin/python3", GST_SENDER, self.url(), "tcp", "6"],
                                      stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: sender.poll() is not None or sender.kill())
        self.assertTrue(vrtest.wait_for(lambda: b"sending" in open(log, "rb").read(), 90), self.failure_text())
        self.pulse.kill()
        self.assertTrue(vrtest.wait_for(
            lambda: "[ERROR] pulse_audio, the sound server connection of the playback stream failed"
            in self.folder.log_text(), 30), self.failure_text())
        self.assertTrue(vrtest.wait_for(lambda: "audio output lost" in self.folder.log_text(), 30),
                        self.failure_text())
        # The session's own stream goes on to the sender's end.
        self.assertEqual(sender.wait(120), 0, self.failure_text(open(log, "rb").read().decode("utf-8", "replace")))
        # The loss is told once, not for every piece of audio after it.
        self.assertLessEqual(self.folder.log_text().count("segment dropped"), 1, self.failure_text())

        self.pulse.start()
        mon = self.monitor("restarted")
        code, gst = self.send_tone("restarted", 2.0)
        time.sleep(1.5)
        samples = mon.stop()
        self.assertEqual(code, 0, self.failure_text(gst))
        span = sounding(samples)
        self.assertIsNotNone(span, self.failure_text("the monitor stayed silent\n" + gst))
        self.assertAlmostEqual(pitch(samples, *span), HZ, delta=HZ * 0.02, msg=self.failure_text(gst))


if __name__ == "__main__":
    unittest.main()
