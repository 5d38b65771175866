"""An MJPEG camera on Python's http.server: multipart/x-mixed-replace parts
made of the *.jpg files of a folder, in name order, looped.

    mjpeg_server.py --dir DIR [--port P] [--user U --password W] [--cert PEM --key PEM]

Prints "READY <port>" once it listens. The request's query chooses the case:
  dashes=0|2|4   dashes before the boundary on delimiter lines (default 2)
  burst=N        parts written in one write (default 1)
  count=N        parts sent before the connection is closed (default: endless)
  interval=S     seconds between writes (default 0.04)
  pause_after=N, pause=S  stop sending for S seconds after N parts
  auth=digest|basic       401 with that challenge until the credentials fit
  single=1       one 200 image/jpeg answer with the first file, then close
  length=huge|missing     the first part announces 1 GiB, or no length; the
                 connection then stays open sending a byte a second
"""
import argparse
import base64
import glob
import hashlib
import http.server
import os
import re
import secrets
import socketserver
import ssl
import sys
import time
import urllib.parse

BOUNDARY = "vrframe"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    nonces = set()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def _challenge(self, kind):
        self.send_response(401)
        if kind == "digest":
            nonce = secrets.token_hex(16)
            Handler.nonces.add(nonce)
            self.send_header("WWW-Authenticate", 'Digest realm="cam", nonce="%s", qop="auth", algorithm=MD5' % nonce)
        else:
            self.send_header("WWW-Authenticate", 'Basic realm="cam"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _authorised(self, kind):
        line = self.headers.get("Authorization", "")
        opts = self.server.opts
        if kind == "basic":
            want = base64.b64encode(("%s:%s" % (opts.user, opts.password)).encode()).decode()
            return line == "Basic " + want
        if not line.startswith("Digest "):
            return False
        f = dict(re.findall(r'(\w+)="?([^",]*)"?', line[7:]))
        if f.get("nonce") not in Handler.nonces or f.get("username") != opts.user:
            return False
        ha1 = hashlib.md5(("%s:cam:%s" % (opts.user, opts.password)).encode()).hexdigest()
        ha2 = hashlib.md5(("GET:%s" % f.get("uri", "")).encode()).hexdigest()
        want = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, f["nonce"], f.get("nc", ""), f.get("cnonce", ""),
                                                   f.get("qop", ""), ha2)).encode()).hexdigest()
        return f.get("uri") == self.path and f.get("response") == want

    def do_GET(self):
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).items()}
        files = self.server.frames
        auth = q.get("auth")
        if auth and not self._authorised(auth):
            self._challenge(auth)
            return
        if q.get("single"):
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", str(len(files[0])))
            self.end_headers()
            self.wfile.write(files[0])
            return
        dashes = "-" * int(q.get("dashes", "2"))
        burst = max(1, int(q.get("burst", "1")))
        count = int(q.get("count", "0"))
        interval = float(q.get("interval", "0.04"))
        pause_after = int(q.get("pause_after", "0"))
        pause = float(q.get("pause", "0"))
        length = q.get("length")
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=%s" % BOUNDARY)
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if length:
            head = "%s%s\r\nContent-Type: image/jpeg\r\n" % (dashes, BOUNDARY)
            if length == "huge":
                head += "Content-Length: 1073741824\r\n"
            self.wfile.write((head + "\r\n").encode() + files[0])
            for _ in range(60):
                time.sleep(1)
                self.wfile.write(b"\xff")
            return
        sent = 0
        try:
            while count == 0 or sent < count:
                blob = b""
                for _ in range(burst):
                    if count and sent >= count:
                        break
                    data = files[sent % len(files)]
                    blob += ("%s%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                             % (dashes, BOUNDARY, len(data))).encode() + data + b"\r\n"
                    sent += 1
                self.wfile.write(blob)
                if pause_after and sent == pause_after:
                    time.sleep(pause)
                time.sleep(interval)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    opts = ap.parse_args()
    srv = Server(("127.0.0.1", opts.port), Handler)
    if opts.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opts.cert, opts.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.opts = opts
    srv.frames = [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(opts.dir, "*.jpg")))]
    if not srv.frames:
        sys.exit("no *.jpg in %s" % opts.dir)
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
