#!/usr/bin/python3
"""Answer times of one RTSP-over-HTTP tunnel session while a WebSocket
client on the same HTTP listener pings as fast as it can and reads nothing
(reconnecting whenever the server drops it): the tunnel client asks OPTIONS
every 100 ms and the worst and median answer times are printed, first with
no flooder, then beside it, with how many times the flooder was dropped.
Usage: VR_DIST_DIR=<dist> bench/bench_ping_flood.py [seconds]"""
import os
import statistics
import sys
import time

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
import vrtest  # noqa: E402
from test_rtsp_tunnel import TunnelClient  # noqa: E402
from test_rtsp_websocket import PingFlooder  # noqa: E402


def answer_times(http_port, seconds):
    client = TunnelClient(http_port)
    assert client.get_answer() == 200
    client.open_post()
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        answer = client.request("OPTIONS", "rtsp://127.0.0.1/duzedirevo")
        if answer is None or answer[0] != 200:
            break
        times.append(time.monotonic() - start)
        time.sleep(0.1)
    client.close()
    return times


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    folder, _, http_port = vrtest.start_quiet_server(http=True)
    try:
        print("tunnel OPTIONS answers over %.0f s   answers  median-ms  worst-ms  flooder-drops" % seconds)
        for label in ("alone", "beside a ping flooder"):
            flooder = PingFlooder(http_port) if label != "alone" else None
            if flooder is not None:
                vrtest.wait_for(lambda: flooder.sent > 4 << 20, 60)
            times = answer_times(http_port, seconds)
            drops = 0
            if flooder is not None:
                flooder.stop()
                drops = max(flooder.connections - 1, 0)
            if not times:
                print("%-32s  no answer" % label)
                continue
            print("%-32s  %7d  %9.1f  %8.1f  %13d" % (label, len(times), 1000 * statistics.median(times),
                                                       1000 * max(times), drops))
    finally:
        folder.stop()
        folder.cleanup()


if __name__ == "__main__":
    main()
