"""Vidrelay relays sources that are not RTSP: an MJPEG camera on Python's
http.server (open and Digest-protected), an SRT listener fed by ffmpeg, and
nginx-rtmp fed by ffmpeg as FLV with H.264 + AAC and H.264 + PCMU, directly
and through a SOCKS4 proxy the URL names. Each proxy is served as RTSP: ffprobe sees the source's codecs, ffmpeg -xerror
decodes the relay, and the banner lists the proxies."""
import os
import subprocess
import tempfile
import shutil
import unittest

import vrrtsp
import vrtest
import vrupstream

SUPPORT = os.path.dirname(vrupstream.__file__)


class Peer:
    """A background peer with its output in a file, for failure messages."""

    def __init__(self, args, log):
        self.log = log
        self.out = open(log, "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def tail(self):
        with open(self.log, "rb") as f:
            text = f.read()[-1500:].decode("utf-8", "replace")
        return "%s (%s): %s" % (os.path.basename(self.log), "running" if self.proc.poll() is None else
                                "exited %s" % self.proc.returncode, text)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()


def lavfi_av(audio):
    """ffmpeg input and codec arguments of a live 320x240 H.264 test picture
    with a tone in the given audio codec arguments; four slices per picture,
    as x264's sliced threads make them, so a picture's slices must reach the
    player with one time stamp."""
    return ["-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
            "-x264-params", "slices=4",
            "-pix_fmt", "yuv420p", *audio]


class PullRelayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vrpull")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.peers = []

    def peer(self, name, args):
        p = Peer(args, os.path.join(self.tmp, name + ".log"))
        self.peers.append(p)
        self.addCleanup(p.stop)
        return p

    def why(self, folder):
        return "\n".join([p.tail() for p in self.peers] + [folder.log_text()[-3000:]])

    def relay(self, *proxies):
        return vrtest.start_server(self, proxy=vrupstream.proxies_setting(*proxies))

    def expect_relayed(self, folder, url, codecs, seconds=3, size=("320", "240")):
        streams = vrtest.wait_for(lambda: vrupstream.probe(url), 90, interval=1)
        names = [s.get("codec_name") for s in streams]
        for c in codecs:
            self.assertIn(c, names, (streams, self.why(folder)))
        video = [s for s in streams if s.get("codec_name") == codecs[0]][0]
        self.assertEqual((video.get("width"), video.get("height")), size)
        code, text = vrupstream.decode(url, seconds=seconds, timeout=seconds + 60)
        self.assertEqual(code, 0, text + self.why(folder))

    def test_mjpeg_camera(self):
        frames = os.path.join(self.tmp, "frames")
        os.mkdir(frames)
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-frames:v", "25", "-pix_fmt", "yuvj420p", "-q:v", "5",
                        # RTP/JPEG carries only the standard Huffman tables.
                        "-huffman", "default", os.path.join(frames, "%03d.jpg")],
                       check=True)
        port = vrtest.free_port()
        cam = self.peer("camera", ["/usr/bin/python3", os.path.join(SUPPORT, "mjpeg_server.py"), "--dir", frames,
                                   "--port", str(port), "--user", "cam", "--password", "s3cret"])
        self.assertTrue(vrtest.wait_for(lambda: "READY" in cam.tail(), 30), cam.tail())
        folder, rtsp = self.relay(
            vrupstream.proxy_xml("mjpeg", "http://127.0.0.1:%d/cam.mjpg?dashes=4" % port),
            vrupstream.proxy_xml("mjpegauth", "http://127.0.0.1:%d/cam.mjpg?auth=digest&burst=3" % port,
                                 user="cam", password="s3cret"))
        for line in ("play proxy streams from this server using the URL:", "rtsp://127.0.0.1:%d/mjpeg" % rtsp,
                     "rtsp://127.0.0.1:%d/mjpegauth" % rtsp):
            self.assertIn(line.encode(), folder.read_output())
        for key in ("mjpeg", "mjpegauth"):
            with self.subTest(key=key):
                self.expect_relayed(folder, "rtsp://127.0.0.1:%d/%s" % (rtsp, key), ["mjpeg"])

    def test_srt_listener(self):
        port = vrtest.free_port()
        sender = self.peer("ffmpeg_srt", ["ffmpeg", "-v", "error", "-nostdin",
                                          *lavfi_av(["-c:a", "aac", "-ac", "2", "-b:a", "96k"]),
                                          "-f", "mpegts", "srt://127.0.0.1:%d?mode=listener" % port])
        # Connected at start, retrying until the listener is up.
        folder, rtsp = self.relay(vrupstream.proxy_xml("srtcam", "srt://127.0.0.1:%d" % port, ondemand=0))
        self.assertIn(("rtsp://127.0.0.1:%d/srtcam" % rtsp).encode(), folder.read_output())
        self.assertTrue(vrtest.wait_for(lambda: "evt = 68" in folder.log_text(), 150), self.why(folder))
        self.expect_relayed(folder, "rtsp://127.0.0.1:%d/srtcam" % rtsp, ["h264", "aac"], seconds=20)
        self.assertIsNone(sender.proc.poll(), sender.tail())

    def nginx_rtmp(self):
        """nginx with the RTMP module on a free port; the port."""
        port = vrtest.free_port()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log %s/error.log info;\n"
                    "pid %s/nginx.pid;\nload_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                    "events { worker_connections 64; }\n"
                    "rtmp { server { listen 127.0.0.1:%d; application live { live on; } } }\n"
                    % (self.tmp, self.tmp, port))
        nginx = self.peer("nginx", ["nginx", "-p", self.tmp, "-c", conf])
        self.assertTrue(vrtest.wait_for(lambda: vrtest.tcp_open(port), 30), nginx.tail())
        return port

    def test_rtmp_through_nginx(self):
        port = self.nginx_rtmp()
        cases = {"aac": (["-c:a", "aac", "-ac", "2", "-b:a", "96k"], "aac"),
                 "aacmono": (["-c:a", "aac", "-ac", "1", "-b:a", "64k"], "aac"),
                 "pcmu": (["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"], "pcm_mulaw")}
        for name, (audio, _) in cases.items():
            self.peer("ffmpeg_" + name, ["ffmpeg", "-v", "error", "-nostdin", *lavfi_av(audio), "-f", "flv",
                                         "rtmp://127.0.0.1:%d/live/%s" % (port, name)])
        folder, rtsp = self.relay(*[vrupstream.proxy_xml("rtmp" + name, "rtmp://127.0.0.1:%d/live/%s" % (port, name))
                                    for name in cases])
        for name, (_, acodec) in cases.items():
            with self.subTest(audio=name):
                self.expect_relayed(folder, "rtsp://127.0.0.1:%d/rtmp%s" % (rtsp, name), ["h264", acodec])
        # The AAC descriptions say what the AudioSpecificConfig says (nginx
        # passes no "stereo" in the metadata): 44100 Hz, 2 then 1 channel.
        for name, rtpmap, config in (("aac", "MPEG4-GENERIC/44100/2", "config=1210"),
                                     ("aacmono", "MPEG4-GENERIC/44100/1", "config=1208")):
            with self.subTest(sdp=name):
                player = vrrtsp.Player(rtsp, "rtmp" + name)
                self.addCleanup(player.close)
                self.assertEqual(player.describe(), 200, self.why(folder))
                audio = [t for t in player.tracks if t["media"] == "audio"]
                self.assertEqual(len(audio), 1, player.sdp)
                self.assertTrue(audio[0]["rtpmap"].endswith(rtpmap), player.sdp)
                self.assertIn(config, audio[0]["fmtp"].lower(), player.sdp)

    def test_rtmp_through_socks4_proxy(self):
        port = self.nginx_rtmp()
        self.peer("ffmpeg", ["ffmpeg", "-v", "error", "-nostdin", *lavfi_av(["-c:a", "aac", "-ac", "2"]), "-f", "flv",
                             "rtmp://127.0.0.1:%d/live/s" % port])
        socks_port = vrtest.free_port()
        socks = self.peer("socks4", ["/usr/bin/python3", os.path.join(SUPPORT, "socks4_proxy.py"), "--port",
                                     str(socks_port)])
        self.assertTrue(vrtest.wait_for(lambda: "READY" in socks.tail(), 30), socks.tail())
        # librtmp's URL option names the proxy.
        folder, rtsp = self.relay(vrupstream.proxy_xml(
            "viasocks", "rtmp://127.0.0.1:%d/live/s socks=127.0.0.1:%d" % (port, socks_port)))
        self.expect_relayed(folder, "rtsp://127.0.0.1:%d/viasocks" % rtsp, ["h264", "aac"])
        self.assertIn("CONNECT 127.0.0.1:%d" % port, socks.tail())


if __name__ == "__main__":
    unittest.main()
