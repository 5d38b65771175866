"""Shared multicast over IPv6: the server in one network namespace, the
players in another, joined by a veth pair. A player that asks by multicast
gets an ff16:: group and decodes what arrives on it over the wire between
the namespaces. Needs root (as CI has) and the ip tool."""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import unittest

import vrdesktop
import vrtest

W, H = 320, 240
CLONE_NEWNET = 0x40000000
SERVER_IP, PLAYER_IP = "fd00:5::1", "fd00:5::2"

PROBE_GROUP = r"""
import socket, struct, sys
group, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", port))
mreq = socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", 0)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
s.settimeout(20)
seen = set()
for _ in range(30):
    data, peer = s.recvfrom(4096)
    seen.add((peer[0], struct.unpack("!I", data[8:12])[0], data[1] & 0x7F))
print(" ".join("%s,%08x,%d" % x for x in sorted(seen)))
"""


def usable():
    return os.geteuid() == 0 and all(shutil.which(t) for t in ("ip", "nsenter", "unshare"))


def run(*cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if r.returncode != 0:
        raise OSError("%s: %s" % (" ".join(cmd), r.stdout.decode(errors="replace")))


class PlayerNamespace:
    """A second network namespace, held by a sleeping process; commands run
    in it through nsenter. It ends with the process."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "-n", "sleep", "600"], stdin=subprocess.DEVNULL)
        # unshare execs sleep once the namespace is made.
        self.ns = "/proc/%d/ns/net" % self.proc.pid
        me = os.readlink("/proc/self/ns/net")
        if not vrtest.wait_for(lambda: os.path.exists(self.ns) and os.readlink(self.ns) != me, 10):
            self.close()
            raise OSError("the player namespace did not come up")

    def cmd(self, *args):
        return ["nsenter", "--net=" + self.ns, *args]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def two_namespaces():
    """Moves this process (and the server it starts) into a namespace of its
    own, makes the player namespace and joins both by a veth pair with IPv6
    addresses and a multicast route on each end."""
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed")
    player = PlayerNamespace()
    try:
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "vrs0", "type", "veth", "peer", "name", "vrp0", "netns", str(player.proc.pid))
        for side, dev, ip in (([], "vrs0", SERVER_IP), (player.cmd(), "vrp0", PLAYER_IP)):
            run(*side, "ip", "link", "set", "lo", "up")
            # nodad: the address is usable at once, not after duplicate
            # detection.
            run(*side, "ip", "-6", "addr", "add", ip + "/64", "dev", dev, "nodad")
            run(*side, "ip", "link", "set", dev, "up", "multicast", "on")
            run(*side, "ip", "-6", "route", "add", "ff00::/8", "dev", dev, "table", "main")
    except Exception:
        player.close()
        raise
    return player


def tail(path):
    with open(path, errors="replace") as f:
        return f.read()[-2000:]


def group_of(sdp):
    """(group, port) of the video track of an SDP."""
    m = re.search(r"m=video (\d+) ", sdp)
    c = re.search(r"c=IN IP6 ([0-9a-fA-F:]+)", sdp[m.start():])
    return c.group(1), int(m.group(1))


@unittest.skipUnless(usable(), "needs root and the ip, nsenter and unshare tools to make network namespaces")
class MulticastIpv6Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.player = two_namespaces()
        # Class clean-ups run even when a later step of the set-up fails.
        cls.addClassCleanup(cls.player.close)
        cls.desktop = vrdesktop.Desktop(W, H).start()
        cls.addClassCleanup(cls.desktop.stop)
        os.environ["DISPLAY"] = cls.desktop.display

    def setUp(self):
        out = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
               "<framerate>15</framerate><bitrate>256</bitrate></video>" % (W, H))
        self.folder, self.port = vrtest.start_server(self, log_level=1, metadata=0, multicast=1, output=out,
                                                     serverip=SERVER_IP, ipv6_enable=1)
        self.url = "rtsp://[%s]:%d/duzedirevo" % (SERVER_IP, self.port)

    def describe(self):
        """The session description a DESCRIBE gets (from this namespace)."""
        with socket.create_connection((SERVER_IP, self.port), timeout=30) as s, s.makefile("rb") as f:
            s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % self.url).encode())
            self.assertIn(b" 200 ", f.readline())
            length = 0
            for line in iter(f.readline, b"\r\n"):
                name, _, value = line.decode().partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            return f.read(length).decode()

    def in_player(self, *cmd, timeout=90):
        return subprocess.run(self.player.cmd(*cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)

    def test_players_in_another_namespace_receive_the_group(self):
        # A player asking by multicast decodes the group across the veth pair.
        r = self.in_player("ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast", "-select_streams", "v",
                           "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", self.url)
        self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, "h264,%d,%d" % (W, H)),
                         r.stderr.decode() + self.folder.log_text()[-2000:])
        r = self.in_player("ffmpeg", "-nostdin", "-v", "error", "-xerror", "-rtsp_transport", "udp_multicast",
                           "-i", self.url, "-frames:v", "30", "-f", "null", "-")
        self.assertEqual(r.returncode, 0, r.stderr.decode())

        # While a player plays, a second client of the stream is offered the
        # player's IPv6 group, and a plain socket in the player namespace
        # that joins it hears one sender: the server's address.
        out = os.path.join(self.folder.path, "player.txt")
        with open(out, "wb") as f:
            player = subprocess.Popen(self.player.cmd("ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport",
                                                      "udp_multicast", "-i", self.url, "-t", "60", "-f", "null",
                                                      "-"), stdin=subprocess.DEVNULL, stdout=f, stderr=f)
        self.addCleanup(lambda: (player.poll() is None and player.kill(), player.wait()))
        # Each lone DESCRIBE draws a fresh group; two in a row that agree
        # found the player's.
        seen = []

        def describe():
            sdp = self.describe()
            self.assertIn("a=type:broadcast", sdp)
            seen.append(group_of(sdp))
            return len(seen) > 1 and seen[-1] == seen[-2]

        self.assertTrue(vrtest.wait_for(describe, 60, 0.5), (seen, tail(out), player.poll()))
        group, port = seen[-1]
        self.assertTrue(group.lower().startswith("ff16:"), group)
        probe = self.in_player("/usr/bin/python3", "-c", PROBE_GROUP, group, str(port), timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr.decode() + tail(out))
        senders = probe.stdout.decode().split()
        self.assertEqual(len(senders), 1, senders)
        self.assertEqual(senders[0].split(",")[0], SERVER_IP)

        # The server ends in order with the group playing.
        self.assertEqual(self.folder.stop(signal.SIGTERM), -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
