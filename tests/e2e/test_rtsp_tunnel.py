"""RTSP tunnelled in HTTP and HTTPS: ffmpeg and GStreamer players decode the
desktop through both listeners; four tunnels play and a fifth GET is shut
out until a TEARDOWN through a tunnel frees its slot; a raw tunnel client
whose base64 arrives split at every offset and byte by byte; hijack attempts
on the cookie binding leave the victim playing; hostile HTTP input ends only
its own connection; a stop with tunnels playing is orderly."""
import base64
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest
import uuid

import vrdesktop
import vrtest

W, H = 320, 240


class TunnelClient:
    """A raw RTSP-over-HTTP client: the GET half reads everything the server
    sends, the POST half carries base64 requests."""

    def __init__(self, port, cookie=None, tls=False, post_port=None, post_tls=None):
        self.cookie = cookie if cookie is not None else uuid.uuid4().hex
        self.get = self.connect(port, tls)
        self.get.sendall(("GET /duzedirevo HTTP/1.1\r\nx-sessioncookie: %s\r\n"
                          "Accept: application/x-rtsp-tunnelled\r\n\r\n" % self.cookie).encode())
        self.buf = b""
        self.post_args = (post_port or port, tls if post_tls is None else post_tls)
        self.post = None
        self.cseq = 0

    @staticmethod
    def connect(port, tls):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        return s

    def get_answer(self):
        """Status of the GET answer; None when the server closed."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.recv()
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return int(head.split()[1])

    def recv(self):
        try:
            return self.get.recv(65536)
        except (ConnectionError, ssl.SSLError):
            return b""

    def open_post(self):
        self.post = self.connect(*self.post_args)
        self.post.sendall(("POST /duzedirevo HTTP/1.1\r\nx-sessioncookie: %s\r\n"
                           "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n"
                           % self.cookie).encode())
        return self.post

    def request_b64(self, method, url, extra=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, self.cseq, extra)
        return base64.b64encode(text.encode())

    def send_pieces(self, pieces):
        for p in pieces:
            self.post.sendall(p)

    def response(self):
        """(status, headers) of the next RTSP response on the GET half,
        stepping over interleaved packets; None when closed."""
        while True:
            while self.buf.startswith(b"$"):
                if len(self.buf) < 4:
                    break
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
            if self.buf.startswith(b"RTSP/1.0") and b"\r\n\r\n" in self.buf:
                head, self.buf = self.buf.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                headers = {l.partition(":")[0].strip().lower(): l.partition(":")[2].strip() for l in lines[1:]}
                n = int(headers.get("content-length", "0"))
                while len(self.buf) < n:
                    self.buf += self.recv()
                self.buf = self.buf[n:]
                return int(lines[0].split()[1]), headers
            chunk = self.recv()
            if not chunk:
                return None
            self.buf += chunk

    def request(self, method, url, extra=""):
        self.send_pieces([self.request_b64(method, url, extra)])
        return self.response()

    def play(self, url):
        self.open_post()
        assert self.request("DESCRIBE", url, "Accept: application/sdp\r\n")[0] == 200
        status, h = self.request("SETUP", url + "/realvideo", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        assert status == 200
        self.session = h["session"].split(";")[0]
        assert self.request("PLAY", url, "Session: %s\r\n" % self.session)[0] == 200

    def media_bytes(self, seconds=2.0):
        """Interleaved bytes received within seconds."""
        got = 0
        end = time.monotonic() + seconds
        self.get.settimeout(0.5)
        while time.monotonic() < end:
            try:
                chunk = self.get.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except (ConnectionError, ssl.SSLError):
                break
            if not chunk:
                break
            got += chunk.count(b"$")
        self.get.settimeout(20)
        return got

    def close(self):
        for s in (self.get, self.post):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def closed_by_server(sock, timeout=15):
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (socket.timeout, TimeoutError):
        return False
    except (ConnectionError, ssl.SSLError):
        return True


class TunnelTest(vrdesktop.DesktopTestCase):
    def setUp(self):
        self.folder, self.port, self.http_port, self.https_port = vrtest.start_http_listener_server(self, W, H)

    def url(self, port=None):
        return "rtsp://127.0.0.1:%d/duzedirevo" % (port or self.http_port)

    def ffmpeg(self, transport, port, seconds=3):
        return subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-rtsp_transport", transport, "-i", self.url(port),
                               "-t", str(seconds), "-f", "null", "-"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)

    def test_players_through_both_listeners(self):
        out = self.folder.read_output().decode()
        self.assertIn("(We use port %d for optional RTSP-over-HTTP tunneling" % self.http_port, out)
        self.assertIn("(We use port %d for optional RTSP-over-HTTPS tunneling" % self.https_port, out)
        for transport, port in (("http", self.http_port), ("https", self.https_port)):
            with self.subTest(player="ffmpeg", transport=transport):
                r = self.ffmpeg(transport, port)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                                    "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                    self.url(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.stdout.decode().strip(), "h264,%d,%d" % (W, H), r.stderr.decode())
        for scheme, port in (("rtsph", self.http_port), ("rtspsh", self.https_port)):
            with self.subTest(player="gstreamer", scheme=scheme):
                played, out = vrtest.gst_play(["rtspsrc", "location=%s://127.0.0.1:%d/duzedirevo" % (scheme, port),
                                               "tls-validation-flags=0", "!", "rtph264depay", "!", "avdec_h264",
                                               "!", "fakesink", "num-buffers=20"])
                self.assertTrue(played, out)

    def test_four_tunnels_then_a_fifth_is_shut_out_until_teardown(self):
        players = [subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "http", "-i", self.url(), "-t", "60",
                                     "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL) for _ in range(3)]
        try:
            self.assertTrue(vrtest.wait_for(lambda: self.folder.log_text().count("PLAY rtsp://") >= 3, 60))
            raw = TunnelClient(self.http_port)
            self.assertEqual(raw.get_answer(), 200)
            raw.play(self.url())
            fifth = TunnelClient(self.http_port)
            self.assertIsNone(fifth.get_answer())
            fifth.close()
            self.assertEqual(raw.request("TEARDOWN", self.url(), "Session: %s\r\n" % raw.session)[0], 200)
            self.assertTrue(closed_by_server(raw.get))
            raw.close()
            # The slot and the two connections come back once the server
            # has seen both halves end.
            def answered():
                again = TunnelClient(self.http_port)
                status = again.get_answer()
                again.close()
                return status == 200
            self.assertTrue(vrtest.wait_for(answered, 15, 0.2))
            for p in players:
                self.assertIsNone(p.poll(), "a player stopped")
        finally:
            for p in players:
                p.kill()
                p.wait()

    def test_base64_split_anywhere_decodes(self):
        t = TunnelClient(self.http_port)
        self.assertEqual(t.get_answer(), 200)
        t.open_post()
        text = t.request_b64("OPTIONS", self.url())
        for cut in range(1, len(text)):
            t.cseq -= 1
            text = t.request_b64("OPTIONS", self.url())
            t.send_pieces([text[:cut]])
            time.sleep(0.01)
            t.send_pieces([text[cut:]])
            status, h = t.response()
            self.assertEqual((status, h["cseq"]), (200, str(t.cseq)), "cut at %d" % cut)
            t.cseq += 1
        t.cseq -= 1
        text = t.request_b64("OPTIONS", self.url())
        for i in range(len(text)):
            t.send_pieces([text[i:i + 1]])
            time.sleep(0.002)
        self.assertEqual(t.response()[0], 200)
        t.close()

    def test_hijack_attempts_leave_the_victim_playing(self):
        victim = TunnelClient(self.http_port)
        self.assertEqual(victim.get_answer(), 200)
        victim.play(self.url())
        self.assertGreater(victim.media_bytes(), 0)

        def refused_post(cookie, port=None, tls=False):
            t = TunnelClient.__new__(TunnelClient)
            t.cookie, t.post_args, t.post = cookie, (port or self.http_port, tls), None
            return closed_by_server(t.open_post(), 10)

        for round_ in range(20):
            with self.subTest(round=round_):
                # A GET without a cookie, and one that repeats the victim's.
                for cookie in ("", victim.cookie):
                    g = TunnelClient(self.http_port, cookie=cookie)
                    self.assertIsNone(g.get_answer(), "GET with cookie %r" % cookie)
                    g.close()
                # A second POST while the victim's is open; unknown and empty
                # cookies; the victim's cookie on the other listener.
                self.assertTrue(refused_post(victim.cookie))
                self.assertTrue(refused_post(uuid.uuid4().hex))
                self.assertTrue(refused_post(""))
                self.assertTrue(refused_post(victim.cookie, self.https_port, True))
                # HTTP GET with an HTTPS POST.
                own = TunnelClient(self.http_port)
                self.assertEqual(own.get_answer(), 200)
                self.assertTrue(refused_post(own.cookie, self.https_port, True))
                own.close()
        self.assertGreater(victim.media_bytes(), 0)
        self.assertEqual(victim.request("GET_PARAMETER", self.url(), "Session: %s\r\n" % victim.session)[0], 200)
        victim.close()
        r = self.ffmpeg("http", self.http_port)
        self.assertEqual(r.returncode, 0, r.stderr.decode())

    def test_hostile_http_input(self):
        victim = TunnelClient(self.http_port)
        self.assertEqual(victim.get_answer(), 200)
        victim.play(self.url())
        def rss_kib():
            with open("/proc/%d/status" % self.folder.proc.pid) as f:
                return int(next(l for l in f if l.startswith("VmRSS")).split()[1])
        sizes = []
        for round_ in range(3):
            self.hostile_round()
            sizes.append(rss_kib())
        # Generous: what a round leaves behind must not pile up.
        self.assertLess(sizes[2] - sizes[0], 32 * 1024, sizes)
        # A tunnel whose RTSP head can never fit the receive buffer ends.
        t = TunnelClient(self.http_port)
        self.assertEqual(t.get_answer(), 200)
        t.open_post()
        t.send_pieces([base64.b64encode(b"OPTIONS rtsp://x RTSP/1.0\r\nX: " + b"b" * 3000)])
        self.assertTrue(closed_by_server(t.get))
        t.close()
        self.assertGreater(victim.media_bytes(), 0)
        victim.close()
        self.assertEqual(self.folder.proc.poll(), None)

    def hostile_round(self):
        for port, tls in ((self.http_port, False), (self.https_port, True)):
            for text in (b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                         b"POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n",
                         b"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
                         b"GET / HTTP/1.1\r\nX: " + b"a" * 3000):
                with self.subTest(port=port, text=text[:40]):
                    s = TunnelClient.connect(port, tls)
                    s.sendall(text)
                    self.assertTrue(closed_by_server(s))
                    s.close()

    def test_closing_the_get_half_ends_the_session(self):
        t = TunnelClient(self.http_port)
        self.assertEqual(t.get_answer(), 200)
        t.play(self.url())
        t.get.close()
        self.assertTrue(closed_by_server(t.post))
        self.assertTrue(vrtest.wait_for(lambda: "rsua_set_idle_rua" in self.folder.log_text(), 15))
        t.close()

    def test_https_late_trickling_and_silent_clients(self):
        # A proxy that hands the player's bytes on one at a time.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        proxy_port = listener.getsockname()[1]
        stop = threading.Event()

        def pump(src, dst, trickle):
            try:
                while not stop.is_set():
                    data = src.recv(65536)
                    if not data:
                        break
                    if trickle:
                        for i in range(len(data)):
                            dst.sendall(data[i:i + 1])
                            time.sleep(0.0005)
                    else:
                        dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def accept_loop():
            listener.settimeout(0.2)
            while not stop.is_set():
                try:
                    c, _ = listener.accept()
                    u = socket.create_connection(("127.0.0.1", self.https_port))
                except (socket.timeout, TimeoutError):
                    continue
                except OSError:
                    return
                threading.Thread(target=pump, args=(c, u, True), daemon=True).start()
                threading.Thread(target=pump, args=(u, c, False), daemon=True).start()

        threading.Thread(target=accept_loop, daemon=True).start()
        self.addCleanup(stop.set)
        self.addCleanup(listener.close)
        silent = socket.create_connection(("127.0.0.1", self.https_port))
        self.addCleanup(silent.close)
        r = self.ffmpeg("https", proxy_port, seconds=2)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        # A ClientHello 200 ms after the connect.
        raw = socket.create_connection(("127.0.0.1", self.https_port), timeout=20)
        time.sleep(0.2)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        late = TunnelClient.__new__(TunnelClient)
        late.get = ctx.wrap_socket(raw)
        late.cookie, late.buf, late.post, late.cseq = uuid.uuid4().hex, b"", None, 0
        late.post_args = (self.https_port, True)
        late.get.sendall(("GET /duzedirevo HTTP/1.1\r\nx-sessioncookie: %s\r\n\r\n" % late.cookie).encode())
        self.assertEqual(late.get_answer(), 200)
        late.play(self.url(self.https_port))
        self.assertGreater(late.media_bytes(), 0)
        late.close()

    def test_stop_with_tunnels_playing(self):
        a = TunnelClient(self.http_port)
        b = TunnelClient(self.https_port, tls=True)
        for t in (a, b):
            self.assertEqual(t.get_answer(), 200)
            t.play(self.url(t.post_args[0]))
            self.assertGreater(t.media_bytes(1.0), 0)
        self.assertEqual(self.folder.stop(signal.SIGTERM), -signal.SIGTERM)
        out = self.folder.read_output().decode(errors="replace")
        self.assertNotIn("Sanitizer", out)
        a.close()
        b.close()


if __name__ == "__main__":
    unittest.main()
