/*
 * Runs each session's video gate as a three-state atomic: arming sets it to wait, and each unit on
 * the delivering thread is classified by codec to move it on. A start unit moves wait to leading,
 * and the first dependent unit after that opens the gate; while open, units pass unparsed until
 * the next arm. rtsp_media_key_frame arms the gate and asks the session's encoder for a key frame.
 */
#include "rtsp_media_gate.h"

#include "media_codec.h"
#include "media_proxy.h"
#include "media_pusher.h"
#include "media_util.h"
#include "rtsp_rsua.h"
#include "screen_capture.h"
#include "video_capture.h"
#include "window_capture.h"

namespace {

enum : uint32_t {
    GATE_WAIT = 0,  // a fresh session is zeroed: it waits
    GATE_LEADING,   // started; H.265 leading pictures that refer past the start are dropped
    GATE_OPEN,
};

int unit_access(int codec, const uint8_t *data, int len)
{
    switch (codec) {
    case VIDEO_CODEC_H264:
        return h264_unit_access(data, len);
    case VIDEO_CODEC_H265:
        return h265_unit_access(data, len);
    case VIDEO_CODEC_MP4:
        return mpeg4_unit_access(data, len);
    default:
        return VIDEO_UNIT_START;  // every JPEG picture stands alone
    }
}

}  // namespace

void rtsp_media_gate_arm(RUA *rua)
{
    __atomic_store_n(&rua->video_gate, GATE_WAIT, __ATOMIC_SEQ_CST);
}

// Trace after an arm: a dependent unit is dropped and counted, a start unit passes and moves to
// leading, a leading picture is dropped, and the next dependent unit opens the gate.
int rtsp_media_gate_pass(RUA *rua, const uint8_t *data, int len)
{
    uint32_t state = __atomic_load_n(&rua->video_gate, __ATOMIC_SEQ_CST);
    if (state == GATE_OPEN) {
        return 1;
    }
    int access = unit_access(rua->video.codec, data, len);
    uint32_t next = state;
    int pass = 1;
    switch (access) {
    case VIDEO_UNIT_START:
        next = GATE_LEADING;
        break;
    case VIDEO_UNIT_LEADING:
        pass = 0;
        break;
    case VIDEO_UNIT_DEPENDENT:
        if (state == GATE_LEADING) {
            next = GATE_OPEN;
        } else {
            pass = 0;
        }
        break;
    default:
        break;  // parameter sets and the like always go
    }
    // Only drops while waiting are counted; the 300th opens the gate and passes.
    if (!pass && state == GATE_WAIT && ++rua->video_gate_held >= RTSP_GATE_MAX_HELD) {
        next = GATE_OPEN;
        pass = 1;
    }
    if (next != state) {
        // Any change of state restarts the held count.
        rua->video_gate_held = 0;
        // An arm that came meanwhile wins: the unit after it decides again.
        __atomic_compare_exchange_n(&rua->video_gate, &state, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    return pass;
}

void rtsp_media_key_frame(RUA *rua)
{
    // Arming comes first, so the key frame the request brings is the one that opens the gate; only
    // the first source found is asked.
    rtsp_media_gate_arm(rua);
    const VIDEO_CFG &v = rua->video;
    if (rua->screen_capture != nullptr) {
        rua->screen_capture->requestKeyFrame(v.codec, v.width, v.height);
    } else if (rua->window_capture != nullptr) {
        rua->window_capture->requestKeyFrame(v.codec, v.width, v.height);
    } else if (rua->video_capture != nullptr) {
        rua->video_capture->requestKeyFrame(v.codec, v.width, v.height);
    } else if (rua->proxy != nullptr) {
        rua->proxy->requestKeyFrame();
    } else if (rua->pusher != nullptr) {
        rua->pusher->requestKeyFrame();
    }
}
