#!/usr/bin/python3
"""Server CPU with 4 multicast members against 4 unicast UDP viewers and
against 1 viewer of one 1920x1080 desktop stream, as ratios in one run.
Runs in a private network namespace (root) whose loop-back carries
multicast. Usage: VR_DIST_DIR=<dist> bench/bench_multicast.py [seconds]"""
import ctypes
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrdesktop  # noqa: E402
import vrtest  # noqa: E402
from bench_play_viewers import viewers_cpu  # noqa: E402


def private_network():
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed (needs root)")
    subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    private_network()
    desktop = vrdesktop.Desktop(1920, 1080).start()
    os.environ["DISPLAY"] = desktop.display
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
        rtsp_over_https=0, log_enable=0, metadata=0, multicast=1))
    folder.start()
    try:
        folder.wait_output("View the log file")
        url = "rtsp://127.0.0.1:%d/duzedirevo?fps=25&vb=4000" % port
        one = viewers_cpu(folder, url, "udp", 1, window, settle=5)[0]
        unicast = viewers_cpu(folder, url, "udp", 4, window, settle=5)[0]
        multicast = viewers_cpu(folder, url, "udp_multicast", 4, window, settle=5)[0]
        print("1920x1080 H.264 25 fps, %.0f s window: server CPU %%" % window)
        print("  1 unicast UDP viewer   %6.1f" % one)
        print("  4 unicast UDP viewers  %6.1f  (%.2f x one viewer)" % (unicast, unicast / one))
        print("  4 multicast members    %6.1f  (%.2f x one viewer, %.2f x 4 unicast)"
              % (multicast, multicast / one, multicast / unicast))
    finally:
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
