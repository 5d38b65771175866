"""Audio-video offset as a player sees it. The source is a black picture
with one white frame at each whole second and a 1 kHz beep starting at the
same instants; a recording of the stream (ffmpeg, -c copy) is decoded again
and each beep's onset (audio energy) is set against the nearest flash
(frame luma). Shared by the lip-sync tests and the lip-sync benchmark."""
import statistics
import subprocess
import threading
import time

import vrrecord

FPS = 25
BEEP_S = 0.1


def video_source(rate=FPS, size="320x240"):
    """ffmpeg input options: black frames, the first of every second white."""
    return ["-f", "lavfi", "-i", "nullsrc=size=%s:rate=%d,format=yuv420p,"
            "geq=lum='if(eq(mod(N\\,%d)\\,0)\\,235\\,16)':cb=128:cr=128" % (size, rate, rate)]


def audio_source(sample_rate=48000):
    """ffmpeg input options: a 1 kHz beep of BEEP_S at each whole second."""
    return ["-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t\\,1)\\,%g)\\,0.5*sin(2*PI*1000*t)\\,0)':s=%d"
            % (BEEP_S, sample_rate)]


def source(sample_rate=48000):
    return video_source() + audio_source(sample_rate)


def codecs(sample_rate=48000, channels=2):
    """H.264 (a key frame a second) and AAC at the given rate and channels."""
    return ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", str(FPS), "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-ar", str(sample_rate), "-ac", str(channels), "-b:a", "96k"]


def make_file(path, seconds, sample_rate=48000, channels=2):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *source(sample_rate), *codecs(sample_rate, channels),
                    "-t", str(seconds), path], check=True, timeout=300)


def record(url, path, seconds, timeout, transport="tcp", start=None):
    """ffmpeg's -c copy recording of seconds of url into path (Matroska
    keeps each packet's time as received); start asks the server for a
    Range. (return code, the end of its output)."""
    args = ["ffmpeg", "-nostdin", "-v", "error"]
    if url.startswith("rtsp"):
        args += ["-rtsp_transport", transport]
    if start is not None:
        args += ["-ss", str(start)]
    args += ["-i", url, "-c", "copy", "-t", str(seconds), "-y", path]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return vrrecord.finish_recording(proc, timeout)


def _frames(path):
    """(kind, pts seconds, value): the luma average of each picture and the
    RMS level (dB) of each millisecond of sound, on the recording's one
    time line."""
    graph = ("movie=%s:streams=dv+da[v][a];[v]signalstats[out0];"
             "[a]aformat=channel_layouts=mono,asetnsamples=n=48:p=0,astats=metadata=1:reset=1[out1]"
             % path.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'"))
    r = subprocess.run(["ffprobe", "-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                        "frame=media_type,pts_time:frame_tags=lavfi.signalstats.YAVG,lavfi.astats.Overall.RMS_level",
                        "-of", "csv=p=0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise RuntimeError("ffprobe failed: " + r.stderr.decode("utf-8", "replace")[-1500:])
    out = []
    for line in r.stdout.decode().splitlines():
        cols = line.split(",")
        if len(cols) < 3 or cols[1] in ("", "N/A"):
            continue
        try:
            value = float(cols[2])
        except ValueError:
            value = float("-inf")  # "-inf": silence
        out.append((cols[0], float(cols[1]), value))
    return out


def _onsets(points, above, gap):
    """Times where the value rises above the threshold after at least gap
    seconds below it. A recording that starts high has not seen the rise."""
    out = []
    last_high = None
    low_since = None
    for t, v in points:
        if v > above:
            if low_since is not None and (last_high is None or t - last_high > gap):
                out.append(t)
            last_high = t
        elif low_since is None:
            low_since = t
    return out


def events(path):
    """(flash times, beep onset times) in a recording."""
    frames = _frames(path)
    video = sorted((t, v) for k, t, v in frames if k == "video")
    audio = sorted((t, v) for k, t, v in frames if k == "audio")
    return _onsets(video, 128, 0.5), _onsets(audio, -25, 0.5)


def offsets(path):
    """Audio minus video in seconds for every beep with a flash within half
    a second (positive: the sound comes late)."""
    flashes, beeps = events(path)
    out = []
    for b in beeps:
        near = min(flashes, key=lambda f: abs(f - b), default=None)
        if near is not None and abs(near - b) < 0.5:
            out.append(b - near)
    return out


def offset(path):
    """(median offset in seconds or None, the offsets, a description)."""
    found = offsets(path)
    flashes, beeps = events(path)
    text = "flashes %s beeps %s" % (["%.3f" % t for t in flashes], ["%.3f" % t for t in beeps])
    return (statistics.median(found) if found else None), found, text


def measure(url, path, seconds, start=None, deadline=60, transport="tcp"):
    """(median offset or None, explanation) of a recording of url. A live
    stream may not be there yet: the recording is made again until it
    holds beeps and flashes or the deadline passes."""
    end = time.monotonic() + deadline
    while True:
        code, text = record(url, path, seconds, timeout=seconds + 60, transport=transport, start=start)
        found = (None, [], "no recording")
        if code == 0:
            try:
                found = offset(path)
            except (RuntimeError, OSError) as e:
                found = (None, [], str(e))
        if found[0] is not None or time.monotonic() > end:
            return found[0], "code %s, offsets %s, %s\n%s" % (
                code, ["%+.4f" % x for x in found[1]], found[2], text)
        time.sleep(0.5)


def side_by_side(jobs):
    """Runs the functions on threads of their own; their results in order."""
    results = [None] * len(jobs)

    def one(i, fn):
        results[i] = fn()

    threads = [threading.Thread(target=one, args=(i, fn)) for i, fn in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def start_sender(args, log_path, sample_rate=48000):
    """A real-time ffmpeg sending the flash and beep source with args (its
    codecs and outputs); its output goes to log_path."""
    with open(log_path, "wb") as out:
        return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *source(sample_rate), *args],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def publish_args(url, transport, sample_rate=48000, channels=2):
    """ffmpeg output options publishing H.264 + AAC with ANNOUNCE/RECORD."""
    return ["-map", "0:v", "-map", "1:a", *codecs(sample_rate, channels), "-f", "rtsp", "-rtsp_transport",
            transport, url]


def push_args(vport, aport, sample_rate=48000, channels=2):
    """ffmpeg output options pushing H.264 and AAC as RTP to two UDP ports."""
    c = codecs(sample_rate, channels)
    split = c.index("-c:a")
    return ["-map", "0:v", *c[:split], "-f", "rtp", "rtp://127.0.0.1:%d" % vport,
            "-map", "1:a", *c[split:], "-f", "rtp", "rtp://127.0.0.1:%d" % aport]


def pusher_xml(suffix, vport, aport, sample_rate=48000, channels=2):
    """A <pusher> of H.264 and AAC over UDP, for vrtest.minimal_config."""
    return ("<suffix>%s</suffix><video><codec>H264</codec></video><audio><codec>AAC</codec>"
            "<samplerate>%d</samplerate><channels>%d</channels></audio><transfer><mode>UDP</mode>"
            "<ip>127.0.0.1</ip><vport>%d</vport><aport>%d</aport></transfer>"
            % (suffix, sample_rate, channels, vport, aport))


def start_gst_pusher(path, vport, aport, log_path):
    """GStreamer sending the H.264 + AAC file at path in real time as RTP to
    two UDP ports, with sender reports on each port + 1 (its rtpbin
    relates both tracks to one clock)."""
    pipeline = ("rtpbin name=rb filesrc location=%s ! qtdemux name=d "
                "d.video_0 ! queue ! h264parse ! rtph264pay config-interval=1 pt=96 ! rb.send_rtp_sink_0 "
                "rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=%d "
                "rb.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=%d sync=false async=false "
                "d.audio_0 ! queue ! aacparse ! rtpmp4gpay pt=97 ! rb.send_rtp_sink_1 "
                "rb.send_rtp_src_1 ! udpsink host=127.0.0.1 port=%d "
                "rb.send_rtcp_src_1 ! udpsink host=127.0.0.1 port=%d sync=false async=false"
                % (path, vport, vport + 1, aport, aport + 1))
    with open(log_path, "wb") as out:
        return subprocess.Popen(["gst-launch-1.0", "-q", *pipeline.split()], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
