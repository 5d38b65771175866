// FLV tag bodies as an RTMP server sends them, through the RTMP client's
// video (AVC/HEVC records and NAL units), audio and metadata handlers.
#include <cstdint>
#include <vector>

#include "rtmp_client.h"
#include "sys_log.h"

namespace {

void on_frame(uint8_t *data, int len, uint32_t, void *)
{
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    log_set_level(VLOG_FATAL);
    CRtmpClient client;
    client.set_video_cb(on_frame);
    client.set_audio_cb(on_frame);
    // The first byte picks the handler; the rest is the message body, in an
    // allocation of its own so that reads past it are caught.
    std::vector<uint8_t> body(data + 1, data + size);
    int len = static_cast<int>(body.size());
    switch (data[0] % 3) {
    case 0:
        client.rtmp_video_rx(body.data(), len, 0);
        break;
    case 1:
        client.rtmp_audio_rx(body.data(), len, 0);
        break;
    default:
        client.rtmp_metadata_rx(body.data(), len);
        break;
    }
    uint8_t a[256], b[256], c[256];
    int al = 0, bl = 0, cl = 0;
    client.get_h265_params(a, &al, b, &bl, c, &cl);
    client.send_h265_params();
    return 0;
}
