// A session's video starts where a decoder can start: when it begins to play,
// after a pause and after a seek, units that refer to pictures the player
// never got are held back until the next key frame, and an encoder of ours
// is asked for one, which it grants at once unless it granted one less than a
// second ago (then the video waits for the next grant).
#pragma once

#include <cstdint>

struct RUA;

// A source without a key frame in this many units is let through anyway: a
// stream that never has one (intra refresh) still plays as it did.
constexpr uint32_t RTSP_GATE_MAX_HELD = 300;

// From now on the session's video waits for the next unit a decoder can
// start with.
void rtsp_media_gate_arm(RUA *rua);
// 1 when this video unit goes to the session, 0 when it is held back; on
// the thread that delivers the source's video.
int rtsp_media_gate_pass(RUA *rua, const uint8_t *data, int len);
// Arms the gate and asks the session's source for a key frame where the
// encoder is ours (desktop, window, camera, re-encoding proxy or pusher);
// a source that passes its stream through keeps its own key frames.
void rtsp_media_key_frame(RUA *rua);
