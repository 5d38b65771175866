#!/usr/bin/python3
"""Audio against video in a -c copy recording: ffmpeg records an H.264+AAC
(48 kHz) file served by Vidrelay and an SRT (MPEG-TS) source relayed by it
for the given seconds (60 by default). Prints where the audio and the video
of each recording end, their difference, the wall-clock time the recording
took (the file only: a relayed source is live), measured by a second
player as the arrival span of its packets against the span of their time
stamps, and the audio time stamps that repeat or go back.
Usage: VR_DIST_DIR=<dist> bench/bench_av_end.py [seconds]"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import vrrecord  # noqa: E402
import vrrtsp  # noqa: E402
import vrtest  # noqa: E402
import vrupstream  # noqa: E402


def start_server(folder, **settings):
    port = vrtest.free_port()
    config = dict(serverip="127.0.0.1", rtsp_port=port, ipv6_enable=0, rtsps_enable=0, rtsp_over_http=0,
                  rtsp_over_https=0, log_enable=1, log_level=1, metadata=0, udp_base_port=vrtest.free_udp_range())
    config.update(settings)
    folder.write("vidrelay.cfg", vrtest.minimal_config(**config))
    folder.start()
    folder.wait_output("View the log file", 90)
    return port


def show(name, found):
    diff = (found["audio"] - found["video"]) * 1000 if None not in (found["audio"], found["video"]) else float("nan")
    text = "%-28s video ends %7.3f s, audio ends %7.3f s, audio - video %+7.1f ms" % (
        name, found["video"] or 0, found["audio"] or 0, diff)
    print(text + ", audio time stamps repeated %d / back %d of %d" % (found["repeats"], found["back"],
                                                                       found["audio_packets"]))


def file_run(tmp, seconds):
    folder = vrtest.ServerFolder()
    try:
        port = start_server(folder)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *vrrecord.SOURCE, *vrrecord.CODECS,
                        "-t", str(seconds + 5), os.path.join(folder.path, "clip.mp4")], check=True)
        out = os.path.join(tmp, "file.mkv")
        # A second player of the same file measures the wall clock: the time
        # its packets take to arrive against what their time stamps span.
        player = vrrtsp.Player(port, "clip.mp4")
        player.describe()
        player.setup_all(("video", "audio"))
        player.play()
        rec = vrrecord.start_recording("rtsp://127.0.0.1:%d/clip.mp4" % port, out, seconds)
        player.collect(seconds=seconds)
        vrrecord.finish_recording(rec, seconds + 120)
        spans = []
        for t in player.tracks:
            pk = player.channel_packets(t["media"])
            if not pk:
                continue
            rate = vrrtsp.clock_rate(t["rtpmap"])
            arrival = pk[-1].arrival - pk[0].arrival
            ticks = ((pk[-1].ts - pk[0].ts) & 0xFFFFFFFF) / float(rate)
            spans.append("%s %.3f s of time stamps in %.3f s" % (t["media"], ticks, arrival))
        player.close()
        show("file (%d s of %d s)" % (seconds, seconds + 5), vrrecord.summary(out))
        print("%-28s %s" % ("  a player of the file:", ", ".join(spans)))
    finally:
        folder.stop()
        folder.cleanup()


def srt_run(tmp, seconds):
    port = vrtest.free_port()
    sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *vrrecord.SOURCE, *vrrecord.CODECS,
                               "-f", "mpegts", "srt://127.0.0.1:%d?mode=listener" % port],
                              stdin=subprocess.DEVNULL)
    folder = vrtest.ServerFolder()
    try:
        rtsp = start_server(folder, proxy=vrupstream.proxies_setting(
            vrupstream.proxy_xml("srtcam", "srt://127.0.0.1:%d" % port, ondemand=0)))
        vrtest.wait_for(lambda: "evt = 68" in folder.log_text(), 150)
        out = os.path.join(tmp, "srt.mkv")
        vrrecord.record("rtsp://127.0.0.1:%d/srtcam" % rtsp, out, seconds, seconds + 120)
        show("SRT relay (%d s)" % seconds, vrrecord.summary(out))
    finally:
        sender.kill()
        sender.wait()
        folder.stop()
        folder.cleanup()


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    tmp = tempfile.mkdtemp(prefix="vrbench")
    try:
        file_run(tmp, seconds)
        srt_run(tmp, seconds)
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
