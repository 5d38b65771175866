#!/usr/bin/python3
"""Relay cost: Vidrelay relays a 1920x1080 H.264 stream of the GStreamer
RTSP server script unchanged to 1 and 4 ffmpeg viewers; its CPU time over a
fixed window is set against that of gst-launch pulling the same upstream
(rtspsrc ! rtph264depay ! fakesink); the same relay pulled through an HTTP
tunnel, and re-encoded to 640x360 by an output block. Then the time to the
first decoded frame through an on-demand proxy against pulling the upstream
directly.
Usage: VR_DIST_DIR=<dist> bench/bench_proxy_relay.py [seconds]"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrtest  # noqa: E402
import vrupstream  # noqa: E402
from bench_play_viewers import cpu_seconds  # noqa: E402


def cpu_over(pid, window):
    start = cpu_seconds(pid)
    time.sleep(window)
    return 100 * (cpu_seconds(pid) - start) / window


def first_frame_seconds(url):
    start = time.monotonic()
    subprocess.run(["ffmpeg", "-v", "quiet", "-i", url, "-frames:v", "1", "-f", "null", "-"],
                   stdin=subprocess.DEVNULL, timeout=60)
    return time.monotonic() - start


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    gst = vrupstream.GstServer().start()
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
        rtsp_over_https=0, log_enable=0, udp_base_port=vrtest.free_udp_range(),
        proxy=vrupstream.proxies_setting(vrupstream.proxy_xml("hd", gst.url("h264hd")),
                                         vrupstream.proxy_xml("fresh", gst.url("h264hd")),
                                         vrupstream.proxy_xml("tunnel", gst.url("h264hd", scheme="http")),
                                         vrupstream.proxy_xml("small", gst.url("h264hd")) +
                                         "<output><video><codec>H264</codec><width>640</width>"
                                         "<height>360</height></video></output>")))
    folder.start()
    try:
        folder.wait_output("View the log file")
        ref = subprocess.Popen(["gst-launch-1.0", "-q", "rtspsrc", "location=" + gst.url("h264hd"), "protocols=tcp",
                                "!", "rtph264depay", "!", "fakesink"], stdin=subprocess.DEVNULL)
        time.sleep(4)
        ref_pct = cpu_over(ref.pid, window)
        ref.terminate()
        ref.wait()
        print("1920x1080 H.264 25 fps 4 Mbit/s, %.0f s windows" % window)
        print("gst-launch rtspsrc ! rtph264depay ! fakesink: %.1f %% CPU" % ref_pct)
        runs = [("hd", 1, "relaying to 1 viewer(s)"), ("hd", 4, "relaying to 4 viewer(s)"),
                ("tunnel", 1, "relaying from an HTTP tunnel to 1 viewer"),
                ("small", 1, "re-encoding to 640x360 H.264 for 1 viewer")]
        for suffix, n, what in runs:
            url = "rtsp://127.0.0.1:%d/%s" % (port, suffix)
            viewers = [subprocess.Popen(["ffmpeg", "-v", "quiet", "-rtsp_transport", "tcp", "-i", url, "-c", "copy",
                                         "-f", "null", "-"], stdin=subprocess.DEVNULL) for _ in range(n)]
            time.sleep(4)
            pct = cpu_over(folder.proc.pid, window)
            for v in viewers:
                v.terminate()
                v.wait()
            print("Vidrelay %s: %.1f %% CPU, ratio to gst-launch %.2f" %
                  (what, pct, pct / ref_pct if ref_pct else 0.0))
            time.sleep(3)
        direct = first_frame_seconds(gst.url("h264hd"))
        proxied = first_frame_seconds("rtsp://127.0.0.1:%d/fresh" % port)
        print("first decoded frame: direct %.2f s, through an on-demand proxy %.2f s, ratio %.2f" %
              (direct, proxied, proxied / direct))
    finally:
        folder.stop()
        folder.cleanup()
        gst.stop()


if __name__ == "__main__":
    main()
