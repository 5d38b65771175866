"""Where the server listens and what it says when it cannot: every listener
on serverip (an address or a name), a name that resolves to nothing refused,
a port in use or below 1024 for an ordinary user reported with address,
port and reason on the console and in the log; idle HTTP connections and a
WebSocket client that pings and never reads lose their connection instead
of locking other players out or flooding the log."""
import os
import select
import shutil
import socket
import subprocess
import time
import unittest

import test_rtsp_websocket as ws
import vrtest


def listen_addresses(port):
    """The local addresses something listens on at this TCP port (ss)."""
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], stdout=subprocess.PIPE, text=True,
                         timeout=30).stdout
    return {line.split()[3].rsplit(":", 1)[0].strip("[]") for line in out.splitlines() if line.strip()}


def global_addresses():
    """This machine's addresses other than loopback and link-local."""
    out = subprocess.run(["ip", "-o", "addr", "show", "scope", "global"], stdout=subprocess.PIPE, text=True,
                         timeout=30).stdout
    return [line.split()[3].split("/")[0] for line in out.splitlines()]


def make_clip(folder):
    """A short H.264 file in the server's folder: something to play."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "20",
                    "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", os.path.join(folder.path, "clip.mp4")],
                   check=True, timeout=120, stdin=subprocess.DEVNULL)


def last_error_line(folder):
    lines = [l for l in folder.log_text().splitlines() if "[ERROR]" in l]
    return lines[-1] if lines else ""


def start_failed_line(log_name="vidrelay-1.log"):
    return ("rtsp server start failed, view the log file (%s) for details.\r\n" % log_name).encode()


def closed_by_server(sock, timeout=60):
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionError:
        return True
    except socket.timeout:
        return False


class ListenersTest(unittest.TestCase):
    def quiet_config(self, **extra):
        settings = dict(rtsp_port=vrtest.free_port(), rtsps_enable=0, rtsp_over_http=0, rtsp_over_https=0,
                        serverip="127.0.0.1", ipv6_enable=0, udp_base_port=vrtest.free_udp_range(owner=self),
                        log_enable=1, log_level=1)
        settings.update(extra)
        return vrtest.minimal_config(**settings)

    def test_every_listener_keeps_to_serverip(self):
        ports = dict(rtsps_port=vrtest.free_port(), http_port=vrtest.free_port(), https_port=vrtest.free_port())
        folder, port = vrtest.start_server(
            self, certs=True, ipv6_enable=1, rtsps_enable=1, rtsps_cert="cert.pem", rtsps_key="key.pem",
            rtsp_over_http=1, rtsp_over_https=1, https_cert="cert.pem", https_key="key.pem", **ports)
        for name, p in [("rtsp_port", port)] + sorted(ports.items()):
            with self.subTest(listener=name):
                self.assertEqual(listen_addresses(p), {"127.0.0.1"}, folder.read_output())
        # From the network the tunnels are as closed as RTSP itself.
        for address in global_addresses():
            for p in (port, ports["http_port"], ports["https_port"]):
                with self.subTest(address=address, port=p):
                    with self.assertRaises(OSError):
                        socket.create_connection((address, p), timeout=10).close()

    def test_a_name_listens_where_it_resolves_or_is_refused(self):
        http_port = vrtest.free_port()
        folder, port = vrtest.start_server(self, serverip="localhost", ipv6_enable=1, rtsp_over_http=1,
                                           http_port=http_port)
        resolved = {ai[4][0] for ai in socket.getaddrinfo("localhost", None, 0, socket.SOCK_STREAM)}
        out = folder.read_output().decode()
        for p in (port, http_port):
            with self.subTest(port=p):
                found = listen_addresses(p)
                self.assertTrue(found, out)
                self.assertLessEqual(found, resolved & {"127.0.0.1", "::1"}, out)
        self.assertIn("rtsp://127.0.0.1:%d/" % port, out)
        self.assertNotIn("localhost", out)

        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        folder.write("vidrelay.cfg", self.quiet_config(serverip="no such host"))
        code, out = folder.run()
        self.assertEqual(code, 1, out)
        self.assertIn(b"serverip no such host does not resolve to an address to listen on\r\n", out)
        self.assertTrue(out.endswith(start_failed_line()), out)
        self.assertIn("serverip no such host does not resolve to an address to listen on", last_error_line(folder))

    def test_a_port_in_use_is_named_with_its_reason(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        text = "Bind 127.0.0.1:%d failed: already in use" % taken

        # The RTSP port: the start fails and says why, last.
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        folder.write("vidrelay.cfg", self.quiet_config(rtsp_port=taken))
        code, out = folder.run()
        self.assertEqual(code, 1, out)
        self.assertIn((text + "\r\n").encode(), out)
        self.assertTrue(out.endswith(start_failed_line()), out)
        self.assertIn(text, last_error_line(folder))

        # The tunnel's port: the server runs, and the banner claims no port.
        folder, port = vrtest.start_server(self, rtsp_over_http=1, http_port=taken)
        out = folder.read_output().decode()
        self.assertIn(text + "\r\n", out)
        self.assertIn("(RTSP-over-HTTP tunneling is off: port %d could not be opened)" % taken, out)
        self.assertNotIn("We use port %d" % taken, out)
        self.assertIn(text, folder.log_text())

    def test_a_port_below_1024_for_an_ordinary_user(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root to become an ordinary user")
        folder = vrtest.ServerFolder()
        self.addCleanup(folder.cleanup)
        os.chmod(folder.path, 0o777)
        low = 1000
        folder.write("vidrelay.cfg", self.quiet_config(rtsp_port=low))
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", vrtest.VIDRELAY],
                           cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=60)
        if r.returncode != 1 and b"View the log file" in r.stdout:
            self.skipTest("this machine lets ordinary users open ports below 1024")
        text = ("Bind 127.0.0.1:%d failed: ports below 1024 need root or the CAP_NET_BIND_SERVICE capability"
                % low)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn((text + "\r\n").encode(), r.stdout)
        self.assertTrue(r.stdout.endswith(start_failed_line()), r.stdout)
        self.assertIn(text, last_error_line(folder))

    def test_idle_http_connections_do_not_lock_out_a_tunnel_player(self):
        http_port = vrtest.free_port()
        folder, _ = vrtest.start_server(self, rtsp_over_http=1, http_port=http_port)
        make_clip(folder)
        # As many silent connections as the listener has slots, and one that
        # sent half a head.
        idle = [socket.create_connection(("127.0.0.1", http_port), timeout=20) for _ in range(8)]
        for s in idle:
            self.addCleanup(s.close)
        idle[0].sendall(b"GET /clip.mp4 HTTP/1.1\r\n")
        for i, s in enumerate(idle):
            with self.subTest(connection=i):
                self.assertTrue(closed_by_server(s), folder.log_text()[-3000:])
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-select_streams", "v",
                            "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            "rtsp://127.0.0.1:%d/clip.mp4" % http_port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        self.assertEqual(r.stdout.decode().strip(), "h264", r.stderr.decode())

    def test_a_websocket_client_that_never_reads_is_ended_quietly(self):
        http_port = vrtest.free_port()
        folder, port = vrtest.start_server(self, rtsp_over_http=1, http_port=http_port)
        s, head = ws.upgrade(http_port)
        self.addCleanup(s.close)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        s.setblocking(False)
        ping = ws.masked(b"p" * 125, 9)
        poller = select.poll()
        poller.register(s, select.POLLOUT | select.POLLERR | select.POLLHUP)
        ended = False
        end_at = time.monotonic() + 180
        while not ended and time.monotonic() < end_at:
            try:
                s.send(ping)
                continue
            except BlockingIOError:
                pass
            except OSError:
                ended = True  # the server has ended the connection
                break
            ended = any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(200))
        self.assertTrue(ended, folder.log_text()[-3000:])
        self.assertTrue(vrtest.wait_for(lambda: "rtsp_ws_send_msg" in folder.log_text(), 30),
                        folder.log_text()[-3000:])
        text = folder.log_text()
        failures = [l for l in text.splitlines() if "[ERROR]" in l and ("send failed" in l or "rtsp_ws_send" in l)]
        self.assertLessEqual(len(failures), 4, "\n".join(failures[:20]))
        # The server serves on.
        again, head = ws.upgrade(http_port)
        self.addCleanup(again.close)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)


if __name__ == "__main__":
    unittest.main()
