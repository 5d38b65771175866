// CPU cost of capturing and H.264-encoding a 1920x1080 monitor at 25 fps on a
// private Xvfb, through the plain grab and through the capture library, next
// to ffmpeg's x11grab with libx264 at the same preset, size and rate on the
// same display; and the library's cost on a screen where nothing changes.
// Prints one line per case: CPU seconds of this process (or of ffmpeg) per
// encoded frame.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture_lib.h"
#include "media_codec.h"
#include "screen_capture.h"
#include "xvfb_fixture.h"

namespace {

const int kW = 1920;
const int kH = 1080;
const double kFps = 25.0;
const int kSeconds = 10;

double cpu_seconds(int who)
{
    rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::atomic<int> g_units{0};

void count_cb(uint8_t *, int, int, void *)
{
    g_units++;
}

// A child process keeps drawing moving bars so every picture differs; its
// CPU is not counted for either side.
pid_t start_painter(const std::string &display)
{
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    Display *d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        _exit(1);
    }
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    for (unsigned k = 0;; k++) {
        XSetForeground(d, gc, (k * 2654435761u) & 0xffffff);
        XFillRectangle(d, DefaultRootWindow(d), gc, int(k * 37 % kW), 0, 64, kH);
        XSync(d, 0);
        usleep(20000);
    }
}

void stop_child(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
    }
}

void run_ours(const char *name, const char *folder, bool moving, const std::string &display)
{
    capture_lib_set_folder(folder);
    pid_t painter = moving ? start_painter(display) : -1;
    CScreenCapture *cap = CWScreenCapture::getInstance(0);
    if (cap == nullptr || !cap->initCapture(VIDEO_CODEC_H264, kW, kH, kFps, 0)) {
        printf("%s: could not open the capture\n", name);
        stop_child(painter);
        return;
    }
    bool lib = static_cast<CWScreenCapture *>(cap)->usesLibrary();
    g_units = 0;
    cap->addCallback(VIDEO_CODEC_H264, kW, kH, count_cb, nullptr);
    double c0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    cap->startCapture();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    cap->delCallback(VIDEO_CODEC_H264, kW, kH, count_cb, nullptr);
    cap->freeInstance(0);
    double cpu = cpu_seconds(RUSAGE_SELF) - c0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop_child(painter);
    int frames = g_units.load();
    printf("%-34s path=%-7s frames=%4d cpu=%6.2fs  cpu/frame=%.4fs  cpu/s=%.3f\n", name, lib ? "library" : "plain",
           frames, cpu, frames > 0 ? cpu / frames : 0.0, cpu / wall);
    fflush(stdout);
}

double run_ffmpeg(const std::string &display)
{
    pid_t painter = start_painter(display);
    std::string frames_s = std::to_string(int(kFps) * kSeconds);
    std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stderr);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "25",
               "-video_size", size.c_str(), "-i", display.c_str(), "-frames:v", frames_s.c_str(), "-c:v", "libx264",
               "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "2260k", "-f", "null", "-", (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    rusage ru;
    wait4(pid, &st, 0, &ru);
    stop_child(painter);
    double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    int frames = int(kFps) * kSeconds;
    printf("%-34s path=x11grab frames=%4d cpu=%6.2fs  cpu/frame=%.4fs  exit=%d\n", "ffmpeg x11grab libx264", frames,
           cpu, cpu / frames, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    fflush(stdout);
    return cpu / frames;
}

}  // namespace

int main(int argc, char **argv)
{
    // Folder of libframewick.so in the build tree; an empty folder forces
    // the plain grab.
    std::string lib_dir = argc > 1 ? argv[1] : std::string(VR_BINARY_DIR) + "/framewick";
    XvfbFixture x;
    if (!x.start(kW, kH)) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    x.paint_quarters(kW, kH);
    run_ours("plain grab, moving screen", "/nonexistent-folder", true, x.display());
    run_ours("library, moving screen", lib_dir.c_str(), true, x.display());
    run_ours("library, static screen", lib_dir.c_str(), false, x.display());
    run_ours("plain grab, static screen", "/nonexistent-folder", false, x.display());
    run_ffmpeg(x.display());
    return 0;
}
