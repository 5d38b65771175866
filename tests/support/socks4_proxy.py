#!/usr/bin/python3
"""A SOCKS4 proxy for client tests: listens on --port (0: any free one),
prints "READY <port>" once it listens and "CONNECT <ip>:<port>" for every
CONNECT it grants, then relays the connection both ways. --refuse answers
every request with 91 (rejected) instead."""
import argparse
import socket
import struct
import sys
import threading

import tcp_relay
from vrtest import recv_exact as read_exact


def serve(conn, refuse, lock):
    up = None
    try:
        conn.settimeout(10)
        vn, cd, port = struct.unpack("!BBH", read_exact(conn, 4))
        ip = socket.inet_ntoa(read_exact(conn, 4))
        while read_exact(conn, 1) != b"\0":  # user id
            pass
        if vn != 4 or cd != 1 or refuse:
            conn.sendall(struct.pack("!BBH4s", 0, 91, 0, b"\0\0\0\0"))
            conn.close()
            return
        up = socket.create_connection((ip, port), timeout=5)
        conn.sendall(struct.pack("!BBH4s", 0, 90, port, socket.inet_aton(ip)))
    except OSError:
        for s in (conn, up):
            if s is not None:
                s.close()
        return
    with lock:
        print("CONNECT %s:%d" % (ip, port), flush=True)
    conn.settimeout(None)
    up.settimeout(None)
    tcp_relay.relay(conn, up)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--refuse", action="store_true")
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, args.port))
    srv.listen(16)
    lock = threading.Lock()
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args.refuse, lock), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
