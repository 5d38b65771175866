"""ffmpeg's -c copy recordings of RTSP streams and what ffprobe finds in
them: where each stream ends, and audio time stamps that repeat or go back.
Shared by the timing tests and the timing benchmark."""
import subprocess

# ffmpeg sources of a 320x240 25 fps picture and a 48 kHz tone, and the
# H.264 + AAC they are encoded to; 1024 samples at 48 kHz last 21.333 ms,
# which whole milliseconds or microseconds per sample cannot pace.
SOURCE = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000"]
CODECS = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar",
          "48000", "-ac", "2", "-b:a", "96k"]


def packets(path):
    """(codec type, pts seconds, duration seconds) of every packet of a file."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,duration_time",
                        "-of", "csv=p=0", path], stdout=subprocess.PIPE, timeout=120, check=True)
    out = []
    for line in r.stdout.decode().split():
        kind, pts, dur = (line.split(",") + ["", ""])[:3]
        if pts not in ("", "N/A"):
            out.append((kind, float(pts), float(dur) if dur not in ("", "N/A") else 0.0))
    return out


def start_recording(url, path, seconds):
    """ffmpeg's -c copy recording of url over TCP, running."""
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-c", "copy",
                             "-t", str(seconds), "-y", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def finish_recording(proc, timeout):
    """(return code, the end of its output) of a recording."""
    try:
        out = proc.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        out = proc.communicate()[0]
    return proc.returncode, out.decode("utf-8", "replace")[-2000:]


def record(url, path, seconds, timeout):
    """ffmpeg's -c copy recording of url over TCP; (return code, the end of
    its output)."""
    return finish_recording(start_recording(url, path, seconds), timeout)


def summary(path):
    """{"video": end, "audio": end (None when the stream is missing),
    "audio_packets": n, "repeats": audio time stamps seen before,
    "back": audio time stamps below the one before}."""
    pkts = packets(path)
    out = {}
    for kind in ("video", "audio"):
        out[kind] = max((p + d for k, p, d in pkts if k == kind), default=None)
    audio = [p for k, p, _ in pkts if k == "audio"]
    out["audio_packets"] = len(audio)
    out["repeats"] = len(audio) - len(set(audio))
    out["back"] = sum(1 for a, b in zip(audio, audio[1:]) if b < a)
    return out
