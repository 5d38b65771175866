#!/usr/bin/python3
"""What one client asking fast costs the others on a moving 1920x1080
desktop (H.264 640x360, 25 fps, 1000 kbit/s): a recorder's bit rate, key
frames and pictures a second when alone, while another client loops
PAUSE/PLAY (about 20 a second), and while another joins and leaves (about
7 a second); then, with the X server stopped (SIGSTOP) for 12 s while a
client keeps asking for the desktop, the worst answer time of a file
session's GET_PARAMETER and how the desktop DESCRIBEs were answered.
Run it with VR_DIST_DIR naming the program folder (best a Release build) and
optionally the seconds of each window as argument."""
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrrtsp  # noqa: E402
from bench_play_viewers import start_desktop_server  # noqa: E402

PATH = "duzedirevo?fps=25&vb=1000&w=640&h=360"


def pause_play(port, until):
    p = vrrtsp.Player(port, PATH)
    try:
        p.describe()
        p.setup_all(("video",))
        p.play()
        n = 0
        while time.monotonic() < until:
            p.request("PAUSE")
            time.sleep(0.025)
            p.play()
            time.sleep(0.025)
            p.packets = []
            n += 1
        p.teardown()
        return n
    finally:
        p.close()


def join_leave(port, until):
    n = 0
    while time.monotonic() < until:
        p = vrrtsp.Player(port, PATH)
        try:
            p.describe()
            p.setup_all(("video",))
            p.play()
            p.collect(seconds=0.05)
            p.teardown()
        finally:
            p.close()
        time.sleep(0.05)
        n += 1
    return n


def figures(packets, start, end):
    ps = [p for p in packets if start <= p.arrival < end]
    units = vrrtsp.access_units(ps)
    keys = sum(1 for u in units if 5 in vrrtsp.h264_nal_types(u))
    span = end - start
    return sum(len(p.payload) for p in ps) * 8 / span / 1000, keys / span, len(units) / span


def stalled_x(desktop, folder, port, seconds):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "120", "-g", "25", os.path.join(folder.path, "clip.mp4")], check=True, timeout=120)
    filer = vrrtsp.Player(port, "clip.mp4")
    filer.describe()
    filer.setup_all(("video",))
    filer.play()
    stop = threading.Event()
    describes = []

    def ask_desktop():
        while not stop.is_set():
            p = vrrtsp.Player(port, PATH, timeout=60)
            start = time.monotonic()
            try:
                describes.append((p.describe(), time.monotonic() - start))
            except OSError:
                describes.append((None, time.monotonic() - start))
            finally:
                p.close()
            time.sleep(0.1)
    os.kill(desktop.xvfb.pid, signal.SIGSTOP)
    asker = threading.Thread(target=ask_desktop)
    asker.start()
    worst = 0.0
    asked = 0
    try:
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            start = time.monotonic()
            filer.request("GET_PARAMETER")
            worst = max(worst, time.monotonic() - start)
            filer.packets = []
            asked += 1
            time.sleep(0.1)
    finally:
        os.kill(desktop.xvfb.pid, signal.SIGCONT)
        stop.set()
        asker.join()
    filer.teardown()
    filer.close()
    codes = {}
    for code, _ in describes:
        codes[code] = codes.get(code, 0) + 1
    print("X server stopped %.0f s: file GET_PARAMETER worst %.3f s over %d; desktop DESCRIBE answers %s, "
          "slowest %.3f s" % (seconds, worst, asked, codes, max((t for _, t in describes), default=0)))


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    desktop, folder, port = start_desktop_server()
    try:
        if not folder.wait_output("View the log file", 90):
            raise RuntimeError("the server did not start: %r" % folder.read_output()[-2000:])
        recorder = vrrtsp.Player(port, PATH)
        recorder.describe()
        recorder.setup_all(("video",))
        recorder.play()
        stop = threading.Event()
        reader = threading.Thread(target=recorder.collect, kwargs=dict(until=lambda _: stop.is_set()))
        reader.start()
        time.sleep(3)
        rows = []
        start = time.monotonic()
        time.sleep(window)
        rows.append(("alone", start, time.monotonic(), None))
        for name, loop in (("PAUSE/PLAY loop", pause_play), ("join/leave loop", join_leave)):
            start = time.monotonic()
            n = loop(port, start + 1 + window)
            rows.append((name, start + 1, time.monotonic(), n))
            time.sleep(2)
        stop.set()
        reader.join()
        packets = recorder.channel_packets("video")
        recorder.teardown()
        recorder.close()
        print("recorder of %s, %.0f s windows" % (PATH, window))
        print("%-16s %10s %8s %8s %8s %8s" % ("other client", "kbit/s", "x alone", "keys/s", "pics/s", "cycles/s"))
        quiet = None
        for name, a, b, n in rows:
            kbps, keys, pics = figures(packets, a, b)
            quiet = quiet or kbps
            print("%-16s %10.0f %8.2f %8.2f %8.1f %8s" % (name, kbps, kbps / quiet, keys, pics,
                                                          "-" if n is None else "%.1f" % (n / (b - a + 1))))
        stalled_x(desktop, folder, port, 12.0)
    finally:
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
