#!/usr/bin/python3
"""Pushed-stream relay cost: one 1920x1080 H.264 stream (25 fps, 4 Mbit/s,
made by ffmpeg) comes into Vidrelay and is played by 1 and 4 ffmpeg viewers
(interleaved TCP, copied, not decoded); the server's CPU over a fixed window
is set against the same server streaming a moving 1920x1080 Xvfb desktop to
the same number of viewers, as ratios in one run. The stream is published
with ANNOUNCE/RECORD over TCP for one viewer; for four viewers (the server
has four session slots) it is pushed as RTP over UDP to a configured
pusher, which is the same relay without the publishing session.
Usage: VR_DIST_DIR=<dist> bench/bench_pusher_relay.py [seconds]"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrdesktop  # noqa: E402
import vrtest  # noqa: E402
from bench_play_viewers import viewers_cpu  # noqa: E402

HD = ["-re", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
      "-tune", "zerolatency", "-g", "50", "-b:v", "4M", "-pix_fmt", "yuv420p"]


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    desktop = vrdesktop.Desktop(1920, 1080).start()
    os.environ["DISPLAY"] = desktop.display
    vport = vrtest.free_port(socket.SOCK_DGRAM)
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    pusher = ("<suffix>pushed</suffix><video><codec>H264</codec></video><transfer><mode>UDP</mode>"
              "<ip>127.0.0.1</ip><vport>%d</vport></transfer>" % vport)
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
        rtsp_over_https=0, log_enable=0, metadata=0, udp_base_port=vrtest.free_udp_range(), pusher=pusher))
    folder.start()
    senders = []
    try:
        folder.wait_output("View the log file")
        base = "rtsp://127.0.0.1:%d/" % port
        print("1920x1080 H.264 25 fps 4 Mbit/s into the server, %.0f s windows, server CPU %%" % window)
        desk = {n: viewers_cpu(folder, base + "duzedirevo?fps=25&vb=4000", "tcp", n, window, settle=5, rest=3) for n in (1, 4)}

        senders.append(subprocess.Popen(["ffmpeg", "-v", "quiet", *HD, "-f", "rtsp", "-rtsp_transport", "tcp",
                                         base + "live/pub"], stdin=subprocess.DEVNULL))
        time.sleep(4)
        published = viewers_cpu(folder, base + "live/pub", "tcp", 1, window, settle=5, rest=3)
        senders[-1].terminate()
        senders[-1].wait()
        time.sleep(3)
        senders.append(subprocess.Popen(["ffmpeg", "-v", "quiet", *HD, "-f", "rtp", "rtp://127.0.0.1:%d" % vport],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        time.sleep(4)
        pushed = {n: viewers_cpu(folder, base + "pushed", "tcp", n, window, settle=5, rest=3) for n in (1, 4)}

        print("viewers  source                       server-cpu-%  viewers-alive  ratio-to-desktop")
        rows = [(1, "desktop (capture + encode)", desk[1]), (4, "desktop (capture + encode)", desk[4]),
                (1, "published ANNOUNCE/RECORD", published), (1, "pushed RTP/UDP", pushed[1]),
                (4, "pushed RTP/UDP", pushed[4])]
        for n, name, (pct, alive) in rows:
            ratio = pct / desk[n][0] if desk[n][0] else 0.0
            print("%7d  %-27s  %12.1f  %13d  %16.3f" % (n, name, pct, alive, ratio))
    finally:
        for s in senders:
            if s.poll() is None:
                s.terminate()
                s.wait()
        folder.stop()
        folder.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
