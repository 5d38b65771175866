"""Vidrelay relays a GStreamer RTSP server: every payload format over TCP
and UDP upstream reaches ffprobe/ffmpeg with the upstream's codecs and
size; two viewers of an on-demand proxy share one upstream connection that
is torn down when both leave; a proxy that is not on demand connects at
start; the banner lists the proxy addresses; a proxy whose upstream is down
answers 503."""
import concurrent.futures
import subprocess
import time
import unittest

import vrrtsp
import vrtest
import vrupstream

# mount -> (video codec, audio codec) as ffprobe names them
FORMATS = {
    "h264aac": ("h264", "aac"),
    "h265pcmu": ("hevc", "pcm_mulaw"),
    "jpegpcma": ("mjpeg", "pcm_alaw"),
    "mp4vg722": ("mpeg4", "adpcm_g722"),
    "mp4vopus": ("mpeg4", "opus"),
}


class RelayTest(unittest.TestCase):
    def setUp(self):
        # One upstream per test: a test never inherits another's sessions.
        self.gst = vrupstream.GstServer().start()
        self.addCleanup(self.gst.stop)

    def start_relay(self, *proxies, **extra):
        settings = dict(proxy=vrupstream.proxies_setting(*proxies))
        settings.update(extra)
        return vrtest.start_server(self, **settings)

    def test_every_format_over_tcp_and_udp(self):
        # The GStreamer server aborts when one shared media gets TCP and UDP
        # clients at once (an assertion in its tee handling): UDP proxies
        # pull from a second server.
        udp_gst = vrupstream.GstServer().start()
        self.addCleanup(udp_gst.stop)
        upstream = {"TCP": self.gst, "UDP": udp_gst}
        proxies = []
        for mount in FORMATS:
            for transfer in ("TCP", "UDP"):
                proxies.append(vrupstream.proxy_xml("%s_%s" % (mount, transfer.lower()),
                                                    upstream[transfer].url(mount), transfer, ondemand=0))
        folder, port = self.start_relay(*proxies)
        # Connected at start: the encoders upstream may take their time to
        # start on a loaded machine, so all play before the first viewer.
        # A proxy whose first attempt fails retries after its back-off.
        self.assertTrue(vrtest.wait_for(lambda: folder.log_text().count("evt = 3") >= len(proxies), 150),
                        "\n".join([folder.log_text()[-3000:], self.gst.describe(), udp_gst.describe()]))
        for line in ("play proxy streams from this server using the URL:",
                     "rtsp://127.0.0.1:%d/h264aac_tcp" % port, "rtsp://127.0.0.1:%d/mp4vopus_udp" % port):
            self.assertIn(line.encode(), folder.read_output())
        def check(job):
            mount, transfer = job
            url = "rtsp://127.0.0.1:%d/%s_%s" % (port, mount, transfer)
            streams = vrupstream.probe(url)
            decoded = vrupstream.decode(url, seconds=2) if transfer == "tcp" else (0, "")
            return streams, decoded

        jobs = [(m, t) for m in FORMATS for t in ("tcp", "udp")]
        # Two players at a time: the server has four session slots, and a
        # closing session holds its slot a moment longer.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = dict(zip(jobs, pool.map(check, jobs)))
        for (mount, transfer), (streams, (code, text)) in results.items():
            vcodec, acodec = FORMATS[mount]
            with self.subTest(mount=mount, transfer=transfer):
                codecs = [s.get("codec_name") for s in streams]
                self.assertIn(vcodec, codecs, (streams, folder.log_text()[-3000:], self.gst.describe(), udp_gst.describe()))
                self.assertIn(acodec, codecs, streams)
                video = [s for s in streams if s.get("codec_name") == vcodec][0]
                if vcodec != "mpeg4":
                    # ffprobe reads MPEG-4 sizes only from frames.
                    self.assertEqual((video.get("width"), video.get("height")), ("320", "240"))
                self.assertEqual(code, 0, text)

    def test_untimed_upstream_video_advances(self):
        """The MPEG-4 video of the GStreamer server carries one RTP time
        stamp for every frame: relayed, its frames still advance in time
        (mapped from that stamp they stood at one instant for seconds)."""
        folder, port = self.start_relay(vrupstream.proxy_xml("m", self.gst.url("mp4vopus"), ondemand=0))
        self.assertTrue(vrtest.wait_for(lambda: "evt = 3" in folder.log_text(), 60), folder.log_text()[-3000:])
        p = vrrtsp.Player(port, "m")
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(), 200)
        self.assertEqual(p.play()[0], 200)
        p.collect(seconds=6)
        frames = [x for x in p.channel_packets("video") if x.marker]
        frames = [x for x in frames if x.arrival > frames[0].arrival + 1.5] if frames else []
        pairs = [(a, b) for a, b in zip(frames, frames[1:]) if b.arrival - a.arrival >= 0.3]
        self.assertGreaterEqual(len(pairs), 2, [(x.ts, x.arrival) for x in frames])
        for a, b in pairs:
            self.assertGreater((b.ts - a.ts) & 0xFFFFFFFF, 0, [(x.ts, x.arrival) for x in frames])

    def test_passed_through_nal_units_are_the_upstreams(self):
        folder, port = self.start_relay(vrupstream.proxy_xml("cam", self.gst.url("h264"), ondemand=0))
        tmp = folder.path

        def capture(url, seconds, name):
            return subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", str(seconds),
                                     "-an", "-c:v", "copy", "-f", "h264", "-y", "%s/%s" % (tmp, name)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def nal_units(name):
            data = open("%s/%s" % (tmp, name), "rb").read()
            units = [u.strip(b"\x00") for u in data.split(b"\x00\x00\x01")]
            # Slices only: parameter sets and SEI may be repeated or made anew.
            return {u for u in units if u and (u[0] & 0x1F) in (1, 5)}

        # The shared upstream session feeds both captures the same stream;
        # the relayed window lies inside the direct one.
        direct = capture(self.gst.url("h264"), 10, "direct.h264")
        self.assertEqual(vrupstream.decode("rtsp://127.0.0.1:%d/cam" % port, seconds=1)[0], 0)
        relayed = capture("rtsp://127.0.0.1:%d/cam" % port, 3, "relayed.h264")
        self.assertEqual(relayed.wait(60), 0, relayed.stdout.read())
        self.assertEqual(direct.wait(60), 0, direct.stdout.read())
        got, want = nal_units("relayed.h264"), nal_units("direct.h264")
        self.assertGreater(len(got), 10)
        self.assertLessEqual(len(got - want), 2, "relayed slices differ from the upstream's")

    def test_default_client_and_late_joiner_decode(self):
        folder, port = self.start_relay(vrupstream.proxy_xml("cam", self.gst.url("h264aac")))
        url = "rtsp://127.0.0.1:%d/cam" % port
        first = subprocess.Popen(["ffmpeg", "-v", "error", "-xerror", "-i", url, "-t", "6", "-f", "null", "-"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        code, text = vrupstream.decode(url, seconds=2, extra=("-rtsp_transport", "udp"))
        self.assertEqual(code, 0, text)
        self.assertEqual(first.wait(40), 0, first.stdout.read())

    def test_sharing_and_lifetime(self):
        fwd = vrupstream.Forwarder(self.gst.port)
        self.addCleanup(fwd.close)
        always = vrupstream.Forwarder(self.gst.port)
        self.addCleanup(always.close)
        folder, port = self.start_relay(
            vrupstream.proxy_xml("shared", "rtsp://127.0.0.1:%d/h264" % fwd.port),
            vrupstream.proxy_xml("always", "rtsp://127.0.0.1:%d/h264" % always.port, ondemand=0))
        # Not on demand: connected and playing with nobody watching.
        self.assertTrue(vrtest.wait_for(lambda: always.requests("PLAY") >= 1, 20), always.sent[:2000])
        self.assertEqual(fwd.connections, 0)
        url = "rtsp://127.0.0.1:%d/shared" % port
        viewers = [subprocess.Popen(["ffmpeg", "-v", "error", "-i", url, "-t", "4", "-f", "null", "-"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                   for _ in range(2)]
        for v in viewers:
            self.assertEqual(v.wait(40), 0, v.stdout.read())
        self.assertEqual(fwd.connections, 1, "two viewers share one upstream connection")
        self.assertTrue(vrtest.wait_for(lambda: fwd.requests("TEARDOWN") == 1 and fwd.open_connections == 0, 20),
                        fwd.sent[-1000:])
        # A new viewer makes a new connection.
        self.assertEqual(vrupstream.decode(url, seconds=1)[0], 0)
        self.assertEqual(fwd.connections, 2)

    def test_unknown_name_case_and_dead_upstream(self):
        dead = vrtest.free_port()
        folder, port = self.start_relay(vrupstream.proxy_xml("cam1", self.gst.url("h264")),
                                        vrupstream.proxy_xml("gone", "rtsp://127.0.0.1:%d/x" % dead))
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/Cam1" % port), [])
        # A DESCRIBE for a dead upstream fails in bounded time while another
        # viewer keeps decoding.
        viewer = subprocess.Popen(["ffmpeg", "-v", "error", "-xerror", "-i", "rtsp://127.0.0.1:%d/cam1" % port,
                                   "-t", "8", "-f", "null", "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        start = time.monotonic()
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/gone" % port), [])
        self.assertLess(time.monotonic() - start, 12)
        self.assertEqual(viewer.wait(40), 0, viewer.stdout.read())
        self.assertIn(b"proxy uninit, key = gone", folder.log_text().encode())
        # The configured stream exists, its source does not answer: 503, not
        # the 404 of a name nobody configured.
        for path, status in (("gone", 503), ("nosuchstream", 404)):
            with self.subTest(path=path):
                p = vrrtsp.Player(port, path)
                self.addCleanup(p.close)
                self.assertEqual(p.describe(), status)


if __name__ == "__main__":
    unittest.main()
