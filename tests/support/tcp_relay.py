#!/usr/bin/python3
"""A TCP relay for client tests: listens on --port and forwards each
connection to --to HOST:PORT. --cert/--key terminate TLS on the listening
side; --cut-after N closes both sides after N bytes came back from the
target (a relay that dies in the middle of a message); --mute accepts and
never answers."""
import argparse
import socket
import ssl
import threading


def pipe(src, dst, limit, done):
    sent = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if limit is not None and sent + len(data) >= limit:
                dst.sendall(data[: max(0, limit - sent)])
                break
            dst.sendall(data)
            sent += len(data)
    except OSError:
        pass
    done.set()


def serve(conn, args, ctx):
    try:
        if ctx is not None:
            conn = ctx.wrap_socket(conn, server_side=True)
        if args.mute:
            threading.Event().wait(600)
            return
        host, port = args.to.rsplit(":", 1)
        up = socket.create_connection((host, int(port)))
    except (OSError, ssl.SSLError):
        conn.close()
        return
    relay(conn, up, args.cut_after)


def relay(conn, up, cut_after=None):
    """Copies both ways until either side ends (or cut_after bytes came back
    from up), then closes both."""
    done = threading.Event()
    threading.Thread(target=pipe, args=(conn, up, None, done), daemon=True).start()
    threading.Thread(target=pipe, args=(up, conn, cut_after, done), daemon=True).start()
    done.wait()
    for s in (conn, up):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--to", default="")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--cut-after", type=int)
    ap.add_argument("--mute", action="store_true")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    ls = socket.socket(family, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((args.bind, args.port))
    ls.listen(16)
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn, args, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
