#!/usr/bin/python3
"""Resident memory (VmRSS) of an idle Vidrelay before and after a churn of
sessions: for the given minutes, up to four ffmpeg players at a time play
the 1280x720 desktop for a few seconds each over interleaved TCP, UDP and
the HTTP tunnel, at rates and sizes that vary from player to player; then
the players are gone and, once the server has been idle for a while, its
resident memory is read again.
Usage: VR_DIST_DIR=<dist> bench/bench_idle_memory.py [churn-minutes] [idle-seconds]"""
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrdesktop  # noqa: E402
import vrtest  # noqa: E402


def vmrss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def player(port, http_port, rng):
    carrier = rng.choice(("tcp", "udp", "http"))
    p = http_port if carrier == "http" else port
    size = rng.choice(("&w=320&h=240", "&w=640&h=360", ""))
    url = "rtsp://127.0.0.1:%d/duzedirevo?fps=%d&vb=%d%s" % (p, rng.choice((10, 15, 25)),
                                                             rng.choice((500, 1500, 3000)), size)
    return subprocess.Popen(["ffmpeg", "-v", "quiet", "-rtsp_transport", carrier, "-i", url,
                             "-t", "%.1f" % rng.uniform(2, 6), "-f", "null", "-"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    idle = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0
    rng = random.Random(7)
    desktop = vrdesktop.Desktop(1280, 720).start()
    os.environ["DISPLAY"] = desktop.display
    folder, port, http_port = vrtest.start_quiet_server(http=True)
    try:
        pid = folder.proc.pid
        time.sleep(idle)
        fresh = vmrss_kib(pid)
        players = []
        sessions = 0
        peak = fresh
        end = time.monotonic() + 60 * minutes
        while time.monotonic() < end:
            players = [p for p in players if p.poll() is None]
            while len(players) < 4:
                players.append(player(port, http_port, rng))
                sessions += 1
            peak = max(peak, vmrss_kib(pid))
            time.sleep(0.5)
        for p in players:
            p.wait(60)
        time.sleep(idle)
        after = vmrss_kib(pid)
        print("churn %.1f min, %d sessions, idle %.0f s before each reading" % (minutes, sessions, idle))
        print("VmRSS fresh idle   %8.1f MiB" % (fresh / 1024))
        print("VmRSS churn peak   %8.1f MiB" % (peak / 1024))
        print("VmRSS idle after   %8.1f MiB   (%.2f x fresh)" % (after / 1024, after / max(fresh, 1)))
    finally:
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
