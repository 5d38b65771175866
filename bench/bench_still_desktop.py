#!/usr/bin/python3
"""Server CPU for one 1920x1080 H.264 stream at 25 fps to one ffmpeg viewer
(interleaved TCP), on a still desktop (nothing moves) and on a moving one
(ffplay's test picture), through the capture library; prints both and their
ratio (goal: a still screen costs at most a fifth of a moving one).
Run it with VR_DIST_DIR naming the program folder (best a Release build) and
optionally the measuring window in seconds as argument."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from bench_play_viewers import cpu_seconds, start_desktop_server  # noqa: E402


def measure(still, window):
    """Server CPU in percent of one core while one viewer plays, and the
    pictures the viewer got a second."""
    desktop, folder, port = start_desktop_server(still)
    viewer = None
    try:
        folder.wait_output("View the log file")
        url = "rtsp://127.0.0.1:%d/duzedirevo?fps=25&vb=4000" % port
        viewer = subprocess.Popen(["ffmpeg", "-v", "quiet", "-stats_period", "1", "-progress", "pipe:1",
                                   "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null", "-"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        os.set_blocking(viewer.stdout.fileno(), False)
        time.sleep(4)  # connect and settle
        progress = b""

        def frames():
            nonlocal progress
            try:
                chunk = viewer.stdout.read()
            except BlockingIOError:
                chunk = None
            if chunk:
                progress += chunk
            lines = [x for x in progress.split(b"\n") if x.startswith(b"frame=")]
            return int(lines[-1].split(b"=")[1]) if lines else 0

        f0 = frames()
        start = cpu_seconds(folder.proc.pid)
        time.sleep(window)
        used = cpu_seconds(folder.proc.pid) - start
        rate = (frames() - f0) / window
        return 100 * used / window, rate
    finally:
        if viewer is not None:
            viewer.terminate()
            viewer.wait()
        folder.stop()
        folder.cleanup()
        desktop.stop()


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    moving, moving_fps = measure(False, window)
    still, still_fps = measure(True, window)
    print("desktop  server-cpu-%%  pictures/s   (1920x1080 H.264, 25 fps, one viewer, %.0f s window)" % window)
    print("moving   %12.1f  %11.1f" % (moving, moving_fps))
    print("still    %12.1f  %11.1f" % (still, still_fps))
    print("still/moving CPU ratio: %.3f (goal <= 0.200)" % (still / moving if moving > 0 else float("nan")))


if __name__ == "__main__":
    main()
