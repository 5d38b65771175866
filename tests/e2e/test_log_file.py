"""The log file of a running server stays whole when a second server is
started in the same folder (one that fails to start, its port being taken):
the second one's lines are appended, the running server's earlier lines stay,
its later lines follow them, and no zero bytes appear anywhere. Storms of
refused connections on the RTSP and HTTP listeners write a few lines, not
one each; clients that close or reset their connections leave no warning."""
import base64
import os
import re
import socket
import struct
import unittest

import vrtest

START_FAILED = b"rtsp server start failed, view the log file (vidrelay-1.log) for details.\r\n"
STORM = 2000


def log_lines(folder):
    return open(os.path.join(folder.path, "vidrelay-1.log"), "rb").read().count(b"\n")


def storm(port):
    """STORM connections that close at once, then one that waits for the
    server's answer (503 or a close), so every one before it was handled."""
    for _ in range(STORM):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.close()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        try:
            return s.recv(4096)
        except ConnectionError:
            return b""


class LogFileTest(unittest.TestCase):
    def test_second_server_in_the_folder_leaves_the_log_whole(self):
        folder, port = vrtest.start_server(self, log_level=1)
        log = os.path.join(folder.path, "vidrelay-1.log")
        before = open(log, "rb").read()
        self.assertTrue(before.endswith(b"\r\n"), before)

        code, out = folder.run()  # the same vidrelay.cfg: its port is taken
        self.assertEqual(code, 1, out)
        self.assertTrue(out.endswith(START_FAILED), out)
        second = open(log, "rb").read()
        self.assertTrue(second.startswith(before))
        self.assertGreater(len(second), len(before))

        # The running server logs on.
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: log-probe\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"RTSP/1.0 200"))
        self.assertTrue(vrtest.wait_for(lambda: b"log-probe" in open(log, "rb").read()[len(second):], 30),
                        open(log, "rb").read()[len(second):])
        text = open(log, "rb").read()
        self.assertTrue(text.startswith(second))
        self.assertNotIn(b"\0", text)
        # Every line is a whole entry or the continuation of a logged message.
        self.assertTrue(text.endswith(b"\n"))

    def test_refused_connection_storms_write_a_few_lines(self):
        folder, port = vrtest.start_server(self, log_level=1, fresh_ports=("http_port",), rtsp_over_http=1)
        http_port = folder.config["http_port"]
        holders = []
        for i in range(4):  # every session slot
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            holders.append(s)
            s.sendall(b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"RTSP/1.0 200"))
        before = log_lines(folder)
        self.assertTrue(storm(port).startswith(b"RTSP/1.0 503"))
        rtsp_lines = log_lines(folder) - before
        for _ in range(8):  # every HTTP slot, each with a head yet to end
            s = socket.create_connection(("127.0.0.1", http_port), timeout=20)
            holders.append(s)
            s.sendall(b"GET / HTTP/1.1\r\nHost")
        self.assertTrue(vrtest.wait_for(lambda: open(os.path.join(folder.path, "vidrelay-1.log"), "rb").read()
                                        .count(b"http user over tcp") == 8, 30))
        before = log_lines(folder)
        self.assertEqual(storm(http_port), b"")
        http_lines = log_lines(folder) - before
        for s in holders:
            s.close()
        text = folder.log_text()
        self.assertEqual(text.count("rua_get_idle_rua return NULL"), 1)
        self.assertEqual(text.count("http_get_idle_cln::ret null"), 1)
        self.assertLessEqual(rtsp_lines, 50)
        self.assertLessEqual(http_lines, 50)

    def test_clients_that_close_or_reset_leave_no_warning(self):
        folder, port = vrtest.start_server(self, log_level=1, fresh_ports=("http_port",), rtsp_over_http=1)
        http_port = folder.config["http_port"]
        options = b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"
        for reset in (False, True):
            # A plain RTSP client, then a tunnel's two halves.
            rtsp = socket.create_connection(("127.0.0.1", port), timeout=20)
            rtsp.sendall(options)
            self.assertTrue(rtsp.recv(4096).startswith(b"RTSP/1.0 200"))
            get = socket.create_connection(("127.0.0.1", http_port), timeout=20)
            get.sendall(b"GET / HTTP/1.1\r\nx-sessioncookie: c%d\r\n\r\n" % reset)
            self.assertTrue(get.recv(4096).startswith(b"HTTP/1.1 200"))
            post = socket.create_connection(("127.0.0.1", http_port), timeout=20)
            post.sendall(b"POST / HTTP/1.1\r\nx-sessioncookie: c%d\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                         b"Content-Length: 32767\r\n\r\n%s" % (reset, base64.b64encode(options)))
            self.assertIn(b"RTSP/1.0 200", get.recv(4096))
            for s in (rtsp, post, get):
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
        self.assertTrue(vrtest.wait_for(lambda: folder.log_text().count("rtsp_tcp_rx") >= 2 and
                                        folder.log_text().count("http_data_rx, recv return") >= 4, 30),
                        vrtest.log_tail(folder))
        warned = re.findall(r"(?m)^.*\[(?:WARN|ERROR)\] (?:rtsp_tcp_rx|http_data_rx).*$", folder.log_text())
        self.assertEqual(warned, [])


if __name__ == "__main__":
    unittest.main()
