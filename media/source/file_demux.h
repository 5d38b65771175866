// A media file played for one session: video leaves as whole access units
// (Annex-B with 4-byte start codes for H.264 and H.265, parameter sets in
// front of key frames), audio as coded frames re-encoded to the session's
// format; the file starts over at its end as many times as the loop count
// allows.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "media_time.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;
class CAudioDecoder;
class CAudioEncoder;
class CVideoDecoder;
class CVideoEncoder;

// One frame for the session: type 0 one video access unit, 1 one audio
// frame; samples per channel of an audio frame; pace is always 1 (the
// consumer paces file playback by the frame's time). time is the frame's
// position in the file (passes after the first continue where the one
// before ended), null when the file gives none. Valid only during the call.
typedef void (*file_frame_cb)(uint8_t *data, int len, int type, int nbSamples, int pace, const MEDIA_TIME *time,
                              void *user);

class CFileDemux {
public:
    CFileDemux(const char *path, int loops);
    ~CFileDemux();
    CFileDemux(const CFileDemux &) = delete;
    CFileDemux &operator=(const CFileDemux &) = delete;

    int init(const char *path);
    int getVideoCodec();  // AVCodecID, 0 without video
    int getAudioCodec();  // AVCodecID, 0 without audio
    int getWidth();
    int getHeight();
    double getFrameRate();
    int getSampleRate();
    int getChannels();
    int setVideoFormat(int codec, int width, int height, double fps, int bitrate);
    int setAudioFormat(int codec, int samplerate, int channels, int bitrate);
    void setCallback(file_frame_cb fn, void *user);
    int readFrame();
    // Moves to the key frame at or before seconds (the first packet of the
    // file's audio when it has no video); m_nCurPos becomes that frame's
    // presentation time. 0 when seconds lies outside the file.
    int seekStream(double seconds);
    // The container's start time in microseconds, which frame times count
    // from (0 when the file gives none): a frame's place in the file is its
    // time less this.
    int64_t startTimeUs() const;
    void getVideoAuxSDPLine(char *buf, int size, int payload_type);
    void getAudioAuxSDPLine(char *buf, int size, int payload_type);

    char m_szPath[1024];
    int m_nAudioIndex = -1;
    int m_nVideoIndex = -1;
    int64_t m_nDuration = 0;  // ms
    int64_t m_nCurPos = 0;    // ms
    int m_nNalLength = 0;     // bytes of a length prefix; 0: samples carry start codes

private:
    friend void file_audio_decoded(AVFrame *frame, void *user);
    friend void file_audio_encoded(uint8_t *data, int len, int samples, void *user);
    friend void file_video_decoded(AVFrame *frame, void *user);
    friend void file_video_encoded(uint8_t *data, int len, int kind, void *user);
    void close();
    void takeTime(const AVPacket *pkt);
    void continueTimes();
    const MEDIA_TIME *frameTime() const;
    const MEDIA_TIME *encodedAudioTime(int samples);
    void takeDecodedAudio(int samples);
    void handleVideo(AVPacket *pkt, int64_t pts);
    void handleAudio(AVPacket *pkt);
    void deliverVideo(uint8_t *data, int len, int64_t pts);
    bool isKeyUnit(const uint8_t *data, int len);
    // Packets read ahead by a seek come first; then the file's.
    int nextPacket(AVPacket *pkt);
    void dropPending();
    // After a seek: reads ahead to the first packet of stream ref, keeping
    // what it reads; that packet's time (us, from the file start), or
    // AV_NOPTS_VALUE at the end of the file.
    int64_t peekFirst(int ref, int64_t *dts);

    AVFormatContext *m_pFormatContext = nullptr;
    // Set only when the session asked for another video codec or size.
    CVideoDecoder *m_pVideoDecoder = nullptr;
    CVideoEncoder *m_pVideoEncoder = nullptr;
    CAudioDecoder *m_pAudioDecoder = nullptr;
    CAudioEncoder *m_pAudioEncoder = nullptr;
    file_frame_cb m_pCallback = nullptr;
    void *m_pUserdata = nullptr;
    uint32_t m_nLoops = 0;      // ends of the file reached
    uint32_t m_nLoopCount = 0;  // configured
    int64_t m_nPassFrames = 0;  // frames delivered since the file was (re)opened
    std::vector<uint8_t> m_unit;  // an access unit rebuilt with start codes

    // Time of the packet being handed on; den 0 when it has none.
    MEDIA_TIME m_time{0, 0, 0, 0};
    // Where a pass ends (latest packet end, microseconds of the container
    // clock) and how far each stream's times are moved for the pass being
    // read (per stream, in its own time base).
    int64_t m_nPassEndUs = 0;
    int64_t m_nPassStartUs = 0;
    std::vector<int64_t> m_loopShift;
    // Re-encoded audio, at the output rate: the time of the first sound
    // decoded since the start or a seek (den 0 until then) and the samples
    // handed to the encoder before it; the samples decoded and put out by
    // the encoder since it was made; the decoded length of the packet
    // being decoded, at its own rate.
    MEDIA_TIME m_audioBase{0, 0, 0, 0};
    int64_t m_nAudioBaseIn = 0;
    int64_t m_nAudioInSamples = 0;
    int64_t m_nAudioOutSamples = 0;
    int64_t m_nAudioPacketSamples = 0;
    int m_nAudioOutRate = 0;
    MEDIA_TIME m_audioTime{0, 0, 0, 0};
    std::deque<AVPacket *> m_pending;
};
