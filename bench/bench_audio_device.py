#!/usr/bin/python3
"""CPU per second of audio: Vidrelay serving audiodevice0 as AAC 48 kHz
stereo to one player, against ffmpeg capturing the same PulseAudio source
and sending it as AAC over RTP. Both run against a private PulseAudio
daemon; the figure is the ratio of their CPU times over the same window.
Usage: VR_DIST_DIR=<dist> bench/bench_audio_device.py [seconds]"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrpulse  # noqa: E402
import vrtest  # noqa: E402
from bench_play_viewers import cpu_seconds  # noqa: E402


def measure(pid, window):
    time.sleep(3)  # connect and settle
    start = cpu_seconds(pid)
    time.sleep(window)
    return cpu_seconds(pid) - start


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    pulse = vrpulse.PulseDaemon(sinks={"vr_speaker": "Bench Speakers"},
                                sources={"vr_mic": ("Bench Microphone", 440)}).start()
    os.environ.update(pulse.env())
    folder = vrtest.ServerFolder()
    port = vrtest.free_port()
    folder.write("vidrelay.cfg", vrtest.minimal_config(
        serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
        rtsp_over_https=0, log_enable=0, metadata=0))
    folder.start()
    try:
        folder.wait_output("View the log file")
        idle_start = cpu_seconds(folder.proc.pid)
        time.sleep(window)
        idle = cpu_seconds(folder.proc.pid) - idle_start
        player = subprocess.Popen(["ffmpeg", "-v", "quiet", "-rtsp_transport", "tcp", "-i",
                                   "rtsp://127.0.0.1:%d/audiodevice0?ae=AAC&sr=48000&ch=2" % port,
                                   "-c", "copy", "-f", "null", "-"], stdin=subprocess.DEVNULL)
        server = measure(folder.proc.pid, window)
        player.terminate()
        player.wait()
        sender = subprocess.Popen(["ffmpeg", "-v", "quiet", "-f", "pulse", "-i", "vr_mic", "-ac", "2", "-ar", "48000",
                                   "-c:a", "aac", "-f", "rtp", "rtp://127.0.0.1:%d" % vrtest.free_port()],
                                  stdin=subprocess.DEVNULL)
        reference = measure(sender.pid, window)
        sender.terminate()
        sender.wait()
        print("AAC 48 kHz stereo from one PulseAudio source, %.0f s window" % window)
        print("Vidrelay, one player:     %6.2f %% CPU (idle server %.2f %%)" % (100 * server / window,
                                                                              100 * idle / window))
        print("ffmpeg -f pulse -> RTP:   %6.2f %% CPU" % (100 * reference / window))
        print("ratio Vidrelay / ffmpeg:  %6.2f" % (server / reference if reference > 0 else float("nan")))
    finally:
        folder.stop()
        folder.cleanup()
        pulse.stop()


if __name__ == "__main__":
    main()
