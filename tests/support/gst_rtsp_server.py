"""A GStreamer RTSP server for the relay tests: one mount per payload
format, live test sources, optional Digest or Basic login and TLS.

    /usr/bin/python3 gst_rtsp_server.py --port P [--user U --password W]
        [--basic] [--cert C --key K] [--multicast] [--file MP4]

Prints "READY <port>" once it listens; runs until terminated."""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gio, Gst, GstRtsp, GstRtspServer  # noqa: E402

W, H = 320, 240
VIDEO = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=%d,height=%d,framerate=15/1 ! " % (W, H)
AUDIO8K = "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! "

# Mount point -> launch line. Key frames often so late joiners start soon.
MOUNTS = {
    "/h264aac": "( " + VIDEO + "x264enc tune=zerolatency key-int-max=15 ! rtph264pay name=pay0 pt=96 "
                + "audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=2 ! voaacenc ! "
                + "rtpmp4gpay name=pay1 pt=97 )",
    "/h265pcmu": "( " + VIDEO + "x265enc tune=zerolatency key-int-max=15 ! rtph265pay name=pay0 pt=96 "
                 + AUDIO8K + "mulawenc ! rtppcmupay name=pay1 )",
    # RTP/JPEG carries 4:2:0 or 4:2:2 only.
    "/jpegpcma": "( " + VIDEO.replace("framerate=15/1", "framerate=15/1,format=I420")
                 + "jpegenc quality=60 ! rtpjpegpay name=pay0 "
                 + AUDIO8K + "alawenc ! rtppcmapay name=pay1 )",
    "/mp4vg722": "( " + VIDEO + "avenc_mpeg4 name=mp4venc gop-size=15 ! rtpmp4vpay name=pay0 pt=96 config-interval=1 "
                 + "audiotestsrc is-live=true ! audio/x-raw,rate=16000,channels=1 ! avenc_g722 ! "
                 + "rtpg722pay name=pay1 )",
    "/mp4vopus": "( " + VIDEO + "avenc_mpeg4 name=mp4venc gop-size=15 ! rtpmp4vpay name=pay0 pt=96 config-interval=1 "
                 + "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
                 + "rtpopuspay name=pay1 pt=98 )",
    "/h264": "( " + VIDEO + "x264enc tune=zerolatency key-int-max=15 ! rtph264pay name=pay0 pt=96 )",
    # For the benchmarks: 1080p at 25 fps, 4 Mbit/s.
    "/h264hd": "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=1920,height=1080,framerate=25/1 ! "
               "x264enc tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=25 ! "
               "rtph264pay name=pay0 pt=96 )",
}


def restamp_mpeg4(factory, media):
    """GStreamer's avenc_mpeg4 (gst-libav 1.22 on FFmpeg 5.1) stamps every
    frame 2^63 ns, so the server never sends its video: give each coded frame
    the time of its raw picture (the encoder keeps their order: no B-frames)."""
    enc = media.get_element().get_by_name("mp4venc")
    if enc is None:
        return
    times = []

    def raw(pad, info):
        buf = info.get_buffer()
        times.append((buf.pts, buf.duration))
        return Gst.PadProbeReturn.OK

    def coded(pad, info):
        if times:
            buf = info.get_buffer()
            buf.pts, buf.duration = times.pop(0)
            buf.dts = buf.pts
        return Gst.PadProbeReturn.OK

    enc.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, raw)
    enc.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, coded)


def role_token(role):
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, role)
    return token


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--basic", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--multicast", action="store_true")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--file", help="an H.264 + AAC MP4 file served at its own pace on /file")
    args = ap.parse_args()
    if args.file:
        MOUNTS["/file"] = ("( filesrc location=%s ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                           "rtph264pay name=pay0 pt=96 config-interval=1 d.audio_0 ! queue ! aacparse ! "
                           "rtpmp4gpay name=pay1 pt=97 )" % args.file)

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    for path, launch in MOUNTS.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        # A file plays from its start for each client.
        factory.set_shared(path != "/file")
        factory.connect("media-configure", restamp_mpeg4)
        if args.multicast:
            pool = GstRtspServer.RTSPAddressPool()
            pool.add_range("224.3.0.1", "224.3.0.30", 40000, 40100, 16)
            factory.set_address_pool(pool)
            factory.set_protocols(GstRtspServer.RTSPLowerTrans.UDP_MCAST | GstRtspServer.RTSPLowerTrans.UDP |
                                  GstRtspServer.RTSPLowerTrans.TCP)
        if args.user or args.cert:
            perm = GstRtspServer.RTSPPermissions()
            role = "viewer" if args.user else "anonymous"
            perm.add_permission_for_role(role, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
            perm.add_permission_for_role(role, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
            factory.set_permissions(perm)
        mounts.add_factory(path, factory)

    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = role_token("viewer")
        if args.basic:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        if args.cert:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.cert, args.key))
        server.set_auth(auth)
    elif args.cert:
        auth = GstRtspServer.RTSPAuth()
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.cert, args.key))
        # Anonymous viewers may play everything.
        auth.set_default_token(role_token("anonymous"))
        server.set_auth(auth)

    if server.attach(None) == 0:
        print("attach failed", flush=True)
        sys.exit(1)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("READY %d" % args.port, flush=True)
    loop.run()


if __name__ == "__main__":
    main()
