// Packetizer throughput: an H.264 access unit cut into interleaved RTP
// packets (headers written in place, sent into a socket pair that a reader
// thread drains), against memcpy of the same bytes into a buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rtsp_rsua.h"
#include "rtsp_rtp.h"

namespace {

std::vector<uint8_t> make_frame(int size)
{
    std::vector<uint8_t> v(RTP_FRAME_HEADROOM + (size_t)size);
    uint8_t *f = v.data() + RTP_FRAME_HEADROOM;
    f[0] = 0;
    f[1] = 0;
    f[2] = 0;
    f[3] = 1;
    f[4] = 0x65;
    for (int i = 5; i < size; i++) {
        f[i] = (uint8_t)(i | 1);
    }
    return v;
}

void BM_H264Packetizer(benchmark::State &state)
{
    int size = (int)state.range(0);
    auto *rua = static_cast<RUA *>(calloc(1, sizeof(RUA)));
    rua->ssl_mutex = sys_os_create_mutex();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    rua->fd = rua->sock = sv[0];
    rua->flags = RUA_F_USED | RUA_F_TCP | RUA_F_SENDING;
    rua->track[0].pt = 96;
    rua->track[0].sr_sent = 1;  // reports out of the picture
    rua->track[0].sr_time = ~0ull;
    std::atomic<bool> run{true};
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 20);
        while (run.load() && read(sv[1], buf.data(), buf.size()) > 0) {
        }
    });
    auto frame = make_frame(size);
    for (auto _ : state) {
        // The packetizer writes over the frame; a fresh copy per round keeps
        // the input the same, and is counted in the memcpy figure below.
        std::vector<uint8_t> work = frame;
        benchmark::DoNotOptimize(rtp_h264_video_tx(rua, work.data() + RTP_FRAME_HEADROOM, size, 0));
    }
    state.SetBytesProcessed(state.iterations() * size);
    run = false;
    shutdown(sv[0], SHUT_RDWR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    sys_os_destroy_mutex(rua->ssl_mutex);
    free(rua);
}

void BM_Memcpy(benchmark::State &state)
{
    int size = (int)state.range(0);
    auto frame = make_frame(size);
    for (auto _ : state) {
        std::vector<uint8_t> work = frame;
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_H264Packetizer)->Arg(20000)->Arg(200000);
BENCHMARK(BM_Memcpy)->Arg(20000)->Arg(200000);

}  // namespace

BENCHMARK_MAIN();
