"""Event notifications against a recording HTTP/HTTPS service: request
shapes for GET and POST, 200 admits and 403 refuses (on connect before any
answer, on play after the PLAY answer and before any media), Digest 401 then
200, a Basic-only 401 over plain HTTP gets Basic (said once in the log), TLS peers that
are untrusted or name another address are refused, a trickling service is
given up within the bound, and the log keeps no secret."""
import base64
import hashlib
import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import vrdesktop
import vrtest

W, H = 320, 240
NOTIFY_USER, NOTIFY_PASSWORD = "hookuser", "hook-pass-42"
TOKEN = "tok-secret-77"


class Recorder:
    """An HTTP(S) service that records every request and answers by path:
    /ok 200, /deny 403, /digest Digest-challenged, /basic Basic-challenged,
    /slow one byte every half second."""

    def __init__(self, context=None):
        self.requests = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                recorder.requests.append((self.command, self.path, dict(self.headers), body))
                path = self.path.split("?")[0]
                auth = self.headers.get("Authorization", "")
                if path == "/ok":
                    self.answer(200)
                elif path == "/deny":
                    self.answer(403)
                elif path == "/digest":
                    if auth.startswith("Digest ") and recorder.digest_ok(self.command, auth):
                        self.answer(200)
                    else:
                        self.answer(401, 'Digest realm="hooks", nonce="n0nce", qop="auth"')
                elif path == "/basic":
                    want = "Basic " + base64.b64encode(("%s:%s" % (NOTIFY_USER, NOTIFY_PASSWORD)).encode()).decode()
                    self.answer(200 if auth == want else 401, 'Basic realm="hooks"')
                elif path == "/slow":
                    for ch in b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n":
                        try:
                            self.wfile.write(bytes([ch]))
                            self.wfile.flush()
                        except OSError:
                            return
                        time.sleep(0.5)
                else:
                    self.answer(404)

            def answer(self, code, challenge=None):
                self.send_response(code)
                if code == 401 and challenge:
                    self.send_header("WWW-Authenticate", challenge)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()

            do_GET = handle_any
            do_POST = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def digest_ok(method, auth):
        params = {}
        for part in auth[len("Digest "):].split(","):
            k, _, v = part.strip().partition("=")
            params[k] = v.strip('"')
        h = lambda s: hashlib.md5(s.encode()).hexdigest()
        ha1 = h("%s:hooks:%s" % (NOTIFY_USER, NOTIFY_PASSWORD))
        ha2 = h("%s:%s" % (method, params.get("uri", "")))
        want = h(":".join([ha1, "n0nce", params.get("nc", ""), params.get("cnonce", ""), "auth", ha2]))
        return params.get("response") == want

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def make_ca(folder):
    """A test CA and three server certificates: for 127.0.0.1, for another
    address only, and one self-signed outside the CA."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test ca",
        "-keyout", "ca.key", "-out", "ca.pem")
    for name, san in (("good", "IP:127.0.0.1"), ("other", "IP:127.0.0.2,DNS:elsewhere.test")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % name, "-keyout", name + ".key",
            "-out", name + ".csr")
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=self",
        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "self.key", "-out", "self.pem")


class RtspClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.cseq = 0

    def request(self, method, url, extra=""):
        self.cseq += 1
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, self.cseq, extra)).encode())
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None, {}
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {l.partition(":")[0].strip().lower(): l.partition(":")[2].strip() for l in lines[1:]}
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buf) < n:
                self.buf += self.sock.recv(65536)
            self.buf = self.buf[n:]
        return int(lines[0].split()[1]), headers

    def media_arrives(self, timeout=20):
        """True once an interleaved packet came after the last answer."""
        self.sock.settimeout(timeout)
        data = self.buf
        try:
            while b"$" not in data:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return False
                data += chunk
        except (socket.timeout, TimeoutError):
            return False
        return True

    def rest_until_close(self, timeout=20):
        """Bytes received until the server closes; None when it does not."""
        self.sock.settimeout(timeout)
        data = self.buf
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except (socket.timeout, TimeoutError):
            return None


class NotifyTest(vrdesktop.DesktopTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = tempfile.mkdtemp(prefix="vrca")
        make_ca(cls.certs)
        # The server trusts the test CA only.
        os.environ["SSL_CERT_FILE"] = os.path.join(cls.certs, "ca.pem")

    def recorder(self, cert=None):
        context = None
        if cert is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(self.certs, cert + ".pem"), os.path.join(self.certs, cert + ".key"))
        r = Recorder(context)
        self.addCleanup(r.stop)
        return r

    def start_server(self, method="POST", extra=None, **events):
        inner = "<notify_method>%s</notify_method>" % method
        for name, url in events.items():
            inner += "<%s>%s</%s>" % (name, url.replace("&", "&amp;"), name)
        output = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
                  "<framerate>10</framerate><bitrate>256</bitrate></video>" % (W, H))
        self.folder, self.port = vrtest.start_server(self, log_level=1, metadata=0, output=output,
                                                     http_notify=inner, **(extra or {}))

    def url(self):
        return "rtsp://127.0.0.1:%d/duzedirevo" % self.port

    def ffprobe(self):
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                            "-show_entries", "stream=codec_name", "-of", "csv=p=0", self.url()],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return r.returncode, r.stdout.decode().strip()

    def describe_refused(self):
        c = RtspClient(self.port)
        status, _ = c.request("DESCRIBE", self.url(), "Accept: application/sdp\r\n")
        return status is None

    def test_get_and_post_shapes_and_admission(self):
        rec = self.recorder()
        base = "http://127.0.0.1:%d" % rec.port
        self.start_server(method="GET", on_connect=base + "/ok?" + "hook=1&token=" + TOKEN)
        self.assertEqual(self.ffprobe(), (0, "h264"))
        method, path, headers, body = rec.requests[0]
        self.assertEqual(method, "GET")
        self.assertTrue(path.startswith("/ok?hook=1&token=%s&protocol=rtsp&&call=connect&addr=127.0.0.1&clientid="
                                        % TOKEN), path)
        query = urllib.parse.parse_qs(path.split("?", 1)[1], keep_blank_values=True)
        self.assertEqual(query["url"], [self.url()])
        self.assertEqual(headers["Host"], "127.0.0.1:%d" % rec.port)
        self.assertEqual(headers["Content-Length"], "0")
        self.assertNotIn(TOKEN, self.folder.log_text())

    def test_post_shape_and_done(self):
        rec = self.recorder()
        base = "http://127.0.0.1:%d" % rec.port
        self.start_server(on_play=base + "/ok", on_done=base + "/ok")
        self.assertEqual(self.ffprobe(), (0, "h264"))
        self.assertTrue(vrtest.wait_for(lambda: len(rec.requests) >= 2))
        calls = [urllib.parse.parse_qs(r[3])["call"][0] for r in rec.requests]
        self.assertEqual(calls[:2], ["play", "done"])
        method, path, headers, body = rec.requests[0]
        self.assertEqual((method, path), ("POST", "/ok"))
        self.assertEqual(headers["Content-Type"], "application/x-www-form-urlencoded")
        self.assertEqual(int(headers["Content-Length"]), len(body))

    def test_tunnel_sessions_report_the_players_address(self):
        rec = self.recorder()
        http_port = vrtest.free_port()
        self.start_server(extra=dict(rtsp_over_http=1, http_port=http_port),
                          on_connect="http://127.0.0.1:%d/ok" % rec.port)
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-select_streams", "v",
                            "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            "rtsp://127.0.0.1:%d/duzedirevo" % http_port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.stdout.decode().strip(), "h264", r.stderr.decode())
        self.assertEqual(urllib.parse.parse_qs(rec.requests[0][3])["addr"], ["127.0.0.1"])

    def test_refusals(self):
        rec = self.recorder()
        base = "http://127.0.0.1:%d" % rec.port
        self.start_server(on_connect=base + "/deny")
        self.assertTrue(self.describe_refused())
        self.assertEqual(len(rec.requests), 1)

    def test_play_refused_gets_answer_and_no_media(self):
        rec = self.recorder()
        self.start_server(on_play="http://127.0.0.1:%d/deny" % rec.port)
        c = RtspClient(self.port)
        status, _ = c.request("DESCRIBE", self.url(), "Accept: application/sdp\r\n")
        self.assertEqual(status, 200)
        status, h = c.request("SETUP", self.url() + "/realvideo", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        self.assertEqual(status, 200)
        status, _ = c.request("PLAY", self.url(), "Session: %s\r\n" % h["session"].split(";")[0])
        self.assertEqual(status, 200)
        rest = c.rest_until_close()
        self.assertIsNotNone(rest, "the refused session stays open")
        self.assertNotIn(b"$", rest)

    def test_authentication(self):
        rec = self.recorder()
        creds = "%s:%s@" % (NOTIFY_USER, NOTIFY_PASSWORD)
        self.start_server(on_connect="http://%s127.0.0.1:%d/digest" % (creds, rec.port),
                          on_play="http://%s127.0.0.1:%d/basic" % (creds, rec.port))
        # Digest: 401, then the authorised request is admitted; a service
        # that takes only Basic gets it over plain HTTP too, and the log says
        # so once.
        c = RtspClient(self.port)
        status, _ = c.request("DESCRIBE", self.url(), "Accept: application/sdp\r\n")
        self.assertEqual(status, 200, self.folder.log_text()[-3000:])
        auths = [r[2].get("Authorization", "") for r in rec.requests]
        self.assertEqual(auths[0], "")
        self.assertTrue(auths[1].startswith("Digest username=\"%s\"" % NOTIFY_USER), auths)
        status, h = c.request("SETUP", self.url() + "/realvideo", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        status, _ = c.request("PLAY", self.url(), "Session: %s\r\n" % h["session"].split(";")[0])
        self.assertEqual(status, 200, self.folder.log_text()[-3000:])
        self.assertTrue(c.media_arrives(), self.folder.log_text()[-3000:])
        basic = [r[2].get("Authorization", "") for r in rec.requests if r[1].startswith("/basic")]
        self.assertEqual(len(basic), 2, basic)
        self.assertEqual(basic[0], "")
        self.assertTrue(basic[1].startswith("Basic "), basic)
        log = self.folder.log_text()
        self.assertEqual(log.count("127.0.0.1:%d offers only Basic authentication: the password crosses the network "
                                   "in clear" % rec.port), 1, log[-3000:])
        for secret in (NOTIFY_PASSWORD, base64.b64encode(("%s:%s" % (NOTIFY_USER, NOTIFY_PASSWORD)).encode()).decode(),
                       "response=\""):
            self.assertNotIn(secret, log)

    def test_https_peers(self):
        good = self.recorder("good")
        other = self.recorder("other")
        untrusted = self.recorder("self")
        self.start_server(on_connect="https://127.0.0.1:%d/ok" % good.port)
        self.assertEqual(self.ffprobe(), (0, "h264"))
        self.assertEqual(len(good.requests), 1)
        for rec in (other, untrusted):
            with self.subTest(port=rec.port):
                self.folder.stop()
                self.start_server(on_connect="https://127.0.0.1:%d/ok" % rec.port)
                self.assertTrue(self.describe_refused())
                self.assertEqual(rec.requests, [])
                self.assertIn("SSL_connect failed", self.folder.log_text())

    def test_trickling_service_is_given_up_within_the_bound(self):
        rec = self.recorder()
        self.start_server(on_connect="http://127.0.0.1:%d/slow" % rec.port)
        start = time.monotonic()
        self.assertTrue(self.describe_refused())
        self.assertEqual(len(rec.requests), 1)
        # Generous: the bound is a few seconds; the trickle would take 20.
        self.assertLess(time.monotonic() - start, 15)


if __name__ == "__main__":
    unittest.main()
