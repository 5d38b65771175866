"""A WebSocket-to-RTSP bridge for the pull-client tests: each WebSocket
connection (subprotocol rtsp.onvif.org) gets a TCP connection to an RTSP
server. What the server sends goes out in binary frames cut at awkward
places (every answer and packet spans frames); the bridge pings and counts
the matching pongs, and can close the first connection after a while."""
import asyncio
import threading

import websockets

SUBPROTOCOL = "rtsp.onvif.org"


class WsBridge:
    def __init__(self, rtsp_port, cut=7, close_first_after=None):
        self.rtsp_port = rtsp_port
        self.cut = cut  # bytes of the first frame of every chunk
        self.close_first_after = close_first_after  # seconds after the first PLAY answer
        self.connections = 0
        self.pongs = 0
        self.closed_by_bridge = 0
        self.protocols = []
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        self.port = None
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        if not started.wait(30):
            raise RuntimeError("ws bridge did not start")

    def _run(self, started):
        asyncio.set_event_loop(self.loop)

        async def main():
            self.server = await websockets.serve(self._handle, "127.0.0.1", 0, subprotocols=[SUBPROTOCOL],
                                                 ping_interval=None, max_size=None)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()
            await self.server.wait_closed()

        try:
            self.loop.run_until_complete(main())
        except Exception:  # noqa: BLE001 - the loop is stopped by close()
            pass

    async def _handle(self, ws, path=None):
        with self.lock:
            self.connections += 1
            first = self.connections == 1
            self.protocols.append(ws.subprotocol)
        reader, writer = await asyncio.open_connection("127.0.0.1", self.rtsp_port)
        playing = asyncio.Event()

        async def up():
            async for message in ws:
                writer.write(message if isinstance(message, bytes) else message.encode())
                await writer.drain()

        async def down():
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                if b"RTSP/1.0 200" in data and b"RTP-Info" in data:
                    playing.set()
                cut = min(self.cut, len(data))
                await ws.send(data[:cut])
                if cut < len(data):
                    await ws.send(data[cut:])

        async def pinger():
            n = 0
            while True:
                await asyncio.sleep(0.5)
                n += 1
                waiter = await ws.ping(b"p%d" % n)
                await asyncio.wait_for(waiter, 10)
                with self.lock:
                    self.pongs += 1

        async def closer():
            await playing.wait()
            await asyncio.sleep(self.close_first_after)
            with self.lock:
                self.closed_by_bridge += 1
            await ws.close()

        tasks = [asyncio.ensure_future(t) for t in (up(), down(), pinger())]
        if first and self.close_first_after is not None:
            tasks.append(asyncio.ensure_future(closer()))
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks:
                t.cancel()
            writer.close()
            await ws.close()

    def stats(self):
        with self.lock:
            return dict(connections=self.connections, pongs=self.pongs, closed=self.closed_by_bridge,
                        protocols=list(self.protocols))

    def url(self, mount):
        return "ws://127.0.0.1:%d/%s" % (self.port, mount)

    def close(self):
        def stop():
            self.server.close()
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(10)
