"""Upstream RTSP servers for the relay tests: the GStreamer RTSP server
script, and a counting TCP forwarder that sits between the relay and an
upstream to see its connections and requests."""
import os
import select
import socket
import subprocess
import tempfile
import threading

import vrtest

SCRIPT = os.path.join(os.path.dirname(__file__), "gst_rtsp_server.py")


class GstServer:
    """The GStreamer RTSP server script on a port of its own. Its output goes
    to a file: a pipe nobody reads after READY fills up and stalls the
    server's main loop, so it stops answering."""

    def __init__(self, port=None, *args):
        self.port = port or vrtest.free_port()
        self.args = list(args)
        self.proc = None
        self.log = None

    def start(self, timeout=30):
        self.log = tempfile.NamedTemporaryFile(prefix="gst-rtsp-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--port", str(self.port), *self.args],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        vrtest.wait_for(lambda: self.output().startswith("READY") or self.proc.poll() is not None, timeout)
        if not self.output().startswith("READY"):
            text = self.describe()
            self.stop()
            raise RuntimeError("gst rtsp server did not start: " + text)
        return self

    def output(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def describe(self):
        """Whether the server still runs and the end of its output, for
        failure messages."""
        state = "running" if self.proc is not None and self.proc.poll() is None else \
            "exited with %r" % (self.proc.returncode if self.proc is not None else None)
        return "gst rtsp server on port %d %s; its output ends:\n%s" % (self.port, state, self.output()[-2000:])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        if self.log is not None:
            self.log.close()
            os.unlink(self.log.name)
            self.log = None

    def url(self, mount, host="127.0.0.1", scheme="rtsp", userinfo=""):
        return "%s://%s%s:%d/%s" % (scheme, userinfo, host, self.port, mount)


class Forwarder:
    """Accepts TCP connections and relays each to target; counts the
    connections and keeps every byte the client sent."""

    def __init__(self, target_port, rewrite=None):
        self.target_port = target_port
        self.rewrite = rewrite  # applied to each chunk the upstream sends
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.open_connections = 0
        self.sent = b""
        self.lock = threading.Lock()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open_connections += 1
            threading.Thread(target=self._pipe, args=(c,), daemon=True).start()

    def _pipe(self, client):
        try:
            up = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
        except OSError:
            client.close()
            with self.lock:
                self.open_connections -= 1
            return
        up.settimeout(None)
        try:
            while True:
                r, _, _ = select.select([client, up], [], [], 1.0)
                if self.stopped:
                    break
                done = False
                for s in r:
                    data = s.recv(65536)
                    if not data:
                        done = True
                        break
                    if s is client:
                        with self.lock:
                            self.sent += data
                        up.sendall(data)
                    else:
                        client.sendall(self.rewrite(data) if self.rewrite else data)
                if done:
                    break
        except OSError:
            pass
        finally:
            client.close()
            up.close()
            with self.lock:
                self.open_connections -= 1

    def requests(self, method):
        with self.lock:
            return self.sent.count(method.encode() + b" rtsp")

    def close(self):
        self.stopped = True
        self.sock.close()


def proxy_xml(suffix, url, transfer="TCP", ondemand=1, user="", password=""):
    """One <proxy> element's inner text for vrtest.minimal_config."""
    text = "<suffix>%s</suffix><url>%s</url><transfer>%s</transfer><ondemand>%d</ondemand>" % (
        suffix, url, transfer, ondemand)
    if user:
        text += "<user>%s</user><pass>%s</pass>" % (user, password)
    return text


def proxies_setting(*inners):
    """Several <proxy> elements through one minimal_config value."""
    return "</proxy><proxy>".join(inners)


def probe(url, timeout=30, extra=()):
    """ffprobe's streams of url as a list of dicts, [] on failure."""
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "15000000", *extra, "-show_entries",
                            "stream=codec_name,width,height,sample_rate,channels", "-of", "compact", url],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    except subprocess.TimeoutExpired:
        return []
    streams = []
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("stream|"):
            streams.append(dict(kv.split("=", 1) for kv in line.split("|")[1:] if "=" in kv))
    return streams


def decode(url, seconds=3, timeout=40, extra=()):
    """ffmpeg -xerror decoding seconds of url: (exit code, output text)."""
    try:
        r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", *extra, "-i", url, "-t", str(seconds), "-f", "null",
                            "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return -1, "timeout"
    return r.returncode, r.stdout.decode("utf-8", "replace")


def relay(testcase, *proxies, env=None):
    """A Vidrelay serving the given <proxy> elements, started with env added
    to the environment (SSL_CERT_FILE ...). Returns (folder, rtsp port)."""
    saved = dict(os.environ)
    if env:
        os.environ.update(env)
    try:
        return vrtest.start_server(testcase, proxy=proxies_setting(*proxies))
    finally:
        os.environ.clear()
        os.environ.update(saved)
