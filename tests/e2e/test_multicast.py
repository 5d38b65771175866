"""Shared multicast: players of one stream share a group, port and SSRC;
other streams get groups of their own; a group outlives its owner; the
table is emptied by every leave. Runs in a network namespace of its own
whose loop-back carries multicast."""
import ctypes
import re
import signal
import socket
import struct
import subprocess
import unittest

import vrdesktop
import vrtest

W, H = 320, 240
CLONE_NEWNET = 0x40000000


def private_network():
    """Moves this test process into a fresh network namespace with a
    multicast-capable loop-back (the tests need root, as CI has)."""
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed")
    for cmd in (["ip", "link", "set", "lo", "up", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)


class Client:
    """A raw RTSP connection: what a player sends, with the answers parsed."""

    def __init__(self, testcase, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        testcase.addCleanup(self.sock.close)
        self.file = self.sock.makefile("rb")
        self.cseq = 0
        self.session = None

    def request(self, method, url, extra=""):
        self.cseq += 1
        if self.session:
            extra += "Session: %s\r\n" % self.session
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, self.cseq, extra)).encode())
        status = self.file.readline().decode()
        headers = {}
        while True:
            line = self.file.readline().decode().strip()
            if not line:
                break
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        body = self.file.read(int(headers["content-length"])).decode() if "content-length" in headers else ""
        if "session" in headers:
            self.session = headers["session"].split(";")[0]
        return int(status.split()[1]), headers, body

    def describe(self, url):
        status, _, sdp = self.request("DESCRIBE", url, "Accept: application/sdp\r\n")
        return status, sdp

    def setup(self, url, transport="RTP/AVP;multicast"):
        status, h, _ = self.request("SETUP", url + "/realvideo", "Transport: %s\r\n" % transport)
        return status, h.get("transport", "")


def group_of(sdp):
    """(group, port) of the video track of an SDP."""
    m = re.search(r"m=video (\d+) ", sdp)
    c = re.search(r"c=IN IP4 ([0-9.]+)/255", sdp[m.start():])
    return c.group(1), int(m.group(1))


def listen_group(testcase, group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    testcase.addCleanup(s.close)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((group, port))
    mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.settimeout(10)
    return s


def ssrcs(sock, count=20):
    seen = set()
    for _ in range(count):
        seen.add(struct.unpack("!I", sock.recv(2048)[8:12])[0])
    return seen


class MulticastTest(vrdesktop.DesktopTestCase):
    @classmethod
    def setUpClass(cls):
        private_network()
        super().setUpClass()

    def setUp(self):
        out = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
               "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        # The namespace is private: the default UDP ports are free.
        self.folder, self.port = vrtest.start_server(self, log_level=1, metadata=0, multicast=1, output=out)

    def url(self, path="duzedirevo"):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, path)

    def test_players_decode_and_share_one_group(self):
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast", "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", self.url()],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, "h264,%d,%d" % (W, H)), r.stderr.decode())
        played, out = vrtest.gst_play(["rtspsrc", "location=" + self.url(), "protocols=udp-mcast", "!",
                                       "rtph264depay", "!", "avdec_h264", "!", "fakesink", "num-buffers=30"])
        self.assertTrue(played, out)

        # Two players of one URL: one group, one port, one sender.
        a, b = Client(self, self.port), Client(self, self.port)
        sa, sdp_a = a.describe(self.url())
        sb, sdp_b = b.describe(self.url())
        self.assertEqual((sa, sb), (200, 200))
        self.assertIn("a=type:broadcast", sdp_a)
        self.assertEqual(group_of(sdp_a), group_of(sdp_b))
        group, port = group_of(sdp_a)
        self.assertTrue(group.startswith("232."), sdp_a)
        ta, tb = a.setup(self.url())[1], b.setup(self.url())[1]
        self.assertIn("destination=%s;" % group, ta)
        self.assertIn("port=%d-%d" % (port, port + 1), tb)
        self.assertIn("destination=%s;" % group, tb)
        listener = listen_group(self, group, port)
        self.assertEqual(a.request("PLAY", self.url())[0], 200)
        self.assertEqual(b.request("PLAY", self.url())[0], 200)
        self.assertEqual(len(ssrcs(listener)), 1)

        # Another stream, even one whose name only extends this one's, gets
        # a group of its own.
        status, sdp_c = Client(self, self.port).describe(self.url("duzedirevo?ve=JPEG"))
        self.assertEqual(status, 200)
        self.assertNotEqual(group_of(sdp_c)[0], group)

        # The server ends in order with a group playing.
        self.assertEqual(self.folder.stop(signal.SIGTERM), -signal.SIGTERM)

    def test_group_outlives_its_owner(self):
        owner, member = Client(self, self.port), Client(self, self.port)
        self.assertEqual(owner.describe(self.url())[0], 200)
        status, sdp = member.describe(self.url())
        self.assertEqual(status, 200)
        group, port = group_of(sdp)
        listener = listen_group(self, group, port)
        # The owner plays over TCP after all: it leaves, and the member that
        # plays by multicast feeds the group.
        self.assertEqual(owner.setup(self.url(), "RTP/AVP/TCP;unicast;interleaved=0-1")[0], 200)
        self.assertEqual(owner.request("PLAY", self.url())[0], 200)
        self.assertEqual(member.setup(self.url())[0], 200)
        self.assertEqual(member.request("PLAY", self.url())[0], 200)
        self.assertEqual(len(ssrcs(listener)), 1)

        # A member that is already playing takes over when the owner leaves.
        joiner = Client(self, self.port)
        self.assertEqual(joiner.describe(self.url())[0], 200)
        self.assertEqual(joiner.setup(self.url())[0], 200)
        self.assertEqual(joiner.request("PLAY", self.url())[0], 200)
        self.assertEqual(member.request("TEARDOWN", self.url())[0], 200)
        before = ssrcs(listener, 5)
        listener.settimeout(10)
        self.assertEqual(ssrcs(listener, 20), before)

    def test_every_leave_empties_the_table(self):
        # Rounds that end after a keep-alive naming no stream ("*").
        for _ in range(5):
            c = Client(self, self.port)
            self.assertEqual(c.describe(self.url())[0], 200)
            self.assertEqual(c.setup(self.url())[0], 200)
            self.assertEqual(c.request("PLAY", self.url())[0], 200)
            self.assertEqual(c.request("OPTIONS", "*")[0], 200)
            self.assertEqual(c.request("TEARDOWN", self.url())[0], 200)
            c.sock.close()
        # Four different streams at once each still get a group.
        groups = set()
        for path in ("duzedirevo", "duzedirevo?ve=JPEG", "duzedirevo?w=160&h=120", "duzedirevo?fps=5"):
            c = Client(self, self.port)
            status, sdp = c.describe(self.url(path))
            self.assertEqual(status, 200)
            groups.add(group_of(sdp)[0])
        self.assertEqual(len(groups), 4)
        self.assertNotIn("don't have idle", self.folder.log_text())


if __name__ == "__main__":
    unittest.main()
