"""A player that seeks a file while it plays, over TCP interleaved, read by a
raw-socket client: the first packet after each PLAY answer is the new
place's key frame and carries the sequence number RTP-Info names, with no
gap or repeat in the numbers; ranges a file cannot serve are answered 457
and "now" keeps the place. A client that stops reading and then seeks holds
up no other client's requests, and a stop with four such clients and a seek
pending ends promptly."""
import fcntl
import os
import random
import signal
import struct
import subprocess
import termios
import time
import unittest

import vrrtsp
import vrtest

H264 = ["-c:v", "libx264", "-x264-params", "keyint=37:min-keyint=37:scenecut=0", "-pix_fmt", "yuv420p"]
H265 = ["-c:v", "libx265", "-x265-params", "log-level=none:keyint=37:min-keyint=37:scenecut=0", "-pix_fmt",
        "yuv420p"]
AAC = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac", "-b:a", "64k"]


def make_file(folder, name, seconds, video, size="160x120", audio=True, extra=()):
    path = os.path.join(folder.path, name)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%s:rate=25" % size, *(AAC if audio else []), *video, *extra, "-t", str(seconds),
                    path], check=True, timeout=180)
    return name


def rtp_info_seq(headers, control):
    for entry in headers.get("rtp-info", "").split(","):
        fields = dict(f.split("=", 1) for f in entry.strip().split(";") if "=" in f)
        if fields.get("url", "").endswith("/" + control):
            return int(fields["seq"])
    return None


def range_start(headers):
    value = headers.get("range", "")
    if not value.startswith("npt="):
        return None
    return float(value[4:].split("-")[0])


def starts_key_frame(packet, h265):
    """The first packet of a key frame's access unit: a parameter set, or the
    key picture itself (whole or its first fragment)."""
    pl = packet.payload
    if h265:
        t = (pl[0] >> 1) & 0x3F
        if t == 49:
            return bool(pl[2] & 0x80) and 16 <= (pl[2] & 0x3F) <= 21
        return t in (32, 33, 34) or 16 <= t <= 21
    t = pl[0] & 0x1F
    if t == 28:
        return bool(pl[1] & 0x80) and (pl[1] & 0x1F) == 5
    return t in (7, 8, 5)


def pending_bytes(sock):
    buf = fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


def wait_clogged(socks, timeout=30):
    """Waits until what the server sent fills each of these sockets and no
    more comes: the server's sends to them are blocked."""
    seen = {}

    def still():
        now = time.monotonic()
        for s in socks:
            n = pending_bytes(s)
            if seen.get(s, (None,))[0] != n:
                seen[s] = (n, now)
        return all(n > 0 and now - since > 0.5 for n, since in seen.values())
    return vrtest.wait_for(still, timeout)


def send_seek(player, npt):
    """Asks PLAY with a Range from npt, without reading the answer."""
    player.sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=%s-\r\n\r\n"
                         % (player.url, player.cseq + 1, player.session, npt)).encode())


def answer_times_while_clogged_seek(a, b, seconds=8):
    """A, playing, reads nothing more; once the server's sends to it block,
    it seeks to 30 s. Meanwhile B asks GET_PARAMETER at a keep-alive's pace
    for seconds (A's senders give up on it after their 5 s send bound):
    B's answer times."""
    if not wait_clogged([a.sock]):
        raise AssertionError("the server's sends to A never blocked")
    send_seek(a, 30)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        status = b.request("GET_PARAMETER")[0]
        times.append(time.monotonic() - t0)
        if status != 200:
            raise AssertionError("GET_PARAMETER answered %d" % status)
        time.sleep(0.05)  # a keep-alive's pace, not a wait for a state
    return times


class SeekWhilePlayingTest(unittest.TestCase):
    def seeks(self, port, name, duration, count, h265, seed):
        p = vrrtsp.Player(port, name)
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(), 200)
        self.assertEqual(p.play()[0], 200)
        video = next(t["channel"] for t in p.tracks if t["media"] == "video")
        rng = random.Random(seed)
        bad = []
        for i in range(count):
            p.collect(seconds=rng.uniform(0.1, 0.6))
            if i % 4 == 3:
                self.assertEqual(p.request("PAUSE")[0], 200)
                p.collect(seconds=rng.uniform(0.0, 0.3))
            target = rng.uniform(0.5, duration - 2)
            status, headers, _ = p.play("Range: npt=%.3f-\r\n" % target)
            self.assertEqual(status, 200)
            answered = len(p.packets)
            seq = rtp_info_seq(headers, "realvideo")
            start = range_start(headers)
            self.assertIsNotNone(seq, headers)
            # The key frame at or before the target: key frames every 1.48 s.
            self.assertTrue(start is not None and target - 1.6 < start <= target + 1e-3, (target, headers))
            p.collect(seconds=20, until=lambda q: any(x.channel == video for x in q.packets[answered:]))
            after = [x for x in p.packets[answered:] if x.channel == video]
            self.assertTrue(after, "no video after seek %d" % i)
            first = after[0]
            if first.seq != seq or not starts_key_frame(first, h265):
                bad.append((i, "%.3f" % target, seq, first.seq, first.payload[:3].hex()))
        p.collect(seconds=0.5)
        seqs = [x.seq for x in p.packets if x.channel == video]
        jumps = [(a, b) for a, b in zip(seqs, seqs[1:]) if (a + 1) & 0xFFFF != b]
        self.assertEqual(bad, [], "seeks whose first packet was not the key frame RTP-Info names")
        self.assertEqual(jumps, [], "gaps or repeats in the video sequence numbers")

    def test_first_packet_after_the_answer_is_the_key_frame(self):
        folder, port = vrtest.start_server(self, log_level=2, metadata=0)
        cases = (("h264", H264, 40), ("h265", H265, 12))
        for codec, args, count in cases:
            with self.subTest(codec=codec):
                name = make_file(folder, "seek-%s.mp4" % codec, 30, args)
                self.seeks(port, name, 30, count, codec == "h265", seed=count)


class RangeTest(unittest.TestCase):
    def test_ranges_a_file_cannot_serve(self):
        folder, port = vrtest.start_server(self, log_level=2, metadata=0)
        name = make_file(folder, "twenty.mp4", 20, H264)
        p = vrrtsp.Player(port, name)
        self.addCleanup(p.close)
        self.assertEqual(p.describe(), 200)
        self.assertEqual(p.setup_all(("video",)), 200)
        status, headers, _ = p.play("Range: npt=4-\r\n")
        self.assertEqual(status, 200)
        began = range_start(headers)
        p.collect(seconds=1.5)
        self.assertEqual(p.request("PAUSE")[0], 200)
        refused = ("npt=5-3", "npt=25.477-", "npt=20-", "npt=-7-", "npt=abc-", "bytes=0-100", "garbage",
                   "clock=20240101T000030Z-")
        for value in refused:
            with self.subTest(range=value):
                status, headers, _ = p.play("Range: %s\r\n" % value)
                self.assertEqual(status, 457, headers)
        # "now" is where the session stands: where it began and what played since.
        status, headers, _ = p.play("Range: npt=now-\r\n")
        self.assertEqual(status, 200)
        start = range_start(headers)
        self.assertTrue(start is not None and began + 1 < start < began + 5, (began, headers))
        # A range that can be served still moves the session.
        status, headers, _ = p.play("Range: npt=12-18\r\n")
        self.assertEqual(status, 200)
        self.assertTrue(headers.get("range", "").endswith("-18.000") and 10.5 < range_start(headers) <= 12,
                        headers)
        p.collect(seconds=0.5)
        seqs = [x.seq for x in p.channel_packets("video")]
        self.assertTrue(seqs)
        self.assertTrue(all((a + 1) & 0xFFFF == b for a, b in zip(seqs, seqs[1:])))


class CloggedClientTest(unittest.TestCase):
    def test_a_client_that_stops_reading_and_seeks_holds_up_nobody(self):
        folder, port = vrtest.start_server(self, log_level=2, metadata=0)
        name = make_file(folder, "big.mp4", 45, H264, size="640x360", extra=("-b:v", "2M"))
        a = vrrtsp.Player(port, name, rcvbuf=4096)
        self.addCleanup(a.close)
        self.assertEqual(a.describe(), 200)
        self.assertEqual(a.setup_all(), 200)
        self.assertEqual(a.play()[0], 200)
        b = vrrtsp.Player(port, name)
        self.addCleanup(b.close)
        self.assertEqual(b.request("GET_PARAMETER")[0], 200)
        times = answer_times_while_clogged_seek(a, b)
        self.assertLess(max(times), 1.0, "B's slowest answer took %.2f s" % max(times))
        # The slot A held is free again for a new player.
        c = vrrtsp.Player(port, name)
        self.addCleanup(c.close)
        self.assertEqual(c.describe(), 200)

    def test_stop_with_clogged_clients_and_a_pending_seek(self):
        folder, port = vrtest.start_server(self, log_level=2, metadata=0)
        name = make_file(folder, "big.mp4", 45, H264, size="640x360", extra=("-b:v", "2M"))
        players = []
        for _ in range(4):
            p = vrrtsp.Player(port, name, rcvbuf=4096)
            self.addCleanup(p.close)
            self.assertEqual(p.describe(), 200)
            self.assertEqual(p.setup_all(), 200)
            self.assertEqual(p.play()[0], 200)
            players.append(p)
        self.assertTrue(wait_clogged([p.sock for p in players]), "the server's sends never blocked")
        send_seek(players[0], 20)
        t0 = time.monotonic()
        folder.proc.send_signal(signal.SIGTERM)
        folder.proc.wait(30)
        took = time.monotonic() - t0
        self.assertLess(took, 3.0, "the stop took %.2f s" % took)


if __name__ == "__main__":
    unittest.main()
