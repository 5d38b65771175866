// Audio playback: CAudioPlay (the playback interface) and CWAudioPlay, which
// plays signed 16-bit PCM on the sound server's default output. Pieces of
// any length are collected into whole segments of 1024 samples; each segment
// is queued a short way ahead of the sound card, and the caller waits until
// there is room for it, so it is held to the real-time pace of the audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct pulse_play;

class CAudioPlay {
public:
    CAudioPlay() = default;
    virtual ~CAudioPlay() = default;
    CAudioPlay(const CAudioPlay &) = delete;
    CAudioPlay &operator=(const CAudioPlay &) = delete;

    // 1 when ready to play; the interface itself plays nothing.
    virtual int startPlay(int samplerate, int channels)
    {
        m_nSamplerate = samplerate;
        m_nChannels = channels;
        return 0;
    }
    virtual void stopPlay() { m_bPlaying = 0; }
    // Volume 0 (silent) to 255 (no attenuation); 1 when applied.
    virtual int setVolume(int volume)
    {
        (void)volume;
        return 0;
    }
    virtual int getVolume() { return 0; }
    // 1 once the output has gone for good (the sound server connection
    // failed): nothing plays until startPlay opens a new one.
    virtual int hasFailed() { return 0; }
    // Interleaved signed 16-bit little-endian samples of the channel count
    // given to startPlay.
    virtual void playAudio(const uint8_t *data, int len)
    {
        (void)data;
        (void)len;
    }

    int isPlaying() const { return m_bPlaying.load(); }
    int getSampleRate() const { return m_nSamplerate; }
    int getChannels() const { return m_nChannels; }

protected:
    std::atomic<int> m_bPlaying{0};
    int m_nSamplerate = 8000;
    int m_nChannels = 1;
};

class CWAudioPlay : public CAudioPlay {
public:
    CWAudioPlay() = default;
    ~CWAudioPlay() override;

    int startPlay(int samplerate, int channels) override;
    // Ends a playAudio that waits for room at once; bytes not yet queued are
    // dropped.
    void stopPlay() override;
    int setVolume(int volume) override;
    int getVolume() override;
    int hasFailed() override;
    void playAudio(const uint8_t *data, int len) override;

    static constexpr int SEGMENT_COUNT = 8;
    static constexpr int SEGMENT_SAMPLES = 1024;
    uint32_t getSegmentBytes() const { return m_nSegmentBytes; }
    // Bytes waiting in the staging block for a whole segment.
    uint32_t getStaged() const { return m_nStaged; }

private:
    void writeSegment();
    void closeStream();

    std::mutex m_lock;        // playAudio, stopPlay and the destructor
    std::mutex m_streamLock;  // the stream pointer for stopPlay's interrupt and the volume calls
    pulse_play *m_pStream = nullptr;
    std::vector<uint8_t> m_staging;
    uint32_t m_nStaged = 0;
    uint32_t m_nSegmentBytes = 0;
    int m_nWaitMs = 0;  // longest wait for room for one segment
    std::atomic<int> m_bStopping{0};
};
