"""RTSP over WebSocket on the HTTP and HTTPS listeners: ffmpeg decodes the
desktop through a small WebSocket-to-TCP relay (no Debian player speaks it)
while the relay pings; the RFC's sample key, a wrong version, a paused
client and a full server, with raw upgrade requests."""
import asyncio
import base64
import os
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import unittest

import websockets

import vrdesktop
import vrtest

W, H = 320, 240
SUBPROTOCOL = "rtsp.onvif.org"


class Relay:
    """Accepts TCP connections and carries each over its own WebSocket to
    the server, pinging it every 0.3 s; counts pongs."""

    def __init__(self, ws_url):
        self.ws_url = ws_url
        self.pongs = 0
        self.errors = []
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(10)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._client, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _client(self, reader, writer):
        ctx = None
        if self.ws_url.startswith("wss:"):
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        try:
            async with websockets.connect(self.ws_url, subprotocols=[SUBPROTOCOL], ssl=ctx, ping_interval=None,
                                          max_size=None, compression=None) as ws:
                async def up():
                    while True:
                        data = await reader.read(65536)
                        if not data:
                            await ws.close()
                            return
                        await ws.send(data)

                async def down():
                    async for message in ws:
                        writer.write(message if isinstance(message, bytes) else message.encode())
                        await writer.drain()

                async def ping():
                    while True:
                        await asyncio.sleep(0.3)
                        await (await ws.ping())
                        self.pongs += 1

                tasks = [asyncio.ensure_future(t()) for t in (up, down, ping)]
                await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
                for t in tasks:
                    t.cancel()
        except websockets.exceptions.ConnectionClosed:
            pass  # a pong still awaited when the player ends its session
        except Exception as e:  # the test reads them
            self.errors.append(repr(e))
        finally:
            writer.close()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def upgrade(port, key="dGhlIHNhbXBsZSBub25jZQ==", version=13, extra=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("GET /duzedirevo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: %d\r\n%s\r\n"
               % (key, SUBPROTOCOL, version, extra)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.decode()


def masked(payload, opcode=2):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n))
    return head + mask + body


def read_frame(s):
    def exact(n):
        return vrtest.recv_exact(s, n)
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", exact(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", exact(8))[0]
    return b0 & 0x0F, b1 & 0x80, exact(n)


class PingFlooder:
    """A WebSocket client that sends pings as fast as it can and reads
    nothing; when the server drops it, it connects again."""

    def __init__(self, port):
        self.port = port
        self.stop_flag = threading.Event()
        self.connections = 0
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # its window stays shut
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET /duzedirevo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                   % (key, SUBPROTOCOL)).encode())
        return s

    def _run(self):
        burst = b"".join(masked(os.urandom(125), 9) for _ in range(64))
        while not self.stop_flag.is_set():
            try:
                s = self._connect()
            except OSError:
                time.sleep(0.05)
                continue
            self.connections += 1
            s.settimeout(0.5)
            while not self.stop_flag.is_set():
                try:
                    s.sendall(burst)
                    self.sent += len(burst)
                except socket.timeout:
                    continue  # the server is not reading: keep at it
                except OSError:
                    break  # dropped
            s.close()

    def stop(self):
        self.stop_flag.set()
        self.thread.join(30)


class WebSocketTest(vrdesktop.DesktopTestCase):
    def setUp(self):
        self.folder, self.port, self.http_port, self.https_port = vrtest.start_http_listener_server(self, W, H)

    def test_ffmpeg_decodes_through_ws_and_wss_while_pinged(self):
        for scheme, port in (("ws", self.http_port), ("wss", self.https_port)):
            with self.subTest(scheme=scheme):
                relay = Relay("%s://127.0.0.1:%d/duzedirevo" % (scheme, port))
                self.addCleanup(relay.stop)
                r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-rtsp_transport", "tcp", "-i",
                                    "rtsp://127.0.0.1:%d/duzedirevo" % relay.port, "-t", "3", "-f", "null", "-"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
                self.assertEqual(r.returncode, 0, r.stderr.decode() + repr(relay.errors))
                self.assertGreater(relay.pongs, 3, relay.errors)
                self.assertEqual(relay.errors, [])
        # The server ends in order with nothing left behind.
        self.assertEqual(self.folder.stop(signal.SIGTERM), -signal.SIGTERM)

    def test_tunnel_player_is_not_held_up_by_a_ping_flooder(self):
        """A client that pings without reading ends only itself: a tunnel
        player still gets its stream in its usual time."""
        url = "rtsp://127.0.0.1:%d/duzedirevo" % self.http_port

        def probe():
            start = time.monotonic()
            r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn(b"h264", r.stdout)
            return time.monotonic() - start

        usual = probe()
        flooder = PingFlooder(self.http_port)
        self.addCleanup(flooder.stop)
        # Enough pings that their pongs fill the flooder's connection.
        self.assertTrue(vrtest.wait_for(lambda: flooder.sent > 4 << 20, 60), flooder.sent)
        took = probe()
        self.assertGreater(flooder.connections, 0)
        # A pong that waited for the flooder would hold every tunnel for the
        # 5 s send bound.
        self.assertLess(took, usual + 2.5, "usual %.1f s, beside the flooder %.1f s" % (usual, took))

    def test_upgrade_answers(self):
        s, head = upgrade(self.http_port)
        self.addCleanup(s.close)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        # The accept value RFC 6455 gives for its sample key.
        self.assertIn("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", head)
        self.assertIn("Sec-WebSocket-Protocol: %s\r\n" % SUBPROTOCOL, head)
        # A request split over two frames, then a two-byte ping.
        req = b"OPTIONS rtsp://127.0.0.1/duzedirevo RTSP/1.0\r\nCSeq: 1\r\n\r\n"
        s.sendall(masked(req[:10]) + masked(req[10:]) + masked(b"hi", 9))
        frames = [read_frame(s), read_frame(s)]
        opcodes = sorted(f[0] for f in frames)
        self.assertEqual(opcodes, [2, 10])
        for opcode, mask, payload in frames:
            self.assertEqual(mask, 0)
            if opcode == 10:
                self.assertEqual(payload, b"hi")
            else:
                self.assertTrue(payload.startswith(b"RTSP/1.0 200 OK"), payload)

        s8, head8 = upgrade(self.http_port, version=8)
        self.addCleanup(s8.close)
        self.assertTrue(head8.startswith("HTTP/1.1 426 "), head8)
        self.assertIn("Sec-WebSocket-Version: 13", head8)
        self.assertEqual(s8.recv(1), b"")

    def test_paused_client_survives_and_a_full_server_sends_no_upgrade(self):
        key = base64.b64encode(os.urandom(16)).decode()
        s, head = upgrade(self.http_port, key, extra="Connection: keep-alive, Upgrade\r\n")
        self.addCleanup(s.close)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        time.sleep(8)  # longer than the HTTP keep-alive close
        s.sendall(masked(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"))
        opcode, _, payload = read_frame(s)
        self.assertTrue(payload.startswith(b"RTSP/1.0 200 OK"), payload)
        others = []
        for _ in range(3):
            o, h = upgrade(self.http_port, base64.b64encode(os.urandom(16)).decode())
            self.addCleanup(o.close)
            self.assertTrue(h.startswith("HTTP/1.1 101 "), h)
            others.append(o)
        fifth, h5 = upgrade(self.http_port, base64.b64encode(os.urandom(16)).decode())
        self.addCleanup(fifth.close)
        self.assertEqual(h5, "")


if __name__ == "__main__":
    unittest.main()
