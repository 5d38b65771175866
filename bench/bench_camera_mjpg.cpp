// An MJPG camera at 1280x720 re-encoded to H.264 (ultrafast, zerolatency)
// through a camera instance and its coder entry (decoder, then encoder), fed
// as fast as it will take pictures by the scripted camera of the tests; next
// to ffmpeg doing the same work on the same pictures:
//   ffmpeg -f mjpeg -i frames.mjpeg -c:v libx264 -preset ultrafast
//          -tune zerolatency -f null -
// Prints pictures a second of each and their ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fake_v4l2.h"
#include "media_codec.h"
#include "video_capture.h"

namespace {

const int kFrames = 300;

std::atomic<int> g_units{0};

void count_cb(uint8_t *, int, int, void *)
{
    g_units++;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main()
{
    char dir[] = "/tmp/vr_bench_cam_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    std::string d = dir;
    std::string frames = d + "/frames.mjpeg";
    std::string make = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                       std::to_string(kFrames) + " -c:v mjpeg -q:v 4 -f mjpeg " + frames;
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "ffmpeg could not make the pictures\n");
        return 1;
    }
    std::string script = d + "/camera.txt";
    {
        std::ofstream s(script);
        s << "card Bench Camera\nfps 100000\nformat MJPG 1280 720 " << frames << "\n";
    }
    fake_v4l2_load(script);
    v4l2_set_ops(&fake_v4l2_ops);

    CVideoCapture *cam = CWVideoCapture::getInstance(0);
    // The camera runs at the rate asked for; the paced thread then barely sleeps.
    if (cam == nullptr || !cam->initCapture(VIDEO_CODEC_H264, 0, 0, 1000, 0)) {
        fprintf(stderr, "camera did not open\n");
        return 1;
    }
    cam->addCallback(VIDEO_CODEC_H264, 1280, 720, count_cb, nullptr);
    double t0 = now_s();
    cam->startCapture();
    while (g_units.load() < kFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double ours = now_s() - t0;
    int done = g_units.load();
    cam->delCallback(VIDEO_CODEC_H264, 1280, 720, count_cb, nullptr);
    cam->freeInstance(0);
    v4l2_set_ops(nullptr);

    std::string theirs_cmd = "ffmpeg -v error -nostdin -f mjpeg -i " + frames +
                             " -c:v libx264 -preset ultrafast -tune zerolatency -f null -";
    double t1 = now_s();
    int rc = system(theirs_cmd.c_str());
    double theirs = now_s() - t1;
    std::string rm = "rm -rf " + d;
    (void)system(rm.c_str());
    if (rc != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    double our_fps = done / ours;
    double their_fps = kFrames / theirs;
    printf("camera MJPG 1280x720 -> H.264 ultrafast/zerolatency: %.1f fps\n", our_fps);
    printf("ffmpeg  MJPG 1280x720 -> H.264 ultrafast/zerolatency: %.1f fps\n", their_fps);
    printf("ratio (camera / ffmpeg): %.2f\n", our_fps / their_fps);
    return 0;
}
