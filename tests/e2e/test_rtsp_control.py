"""The RTSP control plane over real sockets: framing of requests and
interleaved packets, session slots, the idle time-out, CSeq and Digest
checks, and RTSP/RTSPS peers (ffprobe, openssl s_client)."""
import hashlib
import os
import re
import socket
import struct
import subprocess
import time
import unittest

import vrrtsp
import vrtest

USER, PASSWORD = "viewer", "s3cret"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Client:
    """A byte-level RTSP client that reads whole responses."""

    def __init__(self, port, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect((host, port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, cseq, url="rtsp://127.0.0.1/x", extra=""):
        return ("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode()

    def response(self):
        """The next response as (status, headers dict); None when closed."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), headers

    def closed(self, timeout=20):
        """True when the server closes the connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class RtspControlTest(unittest.TestCase):
    def start_server(self, certs=False, **extra):
        self.folder, self.port = vrtest.start_server(self, certs, **extra)

    def client(self):
        c = Client(self.port)
        self.addCleanup(c.close)
        return c

    def test_pipelined_requests_and_interleaved_packets(self):
        self.start_server()
        c = self.client()
        # Two requests in one write, with line ends between them.
        c.send(c.request("OPTIONS", 1) + b"\r\n" + c.request("GET_PARAMETER", 2))
        self.assertEqual(c.response()[1]["cseq"], "1")
        self.assertEqual(c.response()[1]["cseq"], "2")
        # A request followed by an interleaved packet, then a request.
        packet = b"$\x00" + (100).to_bytes(2, "big") + bytes(100)
        c.send(c.request("OPTIONS", 3) + packet + c.request("OPTIONS", 4))
        self.assertEqual(c.response()[1]["cseq"], "3")
        self.assertEqual(c.response()[1]["cseq"], "4")
        # A 60000-byte packet in many small writes; the request after it
        # is only found when the packet was framed whole.
        big = b"$\x00" + (60000).to_bytes(2, "big") + bytes(range(256)) * 234 + bytes(96)
        for i in range(0, len(big), 1400):
            c.send(big[i:i + 1400])
            time.sleep(0.001)
        c.send(c.request("OPTIONS", 5))
        self.assertEqual(c.response()[1]["cseq"], "5")

    def test_resync_after_garbage_and_a_body_that_arrives_later(self):
        self.start_server()
        c = self.client()
        # Garbage, then a packet on channel 0: the stream is found again.
        c.send(b"garbage-bytes!!!" + b"$\x00\x00\x04abcd" + c.request("OPTIONS", 1))
        self.assertEqual(c.response()[1]["cseq"], "1")
        # Garbage with no packet start is dropped whole; the next request is read.
        c.send(b"0123456789abcdefXYZ")
        time.sleep(0.3)
        c.send(c.request("OPTIONS", 2))
        self.assertEqual(c.response()[1]["cseq"], "2")
        # A body announced by Content-Length comes in a later write.
        body = b"position: 5\r\n"
        head = c.request("SET_PARAMETER", 3, extra="Content-Type: text/parameters\r\nContent-Length: %d\r\n" % len(body))
        c.send(head)
        time.sleep(0.3)
        c.send(body)
        status, headers = c.response()
        self.assertEqual((status, headers["cseq"]), (200, "3"))

    def test_fifth_connection_is_refused(self):
        self.start_server()
        clients = []
        for i in range(4):
            c = self.client()
            c.send(c.request("OPTIONS", i + 1))
            self.assertEqual(c.response()[0], 200)
            clients.append(c)
        # A fifth connection is told why before the close: with the CSeq of
        # its request, or without one when it sends nothing.
        fifth = self.client()
        fifth.send(fifth.request("OPTIONS", 7))
        self.assertTrue(fifth.closed())
        self.assertTrue(fifth.buf.startswith(b"RTSP/1.0 503 Service Unavailable\r\n"), fifth.buf)
        self.assertIn(b"CSeq: 7\r\n", fifth.buf)
        silent = self.client()
        self.assertTrue(silent.closed())
        self.assertTrue(silent.buf.startswith(b"RTSP/1.0 503 Service Unavailable\r\n"), silent.buf)
        # A freed slot takes the next connection.
        clients[0].send(clients[0].request("TEARDOWN", 9))
        self.assertEqual(clients[0].response()[0], 200)
        self.assertTrue(clients[0].closed())
        self.assertTrue(vrtest.wait_for(self.answered, timeout=20))

    def answered(self):
        """A new connection's OPTIONS is answered (the slot may still be
        on its way back to the pool, so each try connects afresh)."""
        c = self.client()
        try:
            c.send(c.request("OPTIONS", 1))
            r = c.response()
        except OSError:
            return False
        return r is not None and r[0] == 200

    def test_silent_client_is_closed_after_about_ten_seconds(self):
        self.start_server()
        c = self.client()
        start = time.monotonic()
        self.assertTrue(c.closed(timeout=40))
        self.assertGreaterEqual(time.monotonic() - start, 9)
        self.assertTrue(vrtest.wait_for(lambda: "session timeout" in self.folder.log_text()))

    def test_missing_cseq_and_response_messages_close_the_connection(self):
        self.start_server()
        for data in (b"OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nUser-Agent: t\r\n\r\n",
                     b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"):
            with self.subTest(data=data):
                c = self.client()
                c.send(data)
                self.assertTrue(c.closed())
                self.assertEqual(c.buf, b"")

    def test_requests_that_cannot_be_served_are_answered_before_the_close(self):
        self.start_server()
        cases = (
            # An unknown stream or file.
            (b"DESCRIBE rtsp://127.0.0.1/nosuchfile.mp4 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n",
             404, True),
            # A monitor that does not exist.
            (b"DESCRIBE rtsp://127.0.0.1/duzedirevo7 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n",
             404, True),
            # PAUSE before PLAY: the session stays.
            (b"PAUSE rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455, False),
            # PLAY or SETUP with nothing described.
            (b"PLAY rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455, True),
            (b"SETUP rtsp://127.0.0.1/x/realvideo RTSP/1.0\r\nCSeq: 1\r\n"
             b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", 455, True),
        )
        for data, status, closes in cases:
            with self.subTest(data=data):
                c = self.client()
                c.send(data)
                self.assertEqual(c.response()[0], status)
                if closes:
                    self.assertTrue(c.closed())
                else:
                    c.send(c.request("GET_PARAMETER", 2))
                    self.assertEqual(c.response()[0], 200)

    def test_get_parameter_with_parameter_names_is_answered(self):
        self.start_server()
        c = self.client()
        body = b"position\r\n"
        c.send(c.request("GET_PARAMETER", 1, extra="Content-Type: text/parameters\r\nContent-Length: %d\r\n"
                         % len(body)) + body)
        self.assertEqual(c.response()[0], 200)
        c.send(c.request("OPTIONS", 2))
        status, headers = c.response()
        self.assertEqual((status, headers["cseq"]), (200, "2"))

    def digest(self, method, uri, nonce, password=PASSWORD, realm="quorbeline"):
        ha1 = md5("%s:%s:%s" % (USER, realm, password))
        ha2 = md5("%s:%s" % (method, uri))
        resp = md5("%s:%s:%s" % (ha1, nonce, ha2))
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
                % (USER, realm, nonce, uri, resp))

    def test_digest_authentication(self):
        self.start_server(need_auth=1, user="<username>%s</username><password>%s</password>" % (USER, PASSWORD))
        c = self.client()
        uri = "rtsp://127.0.0.1/x"
        c.send(c.request("OPTIONS", 1, uri))
        status, headers = c.response()
        self.assertEqual(status, 401)
        m = re.fullmatch(r'Digest realm="quorbeline", nonce="([0-9A-F]{16})"', headers["www-authenticate"])
        self.assertIsNotNone(m, headers)
        nonce = m.group(1)

        c.send(c.request("OPTIONS", 2, uri, self.digest("OPTIONS", uri, nonce)))
        self.assertEqual(c.response()[0], 200)

        # Wrong password: a new challenge, the connection stays open.
        c.send(c.request("OPTIONS", 3, uri, self.digest("OPTIONS", uri, nonce, password="wrong")))
        status, headers = c.response()
        self.assertEqual(status, 401)
        new_nonce = re.search(r'nonce="([0-9A-F]{16})"', headers["www-authenticate"]).group(1)
        self.assertNotEqual(new_nonce, nonce)

        # A response computed over another nonce than the one issued.
        c.send(c.request("OPTIONS", 4, uri, self.digest("OPTIONS", uri, nonce)))
        status, headers = c.response()
        self.assertEqual(status, 401)
        latest = re.search(r'nonce="([0-9A-F]{16})"', headers["www-authenticate"]).group(1)
        c.send(c.request("OPTIONS", 5, uri, self.digest("OPTIONS", uri, latest)))
        self.assertEqual(c.response()[0], 200)

        # Credentials never reach the log.
        log = self.folder.log_text()
        self.assertIn("Authorization: ***", log)
        self.assertNotIn('response="', log)

    def test_teardown_then_close_logs_no_error(self):
        self.start_server()
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=10", "-t", "20", "-c:v", "libx264", "-g", "10",
                        "-pix_fmt", "yuv420p", os.path.join(self.folder.path, "clip.mp4")], check=True, timeout=120)
        url = "rtsp://127.0.0.1:%d/clip.mp4" % self.port

        def closes():
            return self.folder.log_text().count("rtsp_close_rua, p_rua")

        # ffmpeg sends its TEARDOWN and closes without waiting for the answer.
        for _ in range(3):
            before = closes()
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "1",
                                "-f", "null", "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertTrue(vrtest.wait_for(lambda: closes() > before, 30), self.folder.log_text()[-3000:])
        # A client that closes (or resets) right after sending TEARDOWN.
        for reset in (False, True):
            with self.subTest(reset=reset):
                before = closes()
                p = vrrtsp.Player(self.port, "clip.mp4")
                self.addCleanup(p.close)
                self.assertEqual(p.describe(), 200)
                self.assertEqual(p.setup_all(), 200)
                self.assertEqual(p.play()[0], 200)
                p.sock.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 9\r\nSession: %s\r\n\r\n"
                                % (p.url, p.session)).encode())
                if reset:
                    p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                p.close()
                self.assertTrue(vrtest.wait_for(lambda: closes() > before, 30), self.folder.log_text()[-3000:])
        self.assertNotIn("send message failed", self.folder.log_text())

    def test_ffprobe_reaches_the_server(self):
        self.start_server()
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "rtsp://127.0.0.1:%d/x" % self.port],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        # No media exists yet: the probe fails after its OPTIONS was answered.
        self.assertNotEqual(r.returncode, 0)
        log = vrtest.wait_for(lambda: "Public: DESCRIBE, SETUP" in self.folder.log_text() and self.folder.log_text())
        self.assertTrue(log)
        self.assertIn("DESCRIBE rtsp://127.0.0.1:%d/x RTSP/1.0" % self.port, log)

    def test_openssl_s_client_over_rtsps(self):
        port = vrtest.free_port()
        self.start_server(certs=True, rtsps_enable=1, rtsps_port=port, rtsps_cert="cert.pem", rtsps_key="key.pem")
        self.assertIn(("rtsps://127.0.0.1:%d/duzedirevo" % port).encode(), self.folder.read_output())
        request = b"OPTIONS rtsps://127.0.0.1/x RTSP/1.0\r\nCSeq: 7\r\n\r\n"
        p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet", "-ign_eof"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            out, _ = p.communicate(request, timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        text = out.decode(errors="replace")
        self.assertIn("RTSP/1.0 200 OK\r\n", text)
        self.assertIn("CSeq: 7\r\n", text)
        self.assertIn("Public: DESCRIBE", text)


if __name__ == "__main__":
    unittest.main()
