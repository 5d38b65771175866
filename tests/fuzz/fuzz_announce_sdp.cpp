// Feeds a publisher's ANNOUNCE through the readers of its session
// description: the media lines into the tracks, the video and audio codecs,
// the crypto keys, the AAC and MPEG-4 parameters, and the parameter sets a
// pusher takes from the fmtp lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media_pusher.h"
#include "rtsp_cfg.h"
#include "rtsp_msg.h"
#include "rtsp_publish.h"
#include "rtsp_rsua.h"
#include "sys_buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = sys_buf_init(8) && rtsp_msg_buf_init(8);
    static const char head[] = "ANNOUNCE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n";
    if (!ready || size + sizeof(head) + 16 >= NET_BUF_SIZE) {
        return 0;
    }
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        return 0;
    }
    int h = snprintf(msg->msg_buf, NET_BUF_SIZE, head, (int)size);
    memcpy(msg->msg_buf + h, data, size);
    msg->msg_buf[h + size] = '\0';
    int total = h + (int)size;
    if (rtsp_msg_parse(msg->msg_buf, total, msg) > 0) {
        static RUA *rua = static_cast<RUA *>(malloc(sizeof(RUA)));
        memset(rua, 0, sizeof(RUA));
        rtsp_get_announce_media(rua, msg);
        VIDEO_CFG v{};
        AUDIO_CFG a{};
        rtsp_get_announce_video(rua, &v);
        rtsp_get_announce_audio(rua, RUA_TRACK_AUDIO, &a);
        for (int i = 0; i < RUA_TRACKS; i++) {
            rtsp_get_announce_crypto(rua, i);
        }
        int pt = 0, sl = 0, il = 0, idl = 0;
        char text[1024];
        rsua_get_aac_params(rua, &pt, &sl, &il, &idl, text, sizeof(text));
        rsua_get_mp4v_config(rua, &pt, text, sizeof(text));
        pusher_cfg cfg{};
        cfg.mode = PUSHER_MODE_RTSP;
        cfg.video.codec = v.codec;
        CMediaPusher pusher(&cfg);
        if (rsua_get_h264_fmtp(rua, text, sizeof(text))) {
            pusher.setH264Sprop(text);
        }
        if (rsua_get_h265_fmtp(rua, text, sizeof(text))) {
            pusher.setH265Sprop(text);
        }
        char line[2048] = "";
        pusher.getVideoAuxSDPLine(line, sizeof(line), 96);
        pusher.getAudioAuxSDPLine(line, sizeof(line), 97);
    }
    rtsp_free_msg(msg);
    return 0;
}
