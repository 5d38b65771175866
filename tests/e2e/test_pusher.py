"""Pushed streams are served again as RTSP: RTP over UDP to configured ports
(mode 1), RTP over TCP framed by a 4-byte header (mode 0, fed by a small
re-framer of ffmpeg's RTP), re-encoded to another codec, and streams that
ffmpeg publishes with ANNOUNCE and RECORD over TCP and UDP. A second
publisher of a path is refused, a path is free again once its publisher
left, paths differing in letter case are separate paths, names of the
server's own sources cannot be published to, and UDP from anyone but the
publisher is ignored."""
import base64
import os
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import vrrtsp
import vrtest
import vrupstream

SOURCE = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100"]
X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"]


def pusher_xml(suffix, mode, vport=0, aport=0, video="H264", audio=None, output=""):
    """The inside of one <pusher> element, for a minimal_config value."""
    parts = ["<suffix>%s</suffix>" % suffix]
    if video:
        parts.append("<video><codec>%s</codec></video>" % video)
    if audio:
        parts.append("<audio><codec>%s</codec><samplerate>8000</samplerate><channels>1</channels></audio>" % audio)
    parts.append("<transfer><mode>%s</mode><ip>127.0.0.1</ip><vport>%d</vport><aport>%d</aport></transfer>"
                 % (mode, vport, aport))
    parts.append(output)
    return "".join(parts)


class Sender:
    """An ffmpeg that pushes or publishes, its output kept in a file."""

    def __init__(self, testcase, args, name="sender"):
        self.dir = tempfile.mkdtemp(prefix="vrpush")
        self.log = os.path.join(self.dir, name + ".txt")
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *args], stdout=out,
                                         stderr=subprocess.STDOUT)
        testcase.addCleanup(self.stop)

    def alive(self):
        return self.proc.poll() is None

    def describe(self):
        with open(self.log, "rb") as f:
            text = f.read().decode("utf-8", "replace")[-1500:]
        return "sender %s, its output:\n%s" % ("alive" if self.alive() else "ended (%s)" % self.proc.returncode,
                                               text)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def free_udp_pair():
    """Two UDP ports whose neighbours are free too (senders use port + 1
    for RTCP)."""
    while True:
        a = vrtest.free_port(socket.SOCK_DGRAM)
        b = vrtest.free_port(socket.SOCK_DGRAM)
        if abs(a - b) > 2:
            return a, b


def decodes(url, seconds=2, deadline=90, extra=()):
    """Polls until ffmpeg -xerror decodes seconds of url: (code, text)."""
    last = (-1, "never tried")
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        last = vrupstream.decode(url, seconds=seconds, extra=extra)
        if last[0] == 0:
            return last
        time.sleep(0.5)
    return last


def rtsp_exchange(port, text, timeout=10):
    """Sends raw request text; returns (status line, closed by the server)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(text.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        status = data.split(b"\r\n", 1)[0].decode("utf-8", "replace")
        closed = False
        s.settimeout(timeout)
        try:
            closed = s.recv(4096) == b""
        except (ConnectionError, socket.timeout):
            closed = True
        return status, closed
    finally:
        s.close()


SIMPLE_SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n")


def announce_text(port, path, sdp=SIMPLE_SDP, cseq=1):
    return ("ANNOUNCE rtsp://127.0.0.1:%d/%s RTSP/1.0\r\nCSeq: %d\r\nContent-Type: application/sdp\r\n"
            "Content-Length: %d\r\n\r\n%s" % (port, path, cseq, len(sdp), sdp))


class Reframer:
    """Receives ffmpeg's RTP on a UDP port and writes each packet to a TCP
    connection behind a 4-byte header (bytes 2-3 the length). Every seventh
    header goes out in two pieces, 2 bytes and then 2."""

    def __init__(self, testcase, tcp_port):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(0.2)
        self.port = self.udp.getsockname()[1]
        self.tcp = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
        self.lock = threading.Lock()
        self.count = 0
        self.error = None
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        testcase.addCleanup(self.close)

    def run(self):
        while self.running:
            try:
                data = self.udp.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            head = struct.pack("!BBH", 0xAB, 0xCD, len(data))
            try:
                with self.lock:
                    if self.count % 7 == 3:
                        self.tcp.sendall(head[:2])
                        time.sleep(0.002)
                        self.tcp.sendall(head[2:] + data)
                    else:
                        self.tcp.sendall(head + data)
                    self.count += 1
            except OSError as e:
                self.error = e
                break

    def send_raw(self, data):
        with self.lock:
            self.tcp.sendall(data)

    def closed_by_server(self, timeout=10):
        """True when the server ends the connection within timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r, _, _ = select.select([self.tcp], [], [], 0.2)
            if r:
                try:
                    if self.tcp.recv(4096) == b"":
                        return True
                except OSError:
                    return True
        return False

    def close(self):
        self.running = False
        self.thread.join(5)
        self.udp.close()
        self.tcp.close()


class PusherTest(unittest.TestCase):
    def test_udp_pusher_is_decoded_and_listed(self):
        vport, aport = free_udp_pair()
        folder, port = vrtest.start_server(self, pusher=pusher_xml("m1", "UDP", vport, aport, audio="G711U"))
        out = folder.read_output()
        self.assertIn(b"play pusher streams from this server using the URL:", out)
        self.assertIn(("rtsp://127.0.0.1:%d/m1" % port).encode(), out)
        sender = Sender(self, SOURCE + ["-map", "0:v", *X264, "-f", "rtp", "rtp://127.0.0.1:%d" % vport,
                                        "-map", "1:a", "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1", "-f", "rtp",
                                        "rtp://127.0.0.1:%d" % aport])
        url = "rtsp://127.0.0.1:%d/m1" % port
        code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual(code, 0, text + sender.describe() + folder.log_text()[-2000:])
        names = sorted(s.get("codec_name") for s in vrupstream.probe(url, extra=("-rtsp_transport", "tcp")))
        self.assertEqual(names, ["h264", "pcm_mulaw"], sender.describe())

    def test_udp_pusher_reencodes_to_the_configured_output(self):
        vport, aport = free_udp_pair()
        output = "<output><video><codec>H265</codec><width>160</width><height>120</height></video></output>"
        folder, port = vrtest.start_server(self, pusher=pusher_xml("re", "UDP", vport, output=output))
        sender = Sender(self, SOURCE + ["-map", "0:v", *X264, "-f", "rtp", "rtp://127.0.0.1:%d" % vport])
        url = "rtsp://127.0.0.1:%d/re" % port
        code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual(code, 0, text + sender.describe() + folder.log_text()[-2000:])
        streams = vrupstream.probe(url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual([(s.get("codec_name"), s.get("width"), s.get("height")) for s in streams],
                         [("hevc", "160", "120")], sender.describe())

    def test_tcp_pusher_takes_framed_records(self):
        vport = vrtest.free_port()
        folder, port = vrtest.start_server(self, pusher=pusher_xml("m0", "TCP", vport))
        framer = Reframer(self, vport)
        sender = Sender(self, SOURCE + ["-map", "0:v", *X264, "-f", "rtp", "rtp://127.0.0.1:%d" % framer.port])
        url = "rtsp://127.0.0.1:%d/m0" % port
        code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual(code, 0, text + sender.describe() + folder.log_text()[-2000:])
        self.assertGreater(framer.count, 20)

        # A second sender on the same port is turned away at once; the
        # first goes on.
        other = socket.create_connection(("127.0.0.1", vport), timeout=10)
        try:
            self.assertEqual(other.recv(16), b"")
        except ConnectionError:
            pass
        other.close()

        # The longest record (65532 bytes) is taken: the connection stays
        # and the stream still decodes.
        big = bytes([0x80, 0x7F]) + bytes(65530)
        framer.send_raw(struct.pack("!BBH", 0, 0, 0xFFFC) + big)
        self.assertFalse(framer.closed_by_server(timeout=2))
        self.assertIsNone(framer.error)
        code, text = decodes(url, extra=("-rtsp_transport", "tcp"), deadline=30)
        self.assertEqual(code, 0, text)

        # One byte more drops the connection.
        framer.send_raw(struct.pack("!BBH", 0, 0, 0xFFFD))
        self.assertTrue(framer.closed_by_server(timeout=15), folder.log_text()[-1500:])
        self.assertIn("len[65537] > 65536", folder.log_text())

    def test_taken_port_is_named_in_the_log(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        vport = holder.getsockname()[1]
        folder, _ = vrtest.start_server(self, pusher=pusher_xml("m0", "TCP", vport))
        line = "Bind 127.0.0.1:%d failed: already in use" % vport
        self.assertTrue(vrtest.wait_for(lambda: line in folder.log_text(), 30), folder.log_text()[-2000:])

    def publish(self, port, path, transport, name="publisher", audio=True):
        args = SOURCE + ["-map", "0:v", *X264]
        if audio:
            args += ["-map", "1:a", "-c:a", "aac", "-ar", "44100", "-ac", "1"]
        args += ["-f", "rtsp", "-rtsp_transport", transport, "rtsp://127.0.0.1:%d/%s" % (port, path)]
        return Sender(self, args, name)

    def publish_accepted(self, port, path, transport, name, audio=True, deadline=90):
        """Publishes until the server takes it: a refused publisher ends at
        once, one that is taken goes on sending."""
        end = time.monotonic() + deadline
        while True:
            sender = self.publish(port, path, transport, name, audio)
            if not vrtest.wait_for(lambda: not sender.alive(), 8) or time.monotonic() > end:
                return sender

    def test_publish_over_tcp_and_udp(self):
        folder, port = vrtest.start_server(self)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                path = "live/pub_" + transport
                url = "rtsp://127.0.0.1:%d/%s" % (port, path)
                first = self.publish(port, path, transport)
                code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
                self.assertEqual(code, 0, text + first.describe() + folder.log_text()[-2000:])
                names = sorted(s.get("codec_name") for s in vrupstream.probe(url, extra=("-rtsp_transport", "tcp")))
                self.assertEqual(names, ["aac", "h264"])

                # The path is taken while the first publisher is there.
                second = self.publish(port, path, transport, "second")
                self.assertTrue(vrtest.wait_for(lambda: not second.alive(), 60), second.describe())
                self.assertNotEqual(second.proc.returncode, 0, second.describe())
                self.assertTrue(first.alive(), first.describe())

                # Once it left, the path takes a new publisher.
                first.stop()
                again = self.publish_accepted(port, path, transport, "again")
                code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
                self.assertEqual(code, 0, text + again.describe() + folder.log_text()[-2000:])
                again.stop()

    def test_paths_differing_in_case_are_separate(self):
        folder, port = vrtest.start_server(self)
        upper = self.publish(port, "live/Cam", "tcp", "upper", audio=False)
        lower = self.publish(port, "live/cam", "tcp", "lower", audio=False)
        lower_url = "rtsp://127.0.0.1:%d/live/cam" % port
        code, text = decodes(lower_url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual(code, 0, text + lower.describe() + upper.describe())
        self.assertTrue(upper.alive(), upper.describe())
        # "Cam" leaving frees "Cam" and leaves "cam" alone.
        upper.stop()

        def taken():
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(announce_text(port, "live/Cam").encode())
            if b"200 OK" in s.recv(4096):
                return s
            s.close()
            return None
        held = vrtest.wait_for(taken, 60, 0.5)
        self.assertTrue(held, folder.log_text()[-1500:])
        self.addCleanup(held.close)
        code, text = decodes(lower_url, extra=("-rtsp_transport", "tcp"), deadline=30)
        self.assertEqual(code, 0, text + lower.describe())
        player = vrrtsp.Player(port, "live/CAM")
        self.addCleanup(player.close)
        self.assertEqual(player.describe(), 404)

    def test_announce_refused_for_the_servers_own_names(self):
        vport, _ = free_udp_pair()
        folder, port = vrtest.start_server(self, pusher=pusher_xml("m1", "UDP", vport))
        folder.write("clip.mp4", "not a video")
        for path in ("duzedirevo", "videodevice", "replay", "clip.mp4", "m1"):
            with self.subTest(path=path):
                status, closed = rtsp_exchange(port, announce_text(port, path))
                self.assertIn("403", status)
                self.assertTrue(closed)
        # A name of no source is taken.
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(announce_text(port, "fresh").encode())
        self.assertIn(b"200 OK", s.recv(4096))


class UdpPublisherTest(unittest.TestCase):
    """A publisher driven by hand over UDP: ffmpeg's RTP (or SRTP) stream,
    relayed by the test, counts only when it comes from the publisher's
    address and client port."""

    def start_publishing(self, srtp=False):
        """Server, ffmpeg sending into a local socket, and a session that
        announced ffmpeg's description and is recording over UDP. Returns
        (folder, port, sender, feed socket, client socket, server port)."""
        folder, port = vrtest.start_server(self)
        sdp_path = os.path.join(tempfile.mkdtemp(prefix="vrsdp"), "out.sdp")
        feed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        feed.bind(("127.0.0.1", 0))
        feed.settimeout(0.2)
        self.addCleanup(feed.close)
        target = "rtp://127.0.0.1:%d" % feed.getsockname()[1]
        extra = []
        if srtp:
            extra = ["-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params",
                     base64.b64encode(os.urandom(30)).decode()]
            target = "s" + target
        sender = Sender(self, SOURCE + ["-map", "0:v", *X264, *extra, "-sdp_file", sdp_path, "-f", "rtp", target])
        self.assertTrue(vrtest.wait_for(lambda: os.path.exists(sdp_path) and os.path.getsize(sdp_path) > 0, 60),
                        sender.describe())
        with open(sdp_path) as f:
            sdp = f.read().replace("\r\n", "\n").replace("\n", "\r\n") + "a=control:streamid=0\r\n"
        self.assertEqual("a=crypto:" in sdp, srtp, sdp)

        pub = vrrtsp.Player(port, "live/raw")
        self.addCleanup(pub.close)
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind(("127.0.0.1", 0))
        self.addCleanup(client.close)
        cport = client.getsockname()[1]
        pub.cseq += 1
        pub.sock.sendall(announce_text(port, "live/raw", sdp, pub.cseq).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += pub.sock.recv(4096)
        self.assertIn(b"200 OK", reply)
        profile = "RTP/SAVP/UDP" if srtp else "RTP/AVP/UDP"
        status, h, _ = pub.request("SETUP", pub.url + "/streamid=0", "Transport: %s;unicast;client_port=%d-%d;"
                                   "mode=record\r\n" % (profile, cport, cport + 1))
        self.assertEqual(status, 200)
        pub.session = h["session"].split(";")[0]
        sport = int(h["transport"].split("server_port=")[1].split("-")[0])
        self.assertEqual(pub.request("RECORD")[0], 200)
        self.addCleanup(pub.teardown)
        return folder, port, sender, feed, client, sport

    def relay(self, feed, source, sport):
        """Forwards every datagram of feed to the server port from
        source["sock"]; now and then one from the publisher is too large
        for the server's buffer."""
        stop = threading.Event()

        def run():
            n = 0
            while not stop.is_set():
                try:
                    data = feed.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
                sock = source["sock"]
                n += 1
                try:
                    sock.sendto(data, ("127.0.0.1", sport))
                    if source.get("oversize") and n % 50 == 0:
                        sock.sendto(bytes([0x80, 0x60]) + bytes(2998), ("127.0.0.1", sport))
                except OSError:
                    pass
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.addCleanup(t.join, 5)
        self.addCleanup(stop.set)

    def test_only_the_publisher_feeds_its_stream(self):
        folder, port, sender, feed, client, sport = self.start_publishing()
        strangers = []
        for host in ("127.0.0.2", "127.0.0.1"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((host, 0))
            self.addCleanup(s.close)
            strangers.append(s)
        source = {"sock": strangers[0]}
        self.relay(feed, source, sport)

        def video_packets(seconds):
            player = vrrtsp.Player(port, "live/raw")
            try:
                self.assertEqual(player.describe(), 200)
                self.assertEqual(player.setup_all(("video",)), 200)
                player.play()
                player.collect(seconds=seconds)
                return len(player.channel_packets("video"))
            finally:
                player.teardown()
                player.close()

        for stranger in strangers:
            source["sock"] = stranger
            self.assertEqual(video_packets(3), 0, "packets from %s:%d were relayed" % stranger.getsockname())
        source["sock"] = client
        source["oversize"] = True
        url = "rtsp://127.0.0.1:%d/live/raw" % port
        code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual(code, 0, text + sender.describe() + folder.log_text()[-2000:])
        self.assertTrue(vrtest.wait_for(lambda: "datagram of 3000 bytes dropped" in folder.log_text(), 30))

    def test_srtp_from_the_publisher_is_unprotected(self):
        folder, port, sender, feed, client, sport = self.start_publishing(srtp=True)
        self.relay(feed, {"sock": client}, sport)
        url = "rtsp://127.0.0.1:%d/live/raw" % port
        code, text = decodes(url, extra=("-rtsp_transport", "tcp"))
        self.assertEqual(code, 0, text + sender.describe() + folder.log_text()[-2000:])
        # The key never reaches the log.
        self.assertNotIn("inline:", folder.log_text())


if __name__ == "__main__":
    unittest.main()
