#!/usr/bin/python3
"""What a back-channel sender costs the rest of the server: another
session's OPTIONS round trip while one player sends G.711 on the
back-channel at 0 (none), 1 and 10 times real time, and the server's CPU
over the same window. The sound goes to a private PulseAudio daemon's null
sink. Usage: VR_DIST_DIR=<dist> bench/bench_backchannel.py [seconds]"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrbackchannel  # noqa: E402
import vrpulse  # noqa: E402
import vrrtsp  # noqa: E402
import vrtest  # noqa: E402
from bench_play_viewers import cpu_seconds  # noqa: E402

CLIP = "clip.mp4"


def run(port, pid, speed, window):
    sender_player = vrrtsp.Player(port, CLIP, headers=vrbackchannel.REQUIRE)
    other = vrrtsp.Player(port, CLIP)
    try:
        sender_player.describe()
        vrbackchannel.setup_tcp(sender_player)
        stop = threading.Event()

        def send():
            tone = vrbackchannel.ulaw_tone(window * speed + 5)
            for pkt in vrbackchannel.paced(vrbackchannel.rtp_packets(tone), speed=speed):
                if stop.is_set():
                    break
                sender_player.sock.sendall(vrbackchannel.interleaved(pkt, 8))

        sender = threading.Thread(target=send) if speed > 0 else None
        if sender is not None:
            sender.start()
        time.sleep(1)
        cpu0 = cpu_seconds(pid)
        waits = []
        end = time.monotonic() + window
        while time.monotonic() < end:
            t0 = time.monotonic()
            other.request("OPTIONS")
            waits.append(time.monotonic() - t0)
            time.sleep(0.02)
        cpu = cpu_seconds(pid) - cpu0
        stop.set()
        if sender is not None:
            sender.join()
        waits.sort()
        return waits, cpu
    finally:
        sender_player.close()
        other.close()


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    pulse = vrpulse.PulseDaemon(sinks={"vr_speaker": "Bench Speakers"}, sources={}).start()
    os.environ.update(pulse.env())
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
        rtsp_over_https=0, log_enable=0, metadata=0, udp_base_port=vrtest.free_udp_range()))
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=5",
                    "-t", "60", "-c:v", "libx264", "-pix_fmt", "yuv420p", os.path.join(folder.path, CLIP)],
                   check=True)
    folder.start()
    try:
        folder.wait_output("View the log file")
        print("OPTIONS round trip of another session while one player sends G.711 on the back-channel,"
              " %.0f s each" % window)
        for speed in (0, 1, 10):
            waits, cpu = run(port, folder.proc.pid, speed, window)
            n = len(waits)
            print("sender at %2dx real time: median %6.2f ms, 90%% %6.2f ms, max %6.2f ms (%d requests);"
                  " server CPU %5.2f %%" % (speed, 1000 * waits[n // 2], 1000 * waits[n * 9 // 10],
                                            1000 * waits[-1], n, 100 * cpu / window))
            time.sleep(2)  # the session's slot is released
    finally:
        folder.stop()
        folder.cleanup()
        pulse.stop()


if __name__ == "__main__":
    main()
