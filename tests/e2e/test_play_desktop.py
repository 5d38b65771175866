"""The desktop reaches real players: ffprobe/ffmpeg over TCP and UDP with
every video codec, GStreamer's rtspsrc, RTSPS, SRTP, Digest, four players
on one capture, and RTCP sender reports on the UDP RTCP port."""
import os
import socket
import struct
import subprocess
import time
import unittest

import vrdesktop
import vrtest

W, H = 320, 240
USER, PASSWORD = "viewer", "s3cret"


def output_cfg(url, codec="H264", width=W, height=H, fps=15):
    return ("<url>%s</url><video><codec>%s</codec><width>%d</width><height>%d</height>"
            "<framerate>%d</framerate><bitrate>256</bitrate></video>" % (url, codec, width, height, fps))


class PlayTest(vrdesktop.DesktopTestCase):
    WIDTH, HEIGHT = W, H

    def start_server(self, certs=False, **extra):
        settings = dict(log_level=2, metadata=0, udp_base_port=vrtest.free_udp_range(owner=self))
        settings["output"] = output_cfg("duzedirevo")
        settings.update(extra)
        self.folder, self.port = vrtest.start_server(self, certs, **settings)

    def url(self, path="duzedirevo", scheme="rtsp", port=None, auth=""):
        return "%s://%s127.0.0.1:%d/%s" % (scheme, auth, port or self.port, path)

    def ffprobe(self, url, transport="tcp", timeout=60):
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return r.returncode, r.stdout.decode().strip(), r.stderr.decode()

    def ffmpeg_decode(self, url, transport="tcp", seconds=3):
        r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-rtsp_transport", transport, "-i", url,
                            "-t", str(seconds), "-f", "null", "-"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        return r.returncode, r.stderr.decode()

    def test_h264_over_tcp_and_udp(self):
        self.start_server()
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                code, out, err = self.ffprobe(self.url(), transport)
                self.assertEqual((code, out), (0, "h264,%d,%d" % (W, H)), err)
                code, err = self.ffmpeg_decode(self.url(), transport)
                self.assertEqual(code, 0, err)

    def test_codecs_by_query(self):
        self.start_server()
        for query, name in (("ve=H265", "hevc"), ("ve=MP4", "mpeg4"), ("ve=JPEG", "mjpeg")):
            for transport in ("tcp", "udp"):
                with self.subTest(query=query, transport=transport):
                    url = self.url("duzedirevo?%s&w=160&h=120" % query)
                    code, out, err = self.ffprobe(url, transport)
                    self.assertEqual((code, out), (0, "%s,160,120" % name), err)
                    code, err = self.ffmpeg_decode(url, transport, 2)
                    self.assertEqual(code, 0, err)

    def test_gstreamer_rtspsrc(self):
        self.start_server()
        for protocols in ("tcp", "udp"):
            with self.subTest(protocols=protocols):
                played, out = vrtest.gst_play(["rtspsrc", "location=" + self.url(), "protocols=" + protocols, "!",
                                               "rtph264depay", "!", "avdec_h264", "!", "fakesink", "num-buffers=40"])
                self.assertTrue(played, out)

    def test_rtsps_and_srtp(self):
        rtsps_port = vrtest.free_port()
        self.start_server(certs=True, rtsps_enable=1, rtsps_port=rtsps_port, rtsps_cert="cert.pem",
                          rtsps_key="key.pem", log_level=1)
        code, out, err = self.ffprobe(self.url(scheme="rtsps", port=rtsps_port))
        self.assertEqual((code, out), (0, "h264,%d,%d" % (W, H)), err)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                code, err = self.ffmpeg_decode(self.url("duzedirevo?srtp=1"), transport, 2)
                self.assertEqual(code, 0, err)
        log = self.folder.log_text()
        self.assertIn("RTP/SAVP", log)
        self.assertIn("a=crypto:1 AES_CM_128_HMAC_SHA1_80 ***", log)
        self.assertNotIn("inline:", log)

    def test_digest_auth(self):
        self.start_server(need_auth=1, user="<username>%s</username><password>%s</password>" % (USER, PASSWORD))
        code, out, err = self.ffprobe(self.url(auth="%s:%s@" % (USER, PASSWORD)))
        self.assertEqual((code, out), (0, "h264,%d,%d" % (W, H)), err)
        code, out, err = self.ffprobe(self.url(auth="%s:wrong@" % USER))
        self.assertNotEqual(code, 0)
        self.assertIn("401", err)

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.folder.proc.pid))

    def settled_thread_count(self, quiet=1.0, timeout=30):
        """The thread count once it has held still for quiet seconds: the
        server starts its receive, task and timer threads after the banner,
        and a session its coder threads after PLAY, so on a busy machine a
        count taken at once can be short."""
        last, since = self.thread_count(), time.monotonic()
        deadline = since + timeout
        while time.monotonic() < deadline:
            time.sleep(0.1)
            n = self.thread_count()
            if n != last:
                last, since = n, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return last

    def test_four_players_share_one_capture(self):
        self.start_server()
        idle = self.settled_thread_count()
        players = []

        def play():
            p = subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", self.url(),
                                  "-t", "60", "-f", "null", "-"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            players.append(p)
            self.addCleanup(lambda: p.poll() is None and p.kill())
            return p

        play()
        self.assertTrue(vrtest.wait_for(lambda: "rtsp_media_send_thread" not in self.folder.log_text()
                                        and self.thread_count() > idle + 2, 30))
        one = self.settled_thread_count()
        for _ in range(3):
            play()
        # Each more player adds its media and sender thread only: the capture
        # and its encoder (with the encoder's own threads) are shared.
        self.assertTrue(vrtest.wait_for(lambda: self.thread_count() == one + 6, 30),
                        (idle, one, self.thread_count()))
        # A fifth connection finds no free slot and is told so; it comes
        # only once all four players hold theirs.
        self.assertTrue(vrtest.wait_for(lambda: self.folder.log_text().count("new user over tcp") == 4, 30),
                        self.folder.log_text()[-3000:])
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            answer = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except ConnectionResetError:
                pass
            # A player that ended under load frees its slot: say which.
            self.assertTrue(answer.startswith(b"RTSP/1.0 503 Service Unavailable\r\n"),
                            (answer, [p.poll() for p in players], self.folder.log_text()[-3000:]))
            self.assertIn(b"CSeq: 1\r\n", answer)
        for p in players:
            self.assertIsNone(p.poll())
            p.stdin.write(b"q")  # ffmpeg ends with TEARDOWN
            p.stdin.close()
        for p in players:
            self.assertEqual(p.wait(60), 0, p.stderr.read().decode())
            p.stderr.close()
        # Every session and the capture instance are gone.
        self.assertTrue(vrtest.wait_for(lambda: self.thread_count() == idle, 90),
                        (idle, self.thread_count(), self.folder.log_text()[-3000:]))

    def test_rtcp_sender_reports_on_udp(self):
        self.start_server()
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rtp.close)
        self.addCleanup(rtcp.close)
        while True:
            port = vrtest.free_port(socket.SOCK_DGRAM) & ~1
            try:
                rtp.bind(("127.0.0.1", port))
                rtcp.bind(("127.0.0.1", port + 1))
                break
            except OSError:
                rtp.close()
                rtcp.close()
                rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        c = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(c.close)
        f = c.makefile("rb")

        def request(method, url, cseq, extra=""):
            c.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode())
            headers = {}
            status = f.readline().decode()
            while True:
                line = f.readline().decode().strip()
                if not line:
                    break
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            if "content-length" in headers:
                f.read(int(headers["content-length"]))
            return int(status.split()[1]), headers

        url = self.url()
        self.assertEqual(request("DESCRIBE", url, 1, "Accept: application/sdp\r\n")[0], 200)
        status, h = request("SETUP", url + "/realvideo", 2,
                            "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (port, port + 1))
        self.assertEqual(status, 200)
        self.assertIn("server_port=", h["transport"])
        session = h["session"].split(";")[0]
        self.assertEqual(request("PLAY", url, 3, "Session: %s\r\n" % session)[0], 200)
        rtcp.settimeout(20)
        data, addr = rtcp.recvfrom(2048)
        self.assertEqual(data[1], 200)
        ssrc = struct.unpack("!I", data[4:8])[0]
        sdes = data[28:]
        self.assertEqual(sdes[1], 202)
        self.assertEqual(struct.unpack("!I", sdes[4:8])[0], ssrc)
        self.assertEqual(sdes[8], 1)
        self.assertEqual(len(sdes[10:10 + sdes[9]]), 21)
        server_rtcp = int(h["transport"].split("server_port=")[1].split("-")[1])
        self.assertEqual(addr[1], server_rtcp)
        rtp.settimeout(20)
        packet = rtp.recv(2048)
        self.assertEqual(struct.unpack("!I", packet[8:12])[0], ssrc)
        request("TEARDOWN", url, 4, "Session: %s\r\n" % session)

    def test_srtp_setup_in_every_secure_form(self):
        """GStreamer asks for the secure profile over TCP; UDP SETUPs are
        answered with the profile they asked for; the session then plays."""
        self.start_server(log_level=1)
        # GStreamer takes its keys by MIKEY, not from a=crypto lines, so it
        # cannot decrypt what it gets; what counts here is that its SETUP is
        # answered and it goes on to PLAY.
        p = subprocess.Popen(["gst-launch-1.0", "-q", "rtspsrc", "location=" + self.url("duzedirevo?srtp=1"),
                              "protocols=tcp", "!", "fakesink"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        played = vrtest.wait_for(lambda: "Transport: RTP/SAVP/TCP;unicast;interleaved=0-1" in self.folder.log_text()
                                 and "RTP-Info: " in self.folder.log_text(), 30)
        p.kill()
        p.wait()
        self.assertTrue(played, self.folder.log_text()[-3000:])
        for asked, answered in (("RTP/SAVP", "RTP/SAVP/UDP"), ("RTP/SAVP/UDP", "RTP/SAVP/UDP"),
                                ("RTP/AVP", "RTP/AVP/UDP")):
            with self.subTest(asked=asked):
                c = socket.create_connection(("127.0.0.1", self.port), timeout=20)
                self.addCleanup(c.close)
                f = c.makefile("rb")
                url = self.url("duzedirevo?srtp=1")
                c.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url).encode())
                head = b""
                while not head.endswith(b"\r\n\r\n"):
                    head += f.readline()
                length = int(head.decode().lower().split("content-length:")[1].split()[0])
                self.assertIn(b"RTP/SAVP", f.read(length))
                c.sendall(("SETUP %s/realvideo RTSP/1.0\r\nCSeq: 2\r\nTransport: %s;unicast;client_port=%d-%d\r\n\r\n"
                           % (url, asked, 40000, 40001)).encode())
                head = b""
                while not head.endswith(b"\r\n\r\n"):
                    head += f.readline()
                self.assertTrue(head.startswith(b"RTSP/1.0 200 OK"), head)
                self.assertIn(("Transport: %s;unicast;client_port=40000-40001" % answered).encode(), head)
                c.close()

    def test_output_named_exactly_wins(self):
        """With outputs "duzedirevo" and "duzedirevo_sub" in that order, the
        sub stream takes its own size."""
        self.start_server(output=output_cfg("duzedirevo") + "</output><output>" +
                          output_cfg("duzedirevo_sub", width=160, height=120))
        code, out, err = self.ffprobe(self.url("duzedirevo_sub"))
        self.assertEqual((code, out), (0, "h264,160,120"), err)
        code, out, err = self.ffprobe(self.url())
        self.assertEqual((code, out), (0, "h264,%d,%d" % (W, H)), err)


if __name__ == "__main__":
    unittest.main()
