"""Players for the end-to-end capture tests: one decoded picture through
ffmpeg (as RGB), the picture sizes ffprobe sees, and a byte-level RTSP
session over interleaved TCP that can time its TEARDOWN."""
import socket
import subprocess
import time


def _ppm(data):
    """(width, height, rgb bytes) of the first P6 picture in data."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos:pos + w * h * 3]


def grab(url, skip=5, timeout=90):
    """A decoded picture of the stream after skip pictures, as
    (width, height, rgb bytes); None when ffmpeg got none."""
    # The stream's parameters are in its SDP: no long look at the stream.
    r = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-analyzeduration", "500000",
                        "-i", url,
                        "-vf", "select=gte(n\\,%d)" % skip, "-frames:v", "1",
                        "-f", "image2pipe", "-c:v", "ppm", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0 or not r.stdout.startswith(b"P6"):
        return None
    return _ppm(r.stdout)


def pixel(picture, x, y):
    w, h, rgb = picture
    at = (y * w + x) * 3
    return tuple(rgb[at:at + 3])


def near(got, want, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(got, want))


def probe(url, timeout=60):
    """(codec, width, height) of the stream's video, or None."""
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0 or not r.stdout.strip():
        return None
    name, w, h = r.stdout.decode().strip().splitlines()[0].split(",")[:3]
    return name, int(w), int(h)


class Session:
    """DESCRIBE, SETUP (interleaved) and PLAY by hand; counts the RTP
    packets that arrive and times the TEARDOWN answer."""

    def __init__(self, port, path):
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, path)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.cseq = 0
        self.session = None
        self.packets = 0

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return True
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _next(self, timeout):
        """The next response (status, headers) read past interleaved data;
        None at the deadline or when closed."""
        deadline = time.monotonic() + timeout
        while True:
            while self.buf[:1] == b"$" and len(self.buf) >= 4:
                size = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < 4 + size:
                    break
                self.packets += 1
                self.buf = self.buf[4 + size:]
            if self.buf.startswith(b"RTSP/") and b"\r\n\r\n" in self.buf:
                head, rest = self.buf.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                headers = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0"))
                if len(rest) >= length:
                    self.buf = rest[length:]
                    return int(lines[0].split()[1]), headers
            left = deadline - time.monotonic()
            if left <= 0 or not self._fill(min(left, 1.0)):
                return None

    def request(self, method, url=None, extra="", timeout=20):
        self.cseq += 1
        if self.session:
            extra += "Session: %s\r\n" % self.session
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" %
                           (method, url or self.url, self.cseq, extra)).encode())
        return self._next(timeout)

    def play(self):
        """1 when DESCRIBE, SETUP and PLAY were all answered 200."""
        r = self.request("DESCRIBE", extra="Accept: application/sdp\r\n")
        if r is None or r[0] != 200:
            return r
        r = self.request("SETUP", self.url + "/realvideo",
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        if r is None or r[0] != 200:
            return r
        self.session = r[1]["session"].split(";")[0]
        return self.request("PLAY")

    def pump(self, seconds):
        """Reads interleaved packets for a while; the count so far."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._next(deadline - time.monotonic())
        return self.packets

    def teardown(self):
        """(status or None, seconds the answer took)."""
        start = time.monotonic()
        r = self.request("TEARDOWN", timeout=20)
        return (r[0] if r else None), time.monotonic() - start

    def close(self):
        self.sock.close()
