"""An ONVIF back-channel sender on GStreamer's rtspsrc: plays the stream
into fakesinks, and pushes a test tone encoded as the server's back-channel
track asks (PCMU, MPEG4-GENERIC AAC or Opus) with push-backchannel-sample.
Run with Debian's python3 (gi):

  gst_backchannel.py URL tcp|udp SECONDS [HZ]

The tone starts once the stream's media flows (PLAY was answered). Prints
"backchannel CAPS" once the track is known, "sending" when the first sample
went out, and "sent N accepted M" at the end; exits 0 when at least one
sample was accepted."""
import ctypes
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

ENCODERS = {
    "PCMU": "mulawenc ! rtppcmupay",
    "MPEG4-GENERIC": "avenc_aac ! rtpmp4gpay",
    "OPUS": "opusenc ! rtpopuspay",
}


# Some 1.22 releases release the sample that push-backchannel-sample gets,
# although the caller keeps its reference: the sample is given one more
# reference for the call, which is taken back when the element kept it.
_GST = ctypes.CDLL("libgstreamer-1.0.so.0")
_GST.gst_mini_object_ref.argtypes = [ctypes.c_void_p]
_GST.gst_mini_object_ref.restype = ctypes.c_void_p
_GST.gst_mini_object_unref.argtypes = [ctypes.c_void_p]


def mini_object(boxed):
    """The C object behind a PyGObject boxed wrapper, and its GType checked."""
    ptr = ctypes.c_void_p.from_address(id(boxed) + 2 * ctypes.sizeof(ctypes.c_ssize_t)).value
    assert ctypes.c_size_t.from_address(ptr).value == hash(boxed.__gtype__)
    return ptr


def refcount(ptr):
    return ctypes.c_int.from_address(ptr + ctypes.sizeof(ctypes.c_size_t)).value


def push(src, stream, sample):
    ptr = mini_object(sample)
    before = refcount(ptr)
    _GST.gst_mini_object_ref(ptr)
    ret = src.emit("push-backchannel-sample", stream, sample)
    if refcount(ptr) > before:
        _GST.gst_mini_object_unref(ptr)
    return ret


def main():
    url, proto, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    hz = int(sys.argv[4]) if len(sys.argv) > 4 else 440
    Gst.init(None)
    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("player")
    src = Gst.ElementFactory.make("rtspsrc")
    src.set_property("location", url)
    src.set_property("backchannel", "onvif")
    src.set_property("protocols", "tcp" if proto == "tcp" else "udp")
    src.set_property("latency", 200)
    pipe.add(src)
    state = {"stream": None, "caps": None, "sender": None, "sent": 0, "ok": 0, "code": 1}

    def select_stream(_src, num, caps):
        s = caps.get_structure(0)
        if s.has_field("a-sendonly"):
            state["stream"], state["caps"] = num, s
            print("backchannel", caps.to_string(), flush=True)
        return True

    def pad_added(_src, pad):
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("sync", False)
        pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))
        # Media flows: PLAY was answered, the back-channel can send.
        if state["sender"] is None:
            if state["stream"] is None:
                print("error no back-channel track", flush=True)
                GLib.idle_add(loop.quit)
            else:
                GLib.idle_add(start_sender)

    def on_sample(appsink):
        pulled = appsink.emit("pull-sample")
        sample = Gst.Sample.new(pulled.get_buffer(), pulled.get_caps(), None, None)
        ret = push(src, state["stream"], sample)
        state["sent"] += 1
        if ret == Gst.FlowReturn.OK:
            if state["ok"] == 0:
                print("sending", flush=True)
            state["ok"] += 1
        return Gst.FlowReturn.OK

    def start_sender():
        s = state["caps"]
        name = s.get_string("encoding-name").upper()
        rate = s.get_int("clock-rate")[1]
        channels = int(s.get_string("encoding-params") or 1) if s.has_field("encoding-params") else 1
        pt = s.get_int("payload")[1]
        if name == "OPUS":
            rate, channels = 48000, 2
        desc = ("audiotestsrc is-live=true freq=%d volume=0.5 ! audioconvert ! audioresample ! "
                "audio/x-raw,rate=%d,channels=%d ! %s pt=%d mtu=1000 ! appsink name=out emit-signals=true sync=false"
                % (hz, rate, channels, ENCODERS[name], pt))
        sender = Gst.parse_launch(desc)
        sender.get_by_name("out").connect("new-sample", on_sample)
        sender.set_state(Gst.State.PLAYING)
        state["sender"] = sender
        GLib.timeout_add(int(seconds * 1000), finish)
        return False

    def finish():
        state["code"] = 0 if state["ok"] > 0 else 1
        loop.quit()
        return False

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            print("error", err.message, dbg, flush=True)
            loop.quit()

    src.connect("select-stream", select_stream)
    src.connect("pad-added", pad_added)
    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipe.set_state(Gst.State.PLAYING)
    GLib.timeout_add(int((seconds + 90) * 1000), finish)
    loop.run()
    if state["sender"] is not None:
        state["sender"].set_state(Gst.State.NULL)
    pipe.set_state(Gst.State.NULL)
    print("sent %d accepted %d" % (state["sent"], state["ok"]), flush=True)
    return state["code"]


if __name__ == "__main__":
    sys.exit(main())
