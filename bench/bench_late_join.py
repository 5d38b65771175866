#!/usr/bin/python3
"""How soon a player joining a running desktop stream gets its first
picture: one viewer keeps a moving 1920x1080 desktop (H.264 640x360, 25 fps) playing,
and joiners come one after another; for each, the time from the PLAY answer
to the last packet of its first picture (always a key frame), and whether
that picture was one. Goal: within 0.3 s, where a key frame came only with
the encoder's interval (up to a second) before.
Run it with VR_DIST_DIR naming the program folder (best a Release build) and
optionally the number of joiners as argument."""
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrrtsp  # noqa: E402
from bench_play_viewers import start_desktop_server  # noqa: E402

PATH = "duzedirevo?fps=25&vb=1000&w=640&h=360"


def first_picture(port):
    """(seconds from the PLAY answer to the end of the first picture, its
    first slice type)."""
    p = vrrtsp.Player(port, PATH)
    try:
        p.describe()
        p.setup_all(("video",))
        p.play()
        answered = time.monotonic()
        p.collect(seconds=10, until=lambda pl: any(x.marker for x in pl.packets))
        packets = p.channel_packets("video")
        end = next(x for x in packets if x.marker)
        units = vrrtsp.access_units(packets)
        first = next((t for t in vrrtsp.h264_nal_types(units[0]) if 1 <= t <= 5), None)
        return end.arrival - answered, first
    finally:
        p.teardown()
        p.close()


def main():
    joiners = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    desktop, folder, port = start_desktop_server()
    watcher = None
    stop = threading.Event()
    thread = None
    try:
        if not folder.wait_output("View the log file", 90):
            raise RuntimeError("the server did not start: %r" % folder.read_output()[-2000:])
        watcher = vrrtsp.Player(port, PATH)
        watcher.describe()
        watcher.setup_all(("video",))
        watcher.play()
        thread = threading.Thread(target=watcher.collect, kwargs=dict(until=lambda _: stop.is_set()))
        thread.start()
        time.sleep(3)
        waits, keys = [], 0
        for k in range(joiners):
            seconds, first = first_picture(port)
            waits.append(seconds)
            keys += first == 5
            time.sleep(0.37 * (k % 3 + 1))  # join at different points of the interval
        print("joiners  first-picture-median-s  max-s  key-frame-first")
        print("%7d  %22.3f  %5.3f  %d/%d" % (joiners, statistics.median(waits), max(waits), keys, joiners))
    finally:
        stop.set()
        if thread is not None:
            thread.join(30)
        if watcher is not None:
            watcher.close()
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
