"""Microphones and loop-back through a private PulseAudio daemon: the
endpoint lists, every audio codec decoded by ffmpeg at the tone's frequency,
GStreamer playing AAC and Opus, one record stream shared by two sessions,
and a desktop with audio whose two RTP clocks run at their SDP rates. The
daemon killed while audio plays: the audio session ends (BYE, closed
connection) with an ERROR logged, a desktop with audio keeps its video, and
once the daemon is back a new session hears the tone."""
import math
import os
import struct
import subprocess
import unittest

import vrdesktop
import vrpulse
import vrrtsp
import vrtest

MIC_HZ, SPEAKER_HZ = 440, 1000


class AudioDeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pulse = vrpulse.PulseDaemon(sinks={"vr_speaker": "Test Speakers"},
                                        sources={"vr_mic": ("Test Microphone", MIC_HZ)}).start()
        cls.saved_env = dict(os.environ)
        os.environ.update(cls.pulse.env())
        cls.pulse.play_tone("vr_speaker", SPEAKER_HZ)

    @classmethod
    def tearDownClass(cls):
        os.environ.clear()
        os.environ.update(cls.saved_env)
        cls.pulse.stop()

    def start_server(self, **extra):
        settings = dict(log_level=1, metadata=0)
        settings.update(extra)
        self.folder, self.port = vrtest.start_server(self, **settings)

    def url(self, path):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, path)

    def decode_tone(self, path, seconds=2):
        """ffmpeg's decode of the stream as 8 kHz mono; (exit code, frequency, stderr)."""
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-rtsp_transport", "tcp",
                            "-i", self.url(path), "-t", str(seconds), "-ac", "1", "-ar", "8000", "-f", "s16le", "-"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        return r.returncode, vrrtsp.tone_frequency(r.stdout, 8000), r.stderr.decode()

    def test_endpoint_lists(self):
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        for kind in ("audiodevice", "device", "AudioDevice"):
            code, out = folder.run("-l", kind)
            text = out.decode()
            self.assertIn("Available audio capture device : ", text, kind)
            mic = text.index("index : 0, name : Test Microphone\r\n")
            speakers = text.index("index : 1, name : Test Speakers\r\n")
            self.assertLess(mic, speakers)

    def test_every_codec_at_the_tone_frequency(self):
        self.start_server()
        cases = [("audiodevice0?ae=PCMU", MIC_HZ), ("audiodevice0?ae=PCMA", MIC_HZ),
                 ("audiodevice0?ae=G722", MIC_HZ), ("audiodevice0?ae=G726", MIC_HZ),
                 ("audiodevice0?ae=G726&ab=32", MIC_HZ), ("audiodevice0?ae=AAC", MIC_HZ),
                 ("audiodevice0?ae=OPUS", MIC_HZ), ("audiodevice0?ae=PCMA&sr=16000&ch=2", MIC_HZ),
                 ("audiodevice1?ae=AAC&sr=48000&ch=2", SPEAKER_HZ), ("audiodevice=Test%20Speakers?ae=PCMU", SPEAKER_HZ),
                 ("audiodevice='test microphone'?ae=OPUS", MIC_HZ)]
        for path, hz in cases:
            with self.subTest(path=path):
                code, freq, err = self.decode_tone(path)
                self.assertEqual(code, 0, err)
                self.assertAlmostEqual(freq, hz, delta=hz * 0.02)

    def test_sdp_payload_types(self):
        self.start_server()
        cases = [("audiodevice0?ae=PCMU", 0, "PCMU/8000/1"), ("audiodevice0?ae=PCMA", 8, "PCMA/8000/1"),
                 ("audiodevice0?ae=PCMA&sr=16000", 97, "PCMA/16000/1"), ("audiodevice0?ae=G722", 9, "G722/16000/1"),
                 ("audiodevice0?ae=G726&ab=24", 97, "G726-24/8000/1"), ("audiodevice0?ae=G726&ab=64", 97, "G726-40/8000/1"),
                 ("audiodevice0?ae=OPUS", 97, "opus/48000/2"), ("audiodevice0?ae=AAC&sr=44000", 97, "MPEG4-GENERIC/44100/1")]
        for path, pt, rtpmap in cases:
            with self.subTest(path=path):
                p = vrrtsp.Player(self.port, path)
                self.addCleanup(p.close)
                self.assertEqual(p.describe(), 200)
                audio = [t for t in p.tracks if t["media"] == "audio"]
                self.assertEqual(len(audio), 1, p.sdp)
                self.assertEqual(audio[0]["pt"], pt)
                self.assertEqual(audio[0]["rtpmap"], "%d %s" % (pt, rtpmap))
                if "AAC" in path:
                    self.assertIn("config=", audio[0]["fmtp"] or "")
                p.close()

    def test_gstreamer_plays_aac_and_opus(self):
        self.start_server()
        for codec in ("AAC", "OPUS"):
            with self.subTest(codec=codec):
                out = os.path.join(self.folder.path, "gst-%s.raw" % codec)
                played, text = vrtest.gst_play(
                    ["rtspsrc", "location=" + self.url("audiodevice0?ae=" + codec),
                     "protocols=tcp", "!", "decodebin", "!", "audioconvert", "!", "audioresample", "!",
                     "audio/x-raw,format=S16LE,rate=8000,channels=1", "!", "identity", "eos-after=150", "!",
                     "filesink", "location=" + out])
                self.assertTrue(played, text)
                with open(out, "rb") as f:
                    pcm = f.read()
                self.assertGreater(len(pcm), 8000)
                self.assertAlmostEqual(vrrtsp.tone_frequency(pcm, 8000), MIC_HZ, delta=MIC_HZ * 0.02)

    def test_two_sessions_share_one_record_stream(self):
        self.start_server()
        self.assertEqual(self.pulse.source_outputs(), [])
        players = []
        for codec in ("PCMU", "AAC"):
            p = vrrtsp.Player(self.port, "audiodevice0?ae=" + codec)
            self.addCleanup(p.close)
            self.assertEqual(p.describe(), 200)
            self.assertEqual(p.setup_all(), 200)
            self.assertEqual(p.play()[0], 200)
            players.append(p)
        for p in players:
            p.collect(until=lambda q: len(q.packets) >= 20, seconds=20)
            self.assertGreaterEqual(len(p.packets), 20)
        self.assertEqual(len(self.pulse.source_outputs()), 1)
        self.assertEqual({p.packets[-1].pt for p in players}, {0, 97})
        for p in players:
            self.assertEqual(p.teardown(), 200)
        self.assertTrue(vrtest.wait_for(lambda: self.pulse.source_outputs() == [], 20),
                        self.pulse.source_outputs())

    def test_desktop_with_audio_clocks(self):
        desktop = vrdesktop.Desktop(320, 240).start()
        self.addCleanup(desktop.stop)
        os.environ["DISPLAY"] = desktop.display
        self.addCleanup(os.environ.pop, "DISPLAY", None)
        self.start_server()
        p = vrrtsp.Player(self.port, "duzedirevo+audiodevice0?ae=AAC&sr=48000&fps=15")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual([t["media"] for t in p.tracks], ["video", "audio"], p.sdp)
        self.assertEqual(p.setup_all(), 200)
        self.assertEqual(p.play()[0], 200)
        # The clocks are measured against this player's arrival times, which
        # a loaded machine delays: the start (the server still warming up)
        # is left out, and a long window makes one late read a small error.
        p.collect(seconds=3)
        p.packets.clear()
        p.collect(seconds=15)
        for media in ("video", "audio"):
            track = next(t for t in p.tracks if t["media"] == media)
            pkts = p.channel_packets(media)
            self.assertGreater(len(pkts), 20, media)
            rate = vrrtsp.clock_rate(track["rtpmap"])
            self.assertAlmostEqual(vrrtsp.measured_clock(pkts, rate), rate, delta=rate * 0.1, msg=media)
        p.teardown()


def rms(pcm_s16le):
    n = len(pcm_s16le) // 2
    if n == 0:
        return 0.0
    s = struct.unpack("<%dh" % n, pcm_s16le[:2 * n])
    return math.sqrt(sum(v * v for v in s) / n)


class SoundServerRestartTest(unittest.TestCase):
    """Each test kills its own daemon mid-stream and starts it again."""

    def setUp(self):
        self.pulse = vrpulse.PulseDaemon(sinks={"vr_speaker": "Test Speakers"},
                                         sources={"vr_mic": ("Test Microphone", MIC_HZ)}).start()
        self.addCleanup(self.pulse.stop)
        saved = dict(os.environ)
        os.environ.update(self.pulse.env())
        self.addCleanup(os.environ.update, saved)
        self.addCleanup(os.environ.clear)

    def start_server(self):
        self.folder, self.port = vrtest.start_server(self, log_level=1, metadata=0)

    def url(self, path):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, path)

    def failure_text(self, extra=""):
        return "%s\nserver log tail:\n%s" % (extra, self.folder.log_text()[-3000:])

    def playing(self, path):
        """A player of path that has sent PLAY."""
        p = vrrtsp.Player(self.port, path)
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(), 200)
        self.assertEqual(p.play()[0], 200)
        return p

    def lost_logged(self):
        line = "[ERROR] pulse_audio, the sound server connection of the record stream on vr_mic failed"
        return vrtest.wait_for(lambda: line in self.folder.log_text(), 30)

    def hear_tone_again(self):
        """After the daemon is back, a new session's decoded audio is the
        microphone's sine, not silence."""
        self.pulse.start()
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-rtsp_transport", "tcp",
                            "-i", self.url("audiodevice0?ae=PCMU"), "-t", "3", "-ac", "1", "-ar", "8000",
                            "-f", "s16le", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        self.assertEqual(r.returncode, 0, self.failure_text(r.stderr.decode()))
        self.assertGreater(len(r.stdout), 8000 * 2, self.failure_text())
        # The sine source plays at a tenth of full scale: far above silence.
        self.assertGreater(rms(r.stdout), 500, self.failure_text())
        self.assertAlmostEqual(vrrtsp.tone_frequency(r.stdout, 8000), MIC_HZ, delta=MIC_HZ * 0.02)

    def test_audio_session_ends_and_the_next_one_hears_the_tone(self):
        self.start_server()
        out = os.path.join(self.folder.path, "before.raw")
        with open(out, "wb") as f:
            player = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                       "-i", self.url("audiodevice0?ae=PCMU"), "-ac", "1", "-ar", "8000",
                                       "-f", "s16le", "-"], stdout=f, stderr=subprocess.PIPE)
        self.addCleanup(lambda: player.poll() is not None or player.kill())
        self.assertTrue(vrtest.wait_for(lambda: os.path.getsize(out) >= 8000, 60), self.failure_text())
        self.pulse.kill()
        # The player's session ends by itself instead of waiting for ever.
        try:
            player.wait(30)
        except subprocess.TimeoutExpired:
            self.fail(self.failure_text("the player still waits for audio"))
        self.assertTrue(self.lost_logged(), self.failure_text())
        self.assertIn("audio device 0 lost, the session ends", self.folder.log_text())
        self.hear_tone_again()

    def test_session_sees_bye_and_close(self):
        self.start_server()
        p = self.playing("audiodevice0?ae=PCMA")
        p.collect(until=lambda q: len(q.packets) >= 20, seconds=30)
        self.assertGreaterEqual(len(p.packets), 20)
        self.pulse.kill()
        self.assertTrue(vrtest.wait_for(p.closed, 30), self.failure_text("the connection stayed open"))
        self.assertTrue(any(ch == 1 and vrrtsp.has_bye(data) for ch, data in p.rtcp), self.failure_text(repr(p.rtcp)))
        self.assertTrue(self.lost_logged(), self.failure_text())

    def test_desktop_keeps_its_video_without_audio(self):
        desktop = vrdesktop.Desktop(320, 240).start()
        self.addCleanup(desktop.stop)
        os.environ["DISPLAY"] = desktop.display
        self.start_server()
        p = self.playing("duzedirevo+audiodevice0?ae=PCMU&fps=10")
        p.collect(until=lambda q: len(q.channel_packets("audio")) >= 10 and len(q.channel_packets("video")) >= 5,
                  seconds=30)
        self.pulse.kill()
        audio_ch = next(t["channel"] for t in p.tracks if t["media"] == "audio")
        p.collect(until=lambda q: any(ch == audio_ch + 1 and vrrtsp.has_bye(d) for ch, d in q.rtcp), seconds=30)
        self.assertTrue(any(ch == audio_ch + 1 and vrrtsp.has_bye(d) for ch, d in p.rtcp), self.failure_text())
        audio_then = len(p.channel_packets("audio"))
        video_then = len(p.channel_packets("video"))
        p.collect(seconds=3)
        self.assertGreater(len(p.channel_packets("video")), video_then + 5, self.failure_text("video stopped"))
        self.assertEqual(len(p.channel_packets("audio")), audio_then)
        self.assertTrue(self.lost_logged(), self.failure_text())
        self.assertIn("audio device 0 lost, the session goes on without audio", self.folder.log_text())
        self.assertEqual(p.teardown(), 200)
        self.hear_tone_again()


if __name__ == "__main__":
    unittest.main()
