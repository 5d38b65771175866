"""Shared helpers for the end-to-end tests: the installed program folder,
free loopback ports, temporary server folders and polling waits."""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DIST_DIR = os.environ.get("VR_DIST_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "dist"))
SERVER_DIR = os.path.join(DIST_DIR, "kestrava-rtsp-server")
VIDRELAY = os.path.join(SERVER_DIR, "Vidrelay")


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


# Ports handed out by this process: two asked for before anything binds them
# must still differ.
_given = set()


def free_port(kind=socket.SOCK_STREAM, family=socket.AF_INET):
    """A port that nobody listens on right now (loopback). Chosen at random
    outside the kernel's ephemeral range, where every outgoing connection of
    the other tests takes its local port (a port 0 bind hands out one of
    those and the next connect may take it before the server binds it), and
    apart from free_udp_range's ports. Another process may still take it:
    start_server starts a server that failed on it again on a fresh one."""
    low, high = _ephemeral_range()
    spans = [(10000, 12000)]
    if high + 1 < 65536:
        spans.append((high + 1, 65536))
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    while True:
        start, end = random.choice(spans)
        port = random.randrange(start, end)
        if port in _given:
            continue
        with socket.socket(family, kind) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        _given.add(port)
        return port


# Ranges free_udp_range handed out with no owner, marked for the life of
# this test process.
_udp_marks = []
_UDP_LOW, _UDP_HIGH, _UDP_SLOT = 1024, 5000, 32


def _release(marks):
    for m in marks:
        m.close()


def free_udp_range(count=64, owner=None):
    """The first of count consecutive UDP ports free on loopback now: a
    server's RTP and RTCP ports. Below 5000, where no player or peer of the
    tests binds: ffmpeg's RTSP players bind their RTP ports from a random
    start between 5000 and 35000, and the kernel hands out its ephemeral
    ports higher up. A test server binds its ports only at each SETUP, so
    the range is marked meanwhile: a TCP socket on the first of each 32 of
    its ports (TCP and UDP ports are apart, and no test server listens on
    TCP down here) makes the other test processes pass over it. The mark
    lasts until the owner (a test case) cleans up, or with no owner as long
    as this process."""
    span = -(-count // _UDP_SLOT) * _UDP_SLOT
    for _ in range(10000):
        base = random.randrange(_UDP_LOW, _UDP_HIGH - span, _UDP_SLOT)
        marks, socks = [], []
        try:
            for p in range(base, base + span, _UDP_SLOT):
                m = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                marks.append(m)
                m.bind(("127.0.0.1", p))
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
        except OSError:
            _release(marks)
            continue
        finally:
            for s in socks:
                s.close()
        if owner is not None:
            owner.addCleanup(_release, marks)
        else:
            _udp_marks.extend(marks)
        return base
    raise RuntimeError("no free UDP range of %d ports below %d" % (count, _UDP_HIGH))


def recv_exact(sock, n):
    """Exactly n bytes from sock; ConnectionError when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def tcp_open(port, host="127.0.0.1"):
    """True when something accepts TCP connections on port."""
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(predicate, timeout=30.0, interval=0.05):
    """Polls predicate until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def gst_play(elements, timeout=90):
    """Runs a GStreamer player (gst-launch-1.0 with these elements) until it
    ends by itself; returns (played, output). rtspsrc going from PLAYING
    straight to NULL at the end of the stream may cancel its own PAUSE while
    it is being written (GStreamer 1.22: "Could not send message (Received
    end-of-file)" from gst_rtspsrc_pause), most often over a slow TLS tunnel.
    That error after the end of the stream is the player's, not the
    server's; any other error, or no end of stream, fails."""
    r = subprocess.run(["gst-launch-1.0"] + list(elements), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=timeout)
    text = r.stdout.decode("utf-8", "replace")
    if r.returncode == 0:
        return True, text
    errors = text.split("ERROR: from element")[1:]
    own_pause = all("Could not send message. (Received end-of-file)" in e and
                    ("gst_rtspsrc_pause" in e or "gst_rtspsrc_try_send" in e) for e in errors)
    return 'Got EOS from element "pipeline0".' in text and bool(errors) and own_pause, text


def minimal_config(**settings):
    """A vidrelay.cfg text with the given top-level elements."""
    lines = ['<?xml version="1.0" encoding="utf-8"?>', "<config>"]
    for name, value in settings.items():
        lines.append("    <%s>%s</%s>" % (name, value, name))
    lines.append("</config>")
    return "\r\n".join(lines) + "\r\n"


class ServerFolder:
    """A temporary working folder for one Vidrelay run."""

    def __init__(self, program=VIDRELAY):
        self.path = tempfile.mkdtemp(prefix="vre2e")
        self.program = program
        self.proc = None
        self.output = b""
        self.config = {}
        self.log_shown = False

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.path, name), "rb") as f:
            return f.read()

    def log_text(self):
        texts = []
        for n in (1, 2, 3):
            p = os.path.join(self.path, "vidrelay-%d.log" % n)
            if os.path.exists(p):
                texts.append(open(p, "rb").read().decode("utf-8", "replace"))
        return "".join(texts)

    def run(self, *args, timeout=30):
        """Runs Vidrelay to its end; returns (exit code, stdout bytes)."""
        r = subprocess.run([self.program, *args], cwd=self.path, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout

    def start(self, *args):
        self.proc = subprocess.Popen([self.program, *args], cwd=self.path, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        os.set_blocking(self.proc.stdout.fileno(), False)
        return self.proc

    def read_output(self):
        if self.proc is not None:
            try:
                chunk = self.proc.stdout.read()
            except (BlockingIOError, ValueError):
                chunk = None
            if chunk:
                self.output += chunk
        return self.output

    def wait_output(self, text, timeout=30):
        return wait_for(lambda: text.encode() in self.read_output(), timeout)

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.read_output()
        return code

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.path, ignore_errors=True)


def start_http_listener_server(testcase, width, height):
    """A server streaming the desktop at width x height, 10 fps, with its
    HTTP and HTTPS listeners open (tunnels and WebSockets):
    (folder, RTSP port, HTTP port, HTTPS port)."""
    output = ("<url>duzedirevo</url><video><codec>H264</codec><width>%d</width><height>%d</height>"
              "<framerate>10</framerate><bitrate>256</bitrate></video>" % (width, height))
    folder, port = start_server(
        testcase, certs=True, fresh_ports=("http_port", "https_port"), log_level=1, metadata=0, output=output,
        rtsp_over_http=1, rtsp_over_https=1, https_cert="cert.pem", https_key="key.pem")
    return folder, port, folder.config["http_port"], folder.config["https_port"]


def start_quiet_server(http=False):
    """For benchmarks: a Vidrelay on fresh loopback ports that logs nothing,
    with its HTTP listener when http is set, started and ready:
    (folder, RTSP port, HTTP port or None). The caller stops and cleans it."""
    folder = ServerFolder()
    port = free_port()
    http_port = free_port() if http else None
    settings = dict(serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0,
                    rtsp_over_http=1 if http else 0, rtsp_over_https=0, log_enable=0, metadata=0,
                    udp_base_port=free_udp_range())
    if http:
        settings["http_port"] = http_port
    folder.write("vidrelay.cfg", minimal_config(**settings))
    folder.start()
    if not folder.wait_output("View the log file", 60):
        folder.stop()
        folder.cleanup()
        sys.exit("the server did not start: %r" % folder.read_output())
    return folder, port, http_port


def program_without_capture_library(testcase):
    """A Vidrelay in a folder of its own without libframewick.so beside it, so
    the desktop is grabbed on the plain path. The test cleans it up."""
    folder = tempfile.mkdtemp(prefix="vrplain")
    testcase.addCleanup(shutil.rmtree, folder, True)
    program = os.path.join(folder, "Vidrelay")
    try:
        os.link(VIDRELAY, program)
    except OSError:
        shutil.copy2(VIDRELAY, program)
    return program


# What a listener that could not bind its port says, on the console or in
# the log: taken by someone else since free_port chose it.
PORT_TAKEN = re.compile(rb"bind errno=98|already in use", re.IGNORECASE)


def test_failed(testcase):
    """Whether the running test has failed so far (asked in its clean-ups,
    where unittest's own success flag is reset for the clean-up itself): its
    failures and errors, sub-tests' included, are in the result."""
    result = getattr(getattr(testcase, "_outcome", None), "result", None)
    reported = list(getattr(result, "failures", [])) + list(getattr(result, "errors", []))
    return any(t is testcase or getattr(t, "test_case", None) is testcase for t, _ in reported)


def log_tail(folder, lines=60):
    """The end of the server's console output and of its vidrelay-1.log."""
    path = os.path.join(folder.path, "vidrelay-1.log")
    try:
        with open(path, "rb") as f:
            log = f.read().decode("utf-8", "replace")
    except OSError as e:
        log = "(%s)" % e
    console = folder.read_output().decode("utf-8", "replace")
    return ("server console ends:\n%s\n--- vidrelay-1.log ends:\n%s" %
            ("\n".join(console.splitlines()[-20:]), "\n".join(log.splitlines()[-lines:])))


def _cleanup_showing_log(testcase, folder):
    """Stops the server and removes its folder, showing the end of its log
    first when the test failed."""
    if test_failed(testcase) and os.path.isdir(folder.path) and not folder.log_shown:
        folder.stop()
        sys.stderr.write("\n%s: %s\n" % (testcase.id(), log_tail(folder)))
        sys.stderr.flush()
    folder.cleanup()


def start_server(testcase, certs=False, program=VIDRELAY, fresh_ports=(), **settings):
    """Starts Vidrelay for one test in a folder of its own, loopback only,
    with the given top-level settings over quiet defaults. fresh_ports names
    further port settings to choose anew on every attempt (their values are
    in folder.config). A start that fails because a port was taken in the
    meantime is tried again on fresh ports. The test cleans it up. Returns
    (folder, rtsp port)."""
    attempts = 3
    for attempt in range(attempts):
        folder = ServerFolder(program)
        testcase.addCleanup(_cleanup_showing_log, testcase, folder)
        if certs:
            for name in ("cert.pem", "key.pem"):
                shutil.copy(os.path.join(SERVER_DIR, name), os.path.join(folder.path, name))
        config = dict(serverip="127.0.0.1", rtsp_port=free_port(), ipv6_enable=0, rtsps_enable=0,
                      rtsp_over_http=0, rtsp_over_https=0, log_enable=1, log_level=1)
        for name in fresh_ports:
            config[name] = free_port()
        config.update(settings)
        if "udp_base_port" not in config:
            config["udp_base_port"] = free_udp_range(owner=testcase)
        folder.config = config
        folder.write("vidrelay.cfg", minimal_config(**config))
        folder.start()
        # An ASan build on a loaded machine can take a while to get there.
        started = wait_for(lambda: b"View the log file" in folder.read_output() or folder.proc.poll() is not None,
                           90)
        if started and b"View the log file" in folder.read_output():
            testcase.addCleanup(folder.stop)
            return folder, config["rtsp_port"]
        folder.stop()
        taken = PORT_TAKEN.search(folder.read_output() + folder.log_text().encode())
        if not taken or attempt == attempts - 1:
            folder.log_shown = True
            testcase.fail("the server did not start (attempt %d of %d); %s" % (attempt + 1, attempts,
                                                                               log_tail(folder)))
        folder.cleanup()
