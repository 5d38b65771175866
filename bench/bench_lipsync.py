#!/usr/bin/python3
"""Audio against video as a player sees it: ffmpeg records (-c copy) what
Vidrelay sends of a source that shows a white frame and starts a 1 kHz beep
at each whole second, and the beeps are set against the flashes. Sources: a
file (H.264 + AAC at 22.05, 44.1 and 48 kHz) from its start and after a
seek; a stream ffmpeg publishes with ANNOUNCE/RECORD over TCP and UDP; RTP
pushed over UDP to a configured pusher by GStreamer (rtpbin) and by ffmpeg;
and RTSP sources relayed by a second Vidrelay: a GStreamer RTSP server
playing the 48 kHz file (pulled over TCP, UDP and an HTTP tunnel), and a
stream published into the first Vidrelay (pulled over TCP, UDP and
WebSocket). The file and the GStreamer server read directly are the
references.
Prints the median audio-minus-video offset (positive: the sound comes late)
and the spread over the beeps.
Usage: VR_DIST_DIR=<dist> bench/bench_lipsync.py [seconds per recording]"""
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import avsync  # noqa: E402
import vrtest  # noqa: E402
import vrupstream  # noqa: E402
from bench_av_end import start_server  # noqa: E402


def show(name, url, path, seconds, start=None, transport="tcp"):
    found, _ = avsync.measure(url, path, seconds, start=start, transport=transport)
    every = avsync.offsets(path) if found is not None else []
    if found is None:
        print("%-34s no beeps or flashes found" % name)
    else:
        print("%-34s %+8.1f ms   (%+.1f .. %+.1f ms, %d beeps)" % (
            name, found * 1000, min(every) * 1000, max(every) * 1000, len(every)))
    sys.stdout.flush()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 8.0
    tmp = tempfile.mkdtemp(prefix="vrbenchsync")
    folders = []
    senders = []
    gst = None

    def stop_last():
        senders[-1].kill()
        senders[-1].wait()

    try:
        print("audio - video as recorded by ffmpeg (-c copy), %.0f s recordings" % seconds)
        vport = vrtest.free_port(socket.SOCK_DGRAM)
        aport = vrtest.free_port(socket.SOCK_DGRAM)
        while abs(vport - aport) < 2:
            aport = vrtest.free_port(socket.SOCK_DGRAM)
        first = vrtest.ServerFolder()
        folders.append(first)
        length = int(seconds) * 16 + 30
        for rate, channels in ((22050, 1), (44100, 2), (48000, 2)):
            avsync.make_file(os.path.join(first.path, "beep%d.mp4" % rate), length, rate, channels)
        clip = os.path.join(first.path, "beep48000.mp4")
        http_port = vrtest.free_port()
        port = start_server(first, pusher=avsync.pusher_xml("pushed", vport, aport), rtsp_over_http=1,
                            http_port=http_port)
        base = "rtsp://127.0.0.1:%d/" % port
        rec = os.path.join(tmp, "rec.mkv")
        show("the source file itself", "file:" + clip, rec, seconds)
        for rate in (22050, 44100, 48000):
            show("file %d Hz" % rate, base + "beep%d.mp4" % rate, rec, seconds)
            show("file %d Hz after a seek" % rate, base + "beep%d.mp4" % rate, rec, seconds, start=int(seconds))
        for transport in ("tcp", "udp"):
            senders.append(avsync.start_sender(avsync.publish_args(base + "live/" + transport, transport),
                                               os.path.join(tmp, "pub-%s.txt" % transport)))
            show("published ANNOUNCE/RECORD %s" % transport.upper(), base + "live/" + transport, rec, seconds)
            stop_last()
        senders.append(avsync.start_gst_pusher(clip, vport, aport, os.path.join(tmp, "gstpush.txt")))
        show("pushed RTP/UDP (GStreamer)", base + "pushed", rec, seconds)
        stop_last()
        senders.append(avsync.start_sender(avsync.push_args(vport, aport), os.path.join(tmp, "push.txt")))
        show("pushed RTP/UDP (ffmpeg)", base + "pushed", rec, seconds)
        stop_last()

        # Upstreams of the relay: a GStreamer RTSP server playing the file,
        # and a stream published into this server (a live upstream that
        # sends each frame as it comes in, the audio late).
        gst = vrupstream.GstServer(None, "--file", clip).start()
        senders.append(avsync.start_sender(avsync.publish_args(base + "live/up", "tcp"), os.path.join(tmp, "up.txt")))
        relay = vrtest.ServerFolder()
        folders.append(relay)
        proxies = [vrupstream.proxy_xml("gsttcp", gst.url("file"), "TCP", ondemand=0),
                   vrupstream.proxy_xml("gstudp", gst.url("file"), "UDP", ondemand=0),
                   vrupstream.proxy_xml("gsthttp", gst.url("file", scheme="http"), ondemand=0),
                   vrupstream.proxy_xml("livetcp", base + "live/up", "TCP", ondemand=0),
                   vrupstream.proxy_xml("liveudp", base + "live/up", "UDP", ondemand=0),
                   vrupstream.proxy_xml("livews", "ws://127.0.0.1:%d/live/up" % http_port, ondemand=0)]
        rport = start_server(relay, proxy=vrupstream.proxies_setting(*proxies))
        time.sleep(2)
        show("GStreamer RTSP server itself", gst.url("file"), rec, seconds)
        for suffix, name in (("gsttcp", "relayed GStreamer (pull over TCP)"),
                             ("gstudp", "relayed GStreamer (pull over UDP)"),
                             ("gsthttp", "relayed GStreamer (HTTP tunnel)"),
                             ("livetcp", "relayed published (pull TCP)"),
                             ("liveudp", "relayed published (pull UDP)"),
                             ("livews", "relayed published (WebSocket)")):
            show(name, "rtsp://127.0.0.1:%d/%s" % (rport, suffix), rec, seconds)
    finally:
        for s in senders:
            if s.poll() is None:
                s.kill()
                s.wait()
        for f in folders:
            f.stop()
            f.cleanup()
        if gst is not None:
            gst.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
