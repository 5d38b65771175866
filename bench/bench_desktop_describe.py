#!/usr/bin/python3
"""Desktop DESCRIBE success rate under load: DESCRIBEs of the desktop one
after another on a fresh Xvfb that no other program uses (it resets whenever
its last client leaves) while a busy loop runs on every core; prints how many
were answered 200 and how long they took (goal: every one).
Run it with VR_DIST_DIR naming the program folder (best a Release build) and
optionally the number of requests as argument."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrdesktop  # noqa: E402
import vrload  # noqa: E402
import vrrtsp  # noqa: E402
import vrtest  # noqa: E402


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    xvfb, display = vrdesktop.start_xvfb(320, 240, reset=True)
    os.environ["DISPLAY"] = display
    folder = vrtest.ServerFolder()
    load = []
    try:
        port = vrtest.free_port()
        folder.write("vidrelay.cfg", vrtest.minimal_config(
            serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
            rtsp_over_https=0, log_enable=0, metadata=0, udp_base_port=vrtest.free_udp_range()))
        folder.start()
        if not folder.wait_output("View the log file", 90):
            raise RuntimeError("the server did not start: %r" % folder.read_output())
        load = vrload.load_every_core()
        statuses, took = {}, []
        for _ in range(requests):
            start = time.monotonic()
            player = vrrtsp.Player(port, "duzedirevo", timeout=60)
            try:
                status = player.describe()
            finally:
                player.close()
            took.append(time.monotonic() - start)
            statuses[status] = statuses.get(status, 0) + 1
        ok = statuses.get(200, 0)
        print("desktop DESCRIBE under load (%d busy loops, reset-on-last-client Xvfb): %d of %d answered 200 "
              "(%.1f %%)" % (len(load), ok, requests, 100.0 * ok / requests))
        print("answers: %s" % ", ".join("%d x%d" % (s, n) for s, n in sorted(statuses.items())))
        print("time per DESCRIBE: median %.0f ms, max %.0f ms" % (1000 * statistics.median(took), 1000 * max(took)))
    finally:
        vrload.stop(load)
        folder.stop()
        folder.cleanup()
        vrload.stop([xvfb])


if __name__ == "__main__":
    main()
