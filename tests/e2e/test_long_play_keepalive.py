"""A player that keeps its session alive with GET_PARAMETER plays past the
70-second limit of sessions that show no sign of life."""
import os
import socket
import time
import unittest

import vrdesktop
import vrtest


class LongPlayTest(unittest.TestCase):
    def test_get_parameter_keeps_playing_past_70_seconds(self):
        desktop = vrdesktop.Desktop(160, 120).start()
        self.addCleanup(desktop.stop)
        os.environ["DISPLAY"] = desktop.display
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        port = vrtest.free_port()
        folder.write("vidrelay.cfg", vrtest.minimal_config(
            serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
            rtsp_over_https=0, log_enable=1, log_level=2, metadata=1,
            udp_base_port=vrtest.free_udp_range(owner=self)))
        folder.start()
        self.addCleanup(folder.stop)
        self.assertTrue(folder.wait_output("View the log file"))

        c = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.addCleanup(c.close)
        url = "rtsp://127.0.0.1:%d/duzedirevo?fps=5" % port
        buf = b""

        def request(method, cseq, extra="", target=url):
            c.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq, extra)).encode())

        def read_until_response():
            """Reads interleaved packets until one response; (packets, headers text)."""
            nonlocal buf
            packets = 0
            while True:
                while len(buf) >= 4 and buf[0] == 0x24:
                    n = int.from_bytes(buf[2:4], "big")
                    if len(buf) < 4 + n:
                        break
                    buf = buf[4 + n:]
                    packets += 1
                if buf.startswith(b"RTSP/1.0") and b"\r\n\r\n" in buf:
                    head, _, rest = buf.partition(b"\r\n\r\n")
                    length = 0
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if len(rest) >= length:
                        buf = rest[length:]
                        return packets, head.decode()
                chunk = c.recv(65536)
                if not chunk:
                    raise ConnectionError("closed, %d packets" % packets)
                buf += chunk

        request("DESCRIBE", 1, "Accept: application/sdp\r\n")
        _, head = read_until_response()
        self.assertIn("200 OK", head)
        request("SETUP", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", url + "/realvideo")
        _, head = read_until_response()
        session = [l for l in head.split("\r\n") if l.lower().startswith("session")][0].split(":")[1].split(";")[0].strip()
        request("SETUP", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\nSession: %s\r\n" % session,
                url + "/metadata")
        read_until_response()
        request("PLAY", 4, "Session: %s\r\n" % session)
        read_until_response()
        start = time.monotonic()
        cseq = 5
        total = 0
        while time.monotonic() - start < 80:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                c.settimeout(1)
                try:
                    chunk = c.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    self.fail("the session closed after %.0f s" % (time.monotonic() - start))
                buf += chunk
                while len(buf) >= 4 and buf[0] == 0x24:
                    n = int.from_bytes(buf[2:4], "big")
                    if len(buf) < 4 + n:
                        break
                    buf = buf[4 + n:]
                    total += 1
            c.settimeout(20)
            request("GET_PARAMETER", cseq, "Session: %s\r\n" % session)
            packets, head = read_until_response()
            total += packets
            self.assertIn("200 OK", head)
            cseq += 1
        self.assertGreater(total, 300)


if __name__ == "__main__":
    unittest.main()
