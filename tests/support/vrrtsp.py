"""A small RTSP player for the end-to-end tests: DESCRIBE, SETUP of every
track (or the ones asked for) interleaved on the RTSP connection, PLAY with
optional headers, and collection of the RTP packets that arrive, with their
arrival times. Lets a test look at what a player never shows: payload types,
time stamps, marker bits and the NAL units of each access unit."""
import re
import socket
import struct
import time


class RtpPacket:
    __slots__ = ("channel", "pt", "marker", "seq", "ts", "ssrc", "payload", "arrival", "ext")

    def __init__(self, channel, data, arrival):
        self.channel = channel
        self.arrival = arrival
        b0, b1 = data[0], data[1]
        self.marker = bool(b1 & 0x80)
        self.pt = b1 & 0x7F
        self.seq, self.ts, self.ssrc = struct.unpack("!HII", data[2:12])
        off = 12 + 4 * (b0 & 0x0F)
        self.ext = None
        if b0 & 0x10:
            profile, words = struct.unpack("!HH", data[off:off + 4])
            self.ext = (profile, data[off + 4:off + 4 + 4 * words])
            off += 4 + 4 * words
        end = len(data)
        if b0 & 0x20:
            end -= data[-1]
        self.payload = data[off:end]


class Player:
    def __init__(self, port, path, host="127.0.0.1", timeout=20, headers="", rcvbuf=None):
        """headers: lines sent with every request (such as a Require);
        rcvbuf: a receive buffer size set before connecting, as a player on
        a slow link has."""
        self.url = "rtsp://%s:%d/%s" % (host, port, path)
        self.always = headers
        if rcvbuf is None:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect((host, port))
        self.port, self.host, self.timeout = port, host, timeout
        self.buf = b""
        self.cseq = 0
        self.session = None
        self.sdp = ""
        self.tracks = []  # (media word, control, rtpmap text, channel)
        self.packets = []
        self.rtcp = []

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _read(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk

    def _take_interleaved(self):
        """Moves complete interleaved packets at the front of the buffer out;
        False when the front is not one."""
        moved = False
        while len(self.buf) >= 4 and self.buf[0] == 0x24:
            ch = self.buf[1]
            n = struct.unpack("!H", self.buf[2:4])[0]
            if len(self.buf) < 4 + n:
                break
            data = self.buf[4:4 + n]
            self.buf = self.buf[4 + n:]
            if ch % 2 == 0 and n >= 12:
                self.packets.append(RtpPacket(ch, data, time.monotonic()))
            else:
                self.rtcp.append((ch, data))
            moved = True
        return moved

    def request(self, method, url=None, headers=""):
        """Sends a request; returns (status, headers dict, body text)."""
        self.cseq += 1
        extra = self.always + headers
        if self.session and "Session:" not in headers:
            extra += "Session: %s\r\n" % self.session
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url or self.url, self.cseq, extra)).encode())
        while True:
            self._take_interleaved()
            if self.buf.startswith(b"RTSP/") and b"\r\n\r\n" in self.buf:
                head, rest = self.buf.split(b"\r\n\r\n", 1)
                lines = head.decode("utf-8", "replace").split("\r\n")
                hdrs = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    hdrs[k.strip().lower()] = v.strip()
                n = int(hdrs.get("content-length", "0"))
                if len(rest) >= n:
                    self.buf = rest[n:]
                    return int(lines[0].split()[1]), hdrs, rest[:n].decode("utf-8", "replace")
            self._read()

    def describe(self, wait_slot=20):
        """DESCRIBE; a server whose session slots are still taken by players
        that just left closes the connection, so this reconnects for up to
        wait_slot seconds."""
        deadline = time.monotonic() + wait_slot
        while True:
            try:
                status, h, body = self.request("DESCRIBE", headers="Accept: application/sdp\r\n")
                break
            except (ConnectionError, OSError):
                if time.monotonic() > deadline:
                    raise
                self.close()
                time.sleep(0.2)
                self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
                self.buf = b""
        self.sdp = body
        self.tracks = []
        media = None
        for line in body.splitlines():
            if line.startswith("m="):
                media = {"media": line[2:].split()[0], "control": None, "rtpmap": None, "fmtp": None,
                         "pt": int(line.split()[3])}
                self.tracks.append(media)
            elif media is not None and line.startswith("a=control:"):
                media["control"] = line[len("a=control:"):]
            elif media is not None and line.startswith("a=rtpmap:"):
                media["rtpmap"] = line[len("a=rtpmap:"):]
            elif media is not None and line.startswith("a=fmtp:"):
                media["fmtp"] = line
        return status

    def setup_all(self, kinds=("video", "audio")):
        ch = 0
        for t in self.tracks:
            if t["media"] not in kinds:
                continue
            url = t["control"] if "://" in (t["control"] or "") else self.url + "/" + t["control"]
            status, h, _ = self.request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n"
                                        % (ch, ch + 1))
            if status != 200:
                return status
            self.session = h["session"].split(";")[0]
            t["channel"] = ch
            ch += 2
        return 200

    def play(self, headers=""):
        return self.request("PLAY", headers=headers)

    def collect(self, seconds=None, idle=None, until=None):
        """Reads packets for seconds, or until none came for idle seconds,
        or until until(self) is true."""
        start = time.monotonic()
        last = start
        while True:
            now = time.monotonic()
            if seconds is not None and now - start >= seconds:
                break
            if idle is not None and now - last >= idle:
                break
            if until is not None and until(self):
                break
            self.sock.settimeout(0.2)
            try:
                self._read()
                last = time.monotonic()
            except socket.timeout:
                pass
            except (ConnectionError, OSError):
                break
            self._take_interleaved()
        self.sock.settimeout(20)

    def channel_packets(self, media):
        ch = next(t["channel"] for t in self.tracks if t["media"] == media and "channel" in t)
        return [p for p in self.packets if p.channel == ch]

    def closed(self):
        """Takes in what has come; True once the server has closed the
        connection."""
        try:
            self.sock.settimeout(0.2)
            self._read()
            self._take_interleaved()
        except socket.timeout:
            pass
        except (ConnectionError, OSError):
            return True
        return False

    def teardown(self):
        try:
            return self.request("TEARDOWN")[0]
        except (ConnectionError, OSError):
            return None


def has_bye(rtcp_data):
    """True when the compound RTCP packet holds a BYE."""
    i = 0
    while i + 4 <= len(rtcp_data):
        if rtcp_data[i + 1] == 203:
            return True
        i += 4 * (struct.unpack("!H", rtcp_data[i + 2:i + 4])[0] + 1)
    return False


def clock_rate(rtpmap):
    """The clock rate of an rtpmap text such as "97 MPEG4-GENERIC/48000/2"."""
    return int(re.split(r"[ /]", rtpmap)[2])


def measured_clock(packets, rate):
    """The rate at which the RTP time stamps of packets advance against
    their arrival. Late packets (a sender catching up after a stall) arrive
    in bursts, so the estimate joins the most punctual packet of the first
    third to the most punctual of the last third: the one whose arrival is
    earliest for its time stamp at the nominal rate."""
    base = packets[0].ts

    def lateness(p):
        return p.arrival - ((p.ts - base) & 0xFFFFFFFF) / float(rate)

    n = len(packets)
    a = min(packets[:n // 3], key=lateness)
    b = min(packets[-(n // 3):], key=lateness)
    ticks = (b.ts - a.ts) & 0xFFFFFFFF
    return ticks / (b.arrival - a.arrival)


def access_units(packets):
    """H.264 or H.265 access units from RTP packets (marker ends each), as
    lists of NAL header bytes in order (single units, aggregates and the
    start fragments of FU-A / FU)."""
    units, current = [], []
    for p in packets:
        current.append(p.payload)
        if p.marker:
            units.append(current)
            current = []
    return units


def h264_nal_types(payloads):
    types = []
    for pl in payloads:
        t = pl[0] & 0x1F
        if t == 28:  # FU-A: the start fragment names the unit
            if pl[1] & 0x80:
                types.append(pl[1] & 0x1F)
        elif t == 24:  # STAP-A
            i = 1
            while i + 2 < len(pl):
                n = struct.unpack("!H", pl[i:i + 2])[0]
                types.append(pl[i + 2] & 0x1F)
                i += 2 + n
        else:
            types.append(t)
    return types


def h265_nal_types(payloads):
    types = []
    for pl in payloads:
        t = (pl[0] >> 1) & 0x3F
        if t == 49:  # FU
            if pl[2] & 0x80:
                types.append(pl[2] & 0x3F)
        elif t == 48:  # AP
            i = 2
            while i + 2 < len(pl):
                n = struct.unpack("!H", pl[i:i + 2])[0]
                types.append((pl[i + 2] >> 1) & 0x3F)
                i += 2 + n
        else:
            types.append(t)
    return types


def annexb(packets, h265=False):
    """The H.264 or H.265 byte stream (start codes) that RTP packets carry:
    single units, aggregates and reassembled fragments, in order."""
    out = bytearray()
    for p in packets:
        pl = p.payload
        t = (pl[0] >> 1) & 0x3F if h265 else pl[0] & 0x1F
        if t == (49 if h265 else 28):  # FU / FU-A
            fu = pl[2] if h265 else pl[1]
            if fu & 0x80:
                if h265:
                    out += b"\0\0\0\1" + bytes([(pl[0] & 0x81) | ((fu & 0x3F) << 1), pl[1]])
                else:
                    out += b"\0\0\0\1" + bytes([(pl[0] & 0xE0) | (fu & 0x1F)])
            out += pl[3 if h265 else 2:]
        elif t == (48 if h265 else 24):  # AP / STAP-A
            i = 2 if h265 else 1
            while i + 2 <= len(pl):
                n = struct.unpack("!H", pl[i:i + 2])[0]
                out += b"\0\0\0\1" + pl[i + 2:i + 2 + n]
                i += 2 + n
        else:
            out += b"\0\0\0\1" + pl
    return bytes(out)


def stream_nal_types(data, h265=False):
    """NAL types of a byte stream with start codes, in order."""
    types = []
    for unit in re.split(b"\x00\x00\x01", data)[1:]:
        if unit:
            types.append((unit[0] >> 1) & 0x3F if h265 else unit[0] & 0x1F)
    return types


def first_picture_type(data, h265=False):
    """The NAL type of the first picture (slice) in a byte stream."""
    for t in stream_nal_types(data, h265):
        if (h265 and t < 32) or (not h265 and 1 <= t <= 5):
            return t
    return None


def tone_frequency(pcm_s16le, rate):
    """Frequency of a pure tone in mono 16-bit samples, by the rising zero
    crossings over the middle half (codec start-up and ends left out)."""
    n = len(pcm_s16le) // 2
    s = struct.unpack("<%dh" % n, pcm_s16le[:2 * n])
    lo, hi = n // 4, n * 3 // 4
    rises = [i for i in range(max(lo, 1), hi) if s[i - 1] < 0 <= s[i]]
    if len(rises) < 2:
        return 0.0
    return (len(rises) - 1) * rate / float(rises[-1] - rises[0])
