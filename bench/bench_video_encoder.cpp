// Encoder throughput at 1920x1080 H.264, next to the ffmpeg command line
// encoding the same raw frames with the same settings.
//
//   bench_video_encoder [--frames=N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "media_codec.h"
#include "video_encoder.h"

namespace {

const int kWidth = 1920;
const int kHeight = 1080;
const double kFps = 25;
// Frames per run; --frames=N changes it.
int g_frames = 60;
std::string g_dir;
std::string g_yuv_path;
// Frames held in memory, so the encoder benchmarks read no file while timed.
std::vector<std::vector<uint8_t>> g_yuv;
std::vector<std::vector<uint8_t>> g_bgra;
// Results set by the benchmarks and printed by main; they stay 0 when a benchmark is skipped or
// filtered out.
double g_fps_encoder = 0;
double g_fps_encoder_bgra = 0;
double g_fps_cli = 0;
double g_sec_cli = 0;       // per run
double g_sec_cli_read = 0;  // per run, reading the frames without encoding

// The bit rate the encoder picks for this size and rate (automatic rate).
const int64_t kBitRate = 2262108;

// True only when the shell ran and the command exited with status 0; system gives -1 when no shell
// could start.
bool run(const std::string &cmd)
{
    int status = system(cmd.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads up to g_frames whole frames and stops at the first short read, dropping the partial frame,
// so the caller compares the count: a 1920x1080 yuv420p frame is 1920*1080*3/2 = 3110400 bytes.
std::vector<std::vector<uint8_t>> read_frames(const std::string &path, size_t frame_size)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < g_frames; i++) {
        std::vector<uint8_t> frame(frame_size);
        if (!f.read(reinterpret_cast<char *>(frame.data()), frame_size)) {
            break;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Makes both raw files with ffmpeg. The yuv file stays for the command-line benchmarks; the bgra
// file is removed once loaded, as only the encoder uses it (60 frames of 8294400 bytes each).
bool prepare()
{
    char templ[] = "/tmp/vr_bench_XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        return false;
    }
    g_dir = templ;
    g_yuv_path = g_dir + "/frames.yuv";
    std::string bgra_path = g_dir + "/frames.bgra";
    std::string src = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                      std::to_string(g_frames);
    if (!run(src + " -pix_fmt yuv420p -f rawvideo " + g_yuv_path) ||
        !run(src + " -pix_fmt bgra -f rawvideo " + bgra_path)) {
        return false;
    }
    g_yuv = read_frames(g_yuv_path, size_t(kWidth) * kHeight * 3 / 2);
    g_bgra = read_frames(bgra_path, size_t(kWidth) * kHeight * 4);
    std::remove(bgra_path.c_str());
    return int(g_yuv.size()) == g_frames && int(g_bgra.size()) == g_frames;
}

// Adds each encoded piece's length to the int64_t given as user.
void count_bytes(uint8_t *, int len, int, void *user)
{
    *static_cast<int64_t *>(user) += len;
}

// Every iteration builds a new encoder, so its init and final flush are timed with the frames;
// fps_out is all frames over the summed wall time.
void encode_all(benchmark::State &state, int pix_fmt, const std::vector<std::vector<uint8_t>> &frames,
                double *fps_out)
{
    int64_t bytes = 0;
    double seconds = 0;
    int64_t encoded = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            CVideoEncoder enc;
            // Fields not set stay zero; DstBitrate 0 lets the encoder pick its own rate, the one
            // kBitRate gives the command line.
            video_encoder_params p = {};
            p.SrcWidth = kWidth;
            p.SrcHeight = kHeight;
            p.SrcPixFmt = pix_fmt;
            p.DstCodec = VIDEO_CODEC_H264;
            p.DstWidth = kWidth;
            p.DstHeight = kHeight;
            p.DstFramerate = kFps;
            p.DstBitrate = 0;
            if (!enc.init(&p)) {
                // Leaves *fps_out unchanged, so 0 is printed.
                state.SkipWithError("encoder init failed");
                return;
            }
            enc.addCallback(count_bytes, &bytes);
            for (const auto &f : frames) {
                enc.encodeData(const_cast<uint8_t *>(f.data()));
            }
        }  // flushed here
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        encoded += int64_t(frames.size());
    }
    state.counters["fps"] = benchmark::Counter(double(encoded), benchmark::Counter::kIsRate);
    // Bytes add up over all iterations: three runs of 60 frames totalling 1695000 bytes give
    // 1695000*8/1000/180 = 75.3 kbit per frame.
    state.counters["kbit_per_frame"] = double(bytes) * 8 / 1000 / double(encoded);
    *fps_out = double(encoded) / seconds;
}

void BM_EncoderH264_1080p_yuv420p(benchmark::State &state)
{
    encode_all(state, AV_PIX_FMT_YUV420P, g_yuv, &g_fps_encoder);
}

// The capture path: BGRA pictures converted before encoding.
void BM_EncoderH264_1080p_bgra(benchmark::State &state)
{
    encode_all(state, AV_PIX_FMT_BGRA, g_bgra, &g_fps_encoder_bgra);
}

// Seconds per run of a command over all iterations; false when it failed.
bool time_command(benchmark::State &state, const std::string &cmd, double *seconds_per_run)
{
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!run(cmd)) {
            state.SkipWithError("ffmpeg failed");
            return false;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    *seconds_per_run = seconds / double(state.iterations());
    return true;
}

// The same frames and settings through the ffmpeg command line.
void BM_FfmpegCliH264_1080p_yuv420p(benchmark::State &state)
{
    // Matches the encoder's settings: a key frame every 25 frames, closed groups, a global header;
    // output goes to /dev/null so writing costs nothing.
    std::string cmd = "ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25 -i " +
                      g_yuv_path +
                      " -c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -g 25"
                      " -b:v " + std::to_string(kBitRate) +
                      " -qmin 3 -qmax 31 -qcomp 0.5 -flags +global_header"
                      " -force_key_frames 'expr:eq(mod(n,25),0)'"
                      " -x264-params log=-1:open-gop=0 -f h264 /dev/null";
    if (time_command(state, cmd, &g_sec_cli)) {
        state.counters["fps"] =
            benchmark::Counter(double(g_frames) * double(state.iterations()), benchmark::Counter::kIsRate);
        // This rate includes starting ffmpeg and reading the file; main takes out the read-only
        // run.
        g_fps_cli = g_frames / g_sec_cli;
    }
}

// What the command line spends starting and reading the raw frames, so that
// its encoding rate can be told apart.
void BM_FfmpegCliReadOnly_1080p_yuv420p(benchmark::State &state)
{
    // Same input with no encoder options, to the null muxer.
    std::string cmd = "ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25 -i " +
                      g_yuv_path + " -f null -";
    time_command(state, cmd, &g_sec_cli_read);
}

}  // namespace

// Three fixed iterations each, on wall time, since the command-line work runs in child processes.
BENCHMARK(BM_EncoderH264_1080p_yuv420p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncoderH264_1080p_bgra)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegCliH264_1080p_yuv420p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegCliReadOnly_1080p_yuv420p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv)
{
    // Read before prepare, which makes g_frames frames.
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--frames=", 9) == 0) {
            g_frames = atoi(argv[i] + 9);
        }
    }
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    if (!prepare()) {
        fprintf(stderr, "could not make the raw frames with ffmpeg\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The folder goes only after every benchmark, as the command-line ones read the yuv file.
    run("rm -rf '" + g_dir + "'");

    printf("\n1920x1080 H.264, %d frames, ultrafast/zerolatency, %lld bit/s\n", g_frames,
           static_cast<long long>(kBitRate));
    printf("  CVideoEncoder, yuv420p source : %7.1f frames/s\n", g_fps_encoder);
    printf("  CVideoEncoder, bgra source    : %7.1f frames/s\n", g_fps_encoder_bgra);
    printf("  ffmpeg command line           : %7.1f frames/s\n", g_fps_cli);
    if (g_fps_cli > 0) {
        printf("  ratio encoder / ffmpeg        : %7.2f (bgra: %.2f)\n", g_fps_encoder / g_fps_cli,
               g_fps_encoder_bgra / g_fps_cli);
    }
    // 2.4 s per encoding run less 0.4 s read-only leaves 2.0 s, so 60 frames give 30 frames/s;
    // nothing is printed when the difference is not positive.
    double net = g_sec_cli - g_sec_cli_read;
    if (net > 0) {
        double fps_net = g_frames / net;
        printf("  ffmpeg, net of start and read : %7.1f frames/s (start and read %.0f ms per run)\n", fps_net,
               g_sec_cli_read * 1000);
        printf("  ratio encoder / ffmpeg net    : %7.2f\n", g_fps_encoder / fps_net);
    }
    return 0;
}
