// Raw pictures in, one encoded access unit at a time out to every registered
// consumer: H.264 (libx264), H.265 (libx265), MPEG-4 part 2 or Motion JPEG.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "sys_os.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

// One encoded unit (Annex-B access unit with parameter sets in front of key
// frames, MPEG-4 picture or JPEG picture), valid only during the call. kind
// is always 1.
typedef void (*encoded_video_cb)(uint8_t *data, int len, int kind, void *user);

struct video_encoder_params {
    int SrcWidth;
    int SrcHeight;
    int SrcPixFmt;   // FFmpeg pixel format
    int Flip;        // non-zero: mirror top to bottom
    int DstCodec;    // VIDEO_CODEC_*
    int DstWidth;
    int DstHeight;
    int Reserved1;
    double DstFramerate;
    int DstBitrate;  // kbit/s; 0 or less: automatic
    int Reserved2;
};

// Shortest time between two key frames made on request: however fast
// sessions join or resume, an encoder shared by many viewers adds at most one
// key frame a second to their bit rate.
constexpr int64_t VIDEO_KEY_GRANT_MS = 1000;

// Key frames on request, at most one grant per VIDEO_KEY_GRANT_MS. A request
// made inside that time waits for the next grant: the first picture once the
// time is over, or a key frame the interval makes earlier. Requests may come
// from any thread; keyFrame is asked by the encoding thread only.
class CKeyFrameGrant {
public:
    void request() { m_wanted.store(1); }
    // Whether the picture encoded at now_ms (a monotonic clock) is a key
    // frame; due: the key-frame interval makes it one anyway. A key frame
    // that serves requests counts as their grant.
    bool keyFrame(bool due, int64_t now_ms)
    {
        bool open = !m_granted || now_ms - m_last >= VIDEO_KEY_GRANT_MS;
        if (!due && !open) {
            return false;
        }
        // Taken before the picture is encoded: a request that comes later
        // waits for a later key frame.
        if (m_wanted.exchange(0) == 0) {
            return due;
        }
        m_granted = true;
        m_last = now_ms;
        return true;
    }

private:
    std::atomic<int> m_wanted{0};
    bool m_granted = false;
    int64_t m_last = 0;
};

class CVideoEncoder {
public:
    CVideoEncoder();
    ~CVideoEncoder();
    CVideoEncoder(const CVideoEncoder &) = delete;
    CVideoEncoder &operator=(const CVideoEncoder &) = delete;

    int init(const video_encoder_params *params);
    void addCallback(encoded_video_cb func, void *user);
    void delCallback(encoded_video_cb func, void *user);
    int encode(AVFrame *frame);
    // The same picture as the one given last, at the same place: encodes
    // its kept conversion once more instead of converting again. A picture
    // this encoder did not convert last is encoded as by encode.
    int encodeAgain(AVFrame *frame);
    int encodeData(uint8_t *data);
    void getAuxSDPLine(char *buf, int size, int payload_type);
    // A key frame soon, granted as CKeyFrameGrant says: the next picture,
    // unless a grant was made less than VIDEO_KEY_GRANT_MS ago. The
    // key-frame interval counts from it. Any thread; requests made before
    // that picture share it.
    void requestKeyFrame();
    // The monotonic millisecond clock the grants go by; for tests.
    void setClock(int64_t (*now_ms)()) { m_nowMs = now_ms; }

    // What init settled on, for tests and callers that size their streams.
    int codecId() const { return m_nCodecId; }
    int pixFmt() const { return m_nPixFmt; }
    const video_encoder_params &params() const { return m_params; }
    const AVCodecContext *context() const { return m_pCodecCtx; }

private:
    void deliverPacket(uint8_t *data, int len);
    AVFrame *convert(AVFrame *frame);
    // Key-frame rule, flip and the codec round for a picture ready to encode
    // (null flushes).
    int send(AVFrame *pic);

    int m_nCodecId = 0;
    int m_nPixFmt = -1;
    video_encoder_params m_params = {};
    AVCodecContext *m_pCodecCtx = nullptr;
    AVFrame *m_pFrame = nullptr;     // wraps the caller's buffer in encodeData
    AVFrame *m_pYuvFrame = nullptr;  // conversion target, reused
    SwsContext *m_pSws = nullptr;    // kept while format and size stay the same
    // Where the picture converted into m_pYuvFrame came from; no data: the
    // conversion frame holds nothing that may be encoded again.
    struct {
        const uint8_t *data;
        int linesize;
        int width;
        int height;
        int format;
    } m_kept = {};
    int64_t m_nPts = 0;
    int m_nFrames = 0;
    int m_nGopFrame = 0;  // pictures since the last key frame
    int m_nGop = 0;
    CKeyFrameGrant m_keyGrant;
    int64_t (*m_nowMs)();
    int m_bInited = 0;
    SYS_MUTEX m_pMutex = nullptr;
    std::vector<std::pair<encoded_video_cb, void *>> m_callbacks;
};
