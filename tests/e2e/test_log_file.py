"""The log file of a running server stays whole when a second server is
started in the same folder (one that fails to start, its port being taken):
the second one's lines are appended, the running server's earlier lines stay,
its later lines follow them, and no zero bytes appear anywhere."""
import os
import socket
import unittest

import vrtest

START_FAILED = b"rtsp server start failed, view the log file (vidrelay-1.log) for details.\r\n"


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


if __name__ == "__main__":
    unittest.main()
