#!/usr/bin/python3
"""Another session's answer times while a client stops reading and seeks:
client A plays an H.264+AAC file over TCP with a 4 KB receive buffer and
stops reading; once the server's sends to it block, A asks PLAY with Range
npt=30-. Meanwhile client B sends GET_PARAMETER every 50 ms for 8 s (A's
send bound is 5 s). Prints, for each of the given rounds (3 by default),
B's worst, median and mean answer time and how many answers it got, then
the worst over all rounds.
Usage: VR_DIST_DIR=<dist> bench/bench_seek_clog.py [rounds]"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import test_file_seek  # noqa: E402
import vrrtsp  # noqa: E402
import vrtest  # noqa: E402


def start_server(folder):
    port = vrtest.free_port()
    config = dict(serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
                  rtsp_over_https=0, log_enable=1, log_level=2, metadata=0, udp_base_port=vrtest.free_udp_range())
    folder.write("vidrelay.cfg", vrtest.minimal_config(**config))
    folder.start()
    folder.wait_output("View the log file", 90)
    return port


def one_round(port, name):
    a = vrrtsp.Player(port, name, rcvbuf=4096)
    b = vrrtsp.Player(port, name)
    try:
        a.describe()
        a.setup_all()
        a.play()
        b.request("GET_PARAMETER")
        return test_file_seek.answer_times_while_clogged_seek(a, b)
    finally:
        a.close()
        b.close()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    folder = vrtest.ServerFolder()
    try:
        port = start_server(folder)
        name = "big.mp4"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                        *test_file_seek.AAC, *test_file_seek.H264, "-b:v", "2M", "-t", "45",
                        os.path.join(folder.path, name)], check=True, timeout=300)
        worst = 0.0
        for r in range(rounds):
            times = one_round(port, name)
            worst = max(worst, max(times))
            print("round %d: B answers %3d, worst %7.1f ms, median %6.1f ms, mean %6.1f ms" % (
                r + 1, len(times), max(times) * 1000, statistics.median(times) * 1000,
                statistics.mean(times) * 1000))
        print("worst answer to the other session over %d rounds: %.1f ms" % (rounds, worst * 1000))
    finally:
        folder.stop()
        folder.cleanup()


if __name__ == "__main__":
    main()
