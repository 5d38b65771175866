"""Hostile clients against the control plane, all at once: a flood of
connections that send twenty requests in one write and close at once, a
client that pipelines many requests, one that drips a byte at a time and
four that say nothing. A real player keeps playing through all of it, a new
player is served soon after a slot frees, and SIGTERM still ends the server
promptly."""
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import vrdesktop
import vrtest

W, H = 320, 240
FLOOD_SECONDS = 15


def output_cfg(url):
    return ("<url>%s</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
            "<framerate>15</framerate><bitrate>256</bitrate></video>" % (url, W, H))


def request(method, cseq, url="rtsp://127.0.0.1/duzedirevo", extra=""):
    return ("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode()


def read_responses(sock, count, timeout=30):
    """Up to count whole responses as (status, cseq, headers text)."""
    sock.settimeout(timeout)
    buf = b""
    out = []
    while len(out) < count:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return out
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        text = head.decode()
        length = re.search(r"(?im)^content-length:\s*(\d+)", text)
        if length:
            n = int(length.group(1))
            while len(buf) < n:
                chunk = sock.recv(65536)
                if not chunk:
                    return out
                buf += chunk
            buf = buf[n:]
        cseq = re.search(r"(?im)^cseq:\s*(\d+)", text)
        out.append((int(text.split()[1]), int(cseq.group(1)) if cseq else None, text))
    return out


class StressTest(vrdesktop.DesktopTestCase):
    WIDTH, HEIGHT = W, H

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(s.close)
        return s

    def start_player(self):
        p = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp",
                              "-i", "rtsp://127.0.0.1:%d/duzedirevo" % self.port,
                              "-f", "null", "-", "-progress", "pipe:1", "-stats_period", "0.5"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        frames = []

        def watch():
            for line in p.stdout:
                m = re.match(rb"frame=(\d+)", line)
                if m:
                    frames.append((time.monotonic(), int(m.group(1))))

        threading.Thread(target=watch, daemon=True).start()
        return p, frames

    def flood(self, stop):
        data = b"".join(request("OPTIONS", i + 1) for i in range(20))
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(data)
            except OSError:
                pass

    def pipeline(self, results):
        """Retries until a slot takes it, then sends 40 requests in one
        write and reads every answer."""
        count = 40
        data = b"".join(request("GET_PARAMETER" if i % 2 else "OPTIONS", i + 1) for i in range(count))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
                    s.sendall(data)
                    answers = read_responses(s, count)
            except OSError:
                continue
            if answers and answers[0][0] == 503:
                time.sleep(0.05)
                continue
            results.extend(answers)
            return

    def drip(self, result):
        """One byte every 2 s: the server closes it about 10 s after the
        first byte."""
        s = self.connect()
        data = request("OPTIONS", 1)
        start = time.monotonic()
        for i in range(len(data)):
            try:
                s.sendall(data[i:i + 1])
                if i == 0:
                    result.append("dripping")
                s.settimeout(2)
                got = s.recv(4096)
                if got:
                    result.append(got)  # an answer (a 503) instead of the close
                    return
                if got == b"":
                    result.append(time.monotonic() - start)
                    return
            except socket.timeout:
                continue
            except OSError:
                result.append(time.monotonic() - start)
                return
        result.append(None)

    def describe_served(self):
        """One DESCRIBE on a new connection; True when it got 200 with SDP."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(request("DESCRIBE", 1, extra="Accept: application/sdp\r\n"))
                answers = read_responses(s, 1, timeout=10)
                if answers and answers[0][0] == 200 and "application/sdp" in answers[0][2]:
                    s.sendall(request("TEARDOWN", 2))
                    read_responses(s, 1, timeout=10)
                    return True
        except OSError:
            pass
        return False

    def test_player_survives_hostile_clients(self):
        # Warnings and errors only: the flood would rotate a debug log away.
        self.folder, self.port = vrtest.start_server(self, log_level=3, metadata=0, output=output_cfg("duzedirevo"))
        player, frames = self.start_player()
        # The message is built only on failure: reading a quiet player's
        # stderr would block for as long as it plays.
        if not vrtest.wait_for(lambda: frames and frames[-1][1] > 10, 60):
            player.kill()
            self.fail("the player reported no frames: %s" % player.stderr.read().decode("utf-8", "replace"))

        # The dripping client first, so that it holds a slot; then four
        # silent connections fill the others (those refused are told so).
        dripped = []
        dripper = threading.Thread(target=self.drip, args=(dripped,))
        dripper.start()
        self.assertTrue(vrtest.wait_for(lambda: "dripping" in dripped, 10))
        silent = [self.connect() for _ in range(4)]
        stop = threading.Event()
        flood_start = time.monotonic()
        flooders = [threading.Thread(target=self.flood, args=(stop,)) for _ in range(3)]
        for t in flooders:
            t.start()
        piped = []
        piper = threading.Thread(target=self.pipeline, args=(piped,))
        piper.start()

        # A new player tries until it is served; it must not wait long once
        # the silent connections' slots are freed by the idle rule.
        freed = []

        def watch_silent():
            for s in silent:
                s.settimeout(40)
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
            freed.append(time.monotonic())

        watcher = threading.Thread(target=watch_silent)
        watcher.start()
        served_at = vrtest.wait_for(lambda: self.describe_served() and time.monotonic(), 40, interval=0.1)
        time.sleep(max(0.0, flood_start + FLOOD_SECONDS - time.monotonic()))
        stop.set()
        for t in flooders + [piper, dripper, watcher]:
            t.join(60)

        self.assertTrue(served_at, "no new player was served")
        self.assertTrue(freed, "the silent connections were never closed")
        self.assertLess(served_at - freed[0], 11)

        # Pipelined requests: every one answered, in order, none dropped.
        self.assertEqual([a[1] for a in piped], list(range(1, 41)), piped[:3])
        self.assertTrue(all(a[0] == 200 for a in piped))

        # The dripping client lost its slot about 10 s after its first byte.
        self.assertEqual(len(dripped), 2, dripped)
        self.assertIsInstance(dripped[1], float, dripped)
        self.assertGreater(dripped[1], 8)
        self.assertLess(dripped[1], 20)
        # Said in the log, unless the flood's warnings rotated it away (on a
        # fast machine the flood writes more than the three files hold).
        if not os.path.exists(os.path.join(self.folder.path, "vidrelay-2.log")):
            self.assertTrue("request not complete" in self.folder.log_text())

        # The player played throughout: its frame count rose in every
        # 3-second window, and it still plays.
        self.assertIsNone(player.poll(), player.stderr.read().decode() if player.poll() is not None else "")
        samples = list(frames)
        start, end = samples[0][0], samples[-1][0]
        t = start
        while t + 3 <= end:
            inside = [f for (ts, f) in samples if t <= ts <= t + 3]
            self.assertTrue(len(inside) >= 2 and inside[-1] > inside[0], (t - start, inside))
            t += 3
        self.assertGreater(end - start, FLOOD_SECONDS)

        # A new ffprobe is still served normally afterwards.
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                            "rtsp://127.0.0.1:%d/duzedirevo" % self.port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.stdout.decode().strip(), "h264,%d,%d" % (W, H), r.stderr.decode())

        # SIGTERM ends the server promptly, player still connected.
        proc = self.folder.proc
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("the server did not end within 5 s of SIGTERM")
        self.assertLess(time.monotonic() - sent, 5)
        out = self.folder.read_output().decode("utf-8", "replace")
        self.assertNotIn("Sanitizer", out)
        self.assertNotIn("runtime error", out)

    def test_answers_never_wait_long_behind_a_client_that_stops_reading(self):
        """A player whose window stays shut fills its connection; its own
        sends give up after the send bound and end it, and the answers to
        another client never wait longer than that bound."""
        self.folder, self.port = vrtest.start_server(self, log_level=3, metadata=0, output=output_cfg("duzedirevo"))
        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.addCleanup(stuck.close)
        stuck.connect(("127.0.0.1", self.port))
        url = "rtsp://127.0.0.1:%d/duzedirevo?ve=JPEG&fps=30" % self.port
        stuck.sendall(request("DESCRIBE", 1, url, "Accept: application/sdp\r\n"))
        self.assertEqual(read_responses(stuck, 1)[0][0], 200)
        stuck.sendall(request("SETUP", 2, url + "/realvideo", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
        answer = read_responses(stuck, 1)[0]
        self.assertEqual(answer[0], 200)
        session = re.search(r"(?im)^session:\s*([^;\r\n]+)", answer[2]).group(1)
        stuck.sendall(request("PLAY", 3, url, "Session: %s\r\n" % session))
        # From here on the player reads nothing. It still asks something
        # once its window must be full, so the task thread has to answer it.
        prober = self.connect()
        worst = [0.0]
        ended = threading.Event()

        def probe():
            cseq = 1
            while not ended.is_set():
                start = time.monotonic()
                prober.sendall(request("OPTIONS", cseq))
                self.assertEqual(read_responses(prober, 1)[0][1], cseq)
                worst[0] = max(worst[0], time.monotonic() - start)
                cseq += 1
                time.sleep(0.2)

        t = threading.Thread(target=probe)
        t.start()
        time.sleep(6)
        stuck.sendall(request("GET_PARAMETER", 4, url, "Session: %s\r\n" % session))
        ok = vrtest.wait_for(lambda: "send failed" in self.folder.log_text() or
                             "connection busy" in self.folder.log_text(), 60)
        time.sleep(1)
        ended.set()
        t.join(30)
        self.assertTrue(ok, "the stuck player was never given up")
        self.assertLess(worst[0], 7, "an answer waited behind the stuck player")


if __name__ == "__main__":
    unittest.main()
