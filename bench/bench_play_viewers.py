#!/usr/bin/python3
"""Server CPU per viewer: Vidrelay streams a 1920x1080 Xvfb desktop with
moving content to 1, 2 and 4 ffmpeg viewers (interleaved TCP) of the same
stream; the server's CPU time over a fixed window is reported per run.
Usage: VR_DIST_DIR=<dist> bench/bench_play_viewers.py [seconds]"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrdesktop  # noqa: E402
import vrtest  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def viewers_cpu(folder, url, transport, viewers, window, settle=4, rest=2):
    """Server CPU in percent of one core while this many ffmpeg viewers play
    url, measured over window seconds once they have settled, and how many
    viewers were still playing at the end; then rest seconds for the
    sessions to close and give their slots back."""
    procs = [subprocess.Popen(["ffmpeg", "-v", "quiet", "-rtsp_transport", transport, "-i", url,
                               "-c", "copy", "-f", "null", "-"], stdin=subprocess.DEVNULL)
             for _ in range(viewers)]
    time.sleep(settle)  # connect and settle
    start = cpu_seconds(folder.proc.pid)
    time.sleep(window)
    used = cpu_seconds(folder.proc.pid) - start
    alive = sum(1 for p in procs if p.poll() is None)
    for p in procs:
        p.terminate()
        p.wait()
    time.sleep(rest)
    return 100 * used / window, alive


def start_desktop_server(still=False):
    """A 1920x1080 Xvfb desktop (moving or still) and a quiet Vidrelay serving
    it: (desktop, server folder, RTSP port)."""
    desktop = vrdesktop.Desktop(1920, 1080, still=still).start()
    os.environ["DISPLAY"] = desktop.display
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
        rtsp_over_https=0, log_enable=0, metadata=0, udp_base_port=vrtest.free_udp_range()))
    folder.start()
    return desktop, folder, port


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    desktop, folder, port = start_desktop_server()
    try:
        folder.wait_output("View the log file")
        url = "rtsp://127.0.0.1:%d/duzedirevo?fps=25&vb=4000" % port
        idle_start = cpu_seconds(folder.proc.pid)
        time.sleep(window)
        idle = cpu_seconds(folder.proc.pid) - idle_start
        print("viewers  server-cpu-%%  per-viewer-%%   (1920x1080 H.264, 25 fps, %.0f s window; idle %.1f%%)"
              % (window, 100 * idle / window))
        for n in (1, 2, 4):
            pct = viewers_cpu(folder, url, "tcp", n, window)[0]
            print("%7d  %12.1f  %12.1f" % (n, pct, pct / n))
    finally:
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
