"""The relay against upstreams that log in, encrypt, die and lie: Digest
with the right and a wrong password, a Basic-only upstream over plain RTSP
(relayed, with one warning and no password in the log), RTSPS verified
against the test certificate,
reconnects after the upstream restarts, a stop during the back-off, and
datagrams injected from another address."""
import base64
import os
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import vrtest
import vrupstream

USER, PASSWORD = "cam", "pa55word"
CERT = os.path.join(vrtest.SERVER_DIR, "cert.pem")
KEY = os.path.join(vrtest.SERVER_DIR, "key.pem")


def udp_ports_of(pid):
    """Local UDP ports the process has open."""
    out = subprocess.run(["ss", "-uanpH"], stdout=subprocess.PIPE, text=True).stdout
    ports = set()
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            m = re.search(r"\s(\S+):(\d+)\s+\S+:\S+\s", line)
            if m:
                ports.add(int(m.group(2)))
    return sorted(ports)


class UpstreamTest(unittest.TestCase):
    def gst(self, *args, port=None):
        g = vrupstream.GstServer(port, *args).start()
        self.addCleanup(g.stop)
        return g

    def test_digest_right_and_wrong_password_and_basic_in_clear(self):
        g = self.gst("--user", USER, "--password", PASSWORD)
        basic = self.gst("--user", USER, "--password", PASSWORD, "--basic")
        fwd = vrupstream.Forwarder(basic.port)
        self.addCleanup(fwd.close)
        folder, port = vrupstream.relay(
            self,
            vrupstream.proxy_xml("good", g.url("h264"), user=USER, password=PASSWORD),
            vrupstream.proxy_xml("bad", g.url("h264"), user=USER, password="wrong"),
            vrupstream.proxy_xml("basic", "rtsp://127.0.0.1:%d/h264" % fwd.port, user=USER, password=PASSWORD))
        code, text = vrupstream.decode("rtsp://127.0.0.1:%d/good" % port, seconds=2)
        self.assertEqual(code, 0, text + folder.log_text()[-2000:])
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/bad" % port), [])
        self.assertIn("evt = 6", folder.log_text())
        # The camera that takes only Basic is relayed; the password goes in
        # the clear, which the log says once for that upstream, whatever the
        # number of sessions and connections.
        for _ in range(2):
            code, text = vrupstream.decode("rtsp://127.0.0.1:%d/basic" % port, seconds=2)
            self.assertEqual(code, 0, text + folder.log_text()[-2000:])
            # On demand: the upstream connection ends with the last player.
            self.assertTrue(vrtest.wait_for(lambda: fwd.open_connections == 0, 30), folder.log_text()[-2000:])
        self.assertIn(b"Authorization: Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()), fwd.sent)
        self.assertGreaterEqual(fwd.connections, 2)
        log = folder.log_text()
        warning = "127.0.0.1:%d offers only Basic authentication: the password crosses the network in clear" % fwd.port
        self.assertEqual(log.count(warning), 1, log[-3000:])
        self.assertIn("[WARN]", [line for line in log.splitlines() if warning in line][0])
        self.assertNotIn(PASSWORD, log)
        self.assertNotIn(base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode(), log)

    def test_refused_credentials_said_without_teardown(self):
        # A camera that refuses the password: the log names it and the user,
        # never the password, and no TEARDOWN goes to a session that was
        # never set up.
        g = self.gst("--user", USER, "--password", PASSWORD)
        fwd = vrupstream.Forwarder(g.port)
        self.addCleanup(fwd.close)
        folder, port = vrupstream.relay(
            self, vrupstream.proxy_xml("bad", "rtsp://127.0.0.1:%d/h264?token=t0ken" % fwd.port, user=USER,
                                       password="wr0ngpass"))
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/bad" % port), [])
        # The on-demand proxy lets go of the upstream once the player is gone.
        self.assertTrue(vrtest.wait_for(lambda: fwd.connections >= 1 and fwd.open_connections == 0, 30),
                        folder.log_text()[-2000:])
        line = '127.0.0.1:%d/h264 refused the user name "%s" or its password' % (fwd.port, USER)
        log = folder.log_text()
        refusals = [l for l in log.splitlines() if line in l]
        self.assertGreaterEqual(len(refusals), 1, log[-3000:])
        self.assertTrue(all("[ERROR] CRtspClient::rtsp_msg_parser, " in l for l in refusals), refusals)
        # One line for each time the camera said no, on each connection.
        self.assertEqual(len(refusals), fwd.connections, log[-3000:])
        self.assertNotIn("wr0ngpass", log)
        self.assertNotIn("t0ken", "\n".join(refusals))
        self.assertNotIn("send message failed", log)
        # Asked once without and three times with credentials, per connection.
        self.assertEqual(fwd.requests("DESCRIBE"), 4 * fwd.connections, fwd.sent.decode("utf-8", "replace"))
        self.assertEqual(fwd.requests("TEARDOWN"), 0, fwd.sent.decode("utf-8", "replace"))

    def test_rtsps_verifies_chain_and_name(self):
        g = self.gst("--cert", CERT, "--key", KEY, "--address", "0.0.0.0")
        trusted = {"SSL_CERT_FILE": CERT}
        folder, port = vrupstream.relay(
            self, vrupstream.proxy_xml("tls", g.url("h264", host="localhost", scheme="rtsps")),
            vrupstream.proxy_xml("byip", g.url("h264", host="127.0.0.2", scheme="rtsps")),
            env=trusted)
        code, text = vrupstream.decode("rtsp://127.0.0.1:%d/tls" % port, seconds=2)
        self.assertEqual(code, 0, text + folder.log_text()[-2000:])
        # 127.0.0.2 is not a name of the certificate.
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/byip" % port), [])
        # Without the test certificate in the trust store nothing plays.
        folder2, port2 = vrupstream.relay(
            self, vrupstream.proxy_xml("tls", g.url("h264", host="localhost", scheme="rtsps")),
            env={"SSL_CERT_FILE": "/nonexistent.pem"})
        self.assertEqual(vrupstream.probe("rtsp://127.0.0.1:%d/tls" % port2), [])
        self.assertIn("SSL_connect failed", folder2.log_text())

    def test_reconnect_after_upstream_restart(self):
        g = self.gst()
        folder, port = vrupstream.relay(self, vrupstream.proxy_xml("cam", g.url("h264"), ondemand=0))
        url = "rtsp://127.0.0.1:%d/cam" % port
        self.assertEqual(vrupstream.decode(url, seconds=1)[0], 0)
        g.stop()
        self.assertTrue(vrtest.wait_for(lambda: "evt = 0" in folder.log_text(), 20))
        g.start()
        code, text = vrupstream.decode(url, seconds=2, timeout=60)
        self.assertEqual(code, 0, text + folder.log_text()[-2000:])

    def test_stop_during_long_backoff(self):
        dead = vrtest.free_port()
        folder, port = vrupstream.relay(self, vrupstream.proxy_xml("gone", "rtsp://127.0.0.1:%d/x" % dead, ondemand=0))
        # Four failed connects make the next wait 16 s.
        self.assertTrue(vrtest.wait_for(lambda: folder.log_text().count("evt = 2") >= 4, 40), folder.log_text())
        start = time.monotonic()
        # The server ends by its own signal once it has stopped.
        self.assertEqual(folder.stop(signal.SIGINT, timeout=20), -signal.SIGINT)
        self.assertLess(time.monotonic() - start, 4.0)

    def test_datagrams_from_another_address_are_dropped(self):
        g = self.gst()
        folder, port = vrupstream.relay(self, vrupstream.proxy_xml("cam", g.url("h264"), transfer="UDP", ondemand=0))
        url = "rtsp://127.0.0.1:%d/cam" % port
        self.assertEqual(vrupstream.decode(url, seconds=1)[0], 0)
        ports = [p for p in udp_ports_of(folder.proc.pid) if p >= 30000]
        self.assertTrue(ports, subprocess.run(["ss", "-uanp"], stdout=subprocess.PIPE, text=True).stdout)
        stop = threading.Event()

        def spray():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.2", 0))
            seq = 0
            rnd = random.Random(7)
            while not stop.is_set():
                for p in ports:
                    seq += 1
                    # Valid RTP headers of the stream's type with junk NAL
                    # units, short packets and oversized ones.
                    body = bytes([0x65]) + rnd.randbytes(rnd.randint(0, 1400))
                    pkt = struct.pack(">BBHII", 0x80, 0xE0, seq & 0xFFFF, seq * 3000, 0x1234) + body
                    for data in (pkt, pkt[:5], pkt * 3):
                        try:
                            s.sendto(data[:65000], ("127.0.0.1", p))
                        except OSError:
                            pass
                time.sleep(0.002)

        t = threading.Thread(target=spray, daemon=True)
        t.start()
        try:
            code, text = vrupstream.decode(url, seconds=4)
        finally:
            stop.set()
            t.join()
        self.assertEqual(code, 0, text)


if __name__ == "__main__":
    unittest.main()
