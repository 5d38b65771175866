#!/usr/bin/python3
"""Server CPU per viewer of one 1920x1080 desktop stream, interleaved TCP
against the RTSP-over-HTTP tunnel, in one run: the same number of ffmpeg
viewers watch over each carrier in turn, and the server's CPU time over a
fixed window is reported per carrier with the tunnel/TCP ratio.
Usage: VR_DIST_DIR=<dist> bench/bench_tunnel_viewers.py [seconds] [viewers]"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
sys.path.insert(0, os.path.dirname(__file__))
import vrdesktop  # noqa: E402
import vrtest  # noqa: E402
from bench_play_viewers import viewers_cpu  # noqa: E402


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    desktop = vrdesktop.Desktop(1920, 1080).start()
    os.environ["DISPLAY"] = desktop.display
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    http_port = vrtest.free_port()
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=1,
        http_port=http_port, rtsp_over_https=0, log_enable=0, metadata=0, udp_base_port=vrtest.free_udp_range()))
    folder.start()
    try:
        folder.wait_output("View the log file")
        results = {}
        for carrier, transport, p in (("tcp", "tcp", port), ("http", "http", http_port)):
            url = "rtsp://127.0.0.1:%d/duzedirevo?fps=25&vb=4000" % p
            results[carrier] = viewers_cpu(folder, url, transport, n, window, rest=3)
        print("carrier  viewers  server-cpu-%%  per-viewer-%%   (1920x1080 H.264, 25 fps, %.0f s window)" % window)
        for carrier, (pct, alive) in results.items():
            print("%-7s  %7d  %12.1f  %12.1f" % (carrier, alive, pct, pct / max(alive, 1)))
        tcp = results["tcp"][0] / max(results["tcp"][1], 1)
        tun = results["http"][0] / max(results["http"][1], 1)
        print("tunnel/tcp per-viewer CPU ratio: %.2f" % (tun / tcp if tcp > 0 else float("nan")))
    finally:
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
