// Audio endpoint capture: CAudioCapture (the family's base: coder entries,
// one encoder per distinct output format, fed from one capture) and
// CWAudioCapture, which records one endpoint of the sound server. Endpoints
// are numbered across two lists: the capture endpoints (microphones, line
// inputs), then the render endpoints (speakers), recorded through their
// monitor, so that what the computer plays can be streamed too.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio_encoder.h"
#include "capture.h"
#include "sys_os.h"

struct pulse_record;

// One distinct (codec, sample rate, channels) output of an audio instance.
struct audio_coder_entry {
    int refs;
    int codec;       // AUDIO_CODEC_*
    int channels;
    int samplerate;  // Hz
    int bitrate;     // kbit/s as requested; 0 lets the encoder choose
    CAudioEncoder encoder;
};

class CAudioCapture {
public:
    CAudioCapture();
    virtual ~CAudioCapture();
    CAudioCapture(const CAudioCapture &) = delete;
    CAudioCapture &operator=(const CAudioCapture &) = delete;

    virtual int initCapture(int codec, int samplerate, int channels, int bitrate);
    virtual int startCapture();
    virtual void stopCapture();
    // Gives back a holder's count on the endpoint registry entry index; an
    // instance taken out of the registry (its sound server connection
    // failed) counts down on itself and goes with its last holder.
    void freeInstance(int index);
    // 1 once the capture has stopped for good (the sound server connection
    // failed): holders end their use, and the next getInstance makes a
    // fresh instance.
    virtual int hasFailed() { return 0; }
    void getAuxSDPLine(int codec, int samplerate, int channels, char *buf, int size, int pt);
    void addCallback(int codec, int samplerate, int channels, encoded_audio_cb fn, void *user);
    void delCallback(int codec, int samplerate, int channels, encoded_audio_cb fn, void *user);
    int isCapturing() const { return m_bCapturing.load(); }

    // Every entry in list order encodes the captured bytes.
    void encodeData(uint8_t *data, int len);

    bool valid() const { return m_pCoderMutex != nullptr && m_pStateMutex != nullptr; }
    int getCoderCount();
    int getSampleRate() const { return m_nSampleRate; }
    int getChannels() const { return m_nChannels; }
    int getSampleFmt() const { return m_nSampleFmt; }

    int m_nDevIndex = 0;
    int m_nRefCnt = 0;

protected:
    int initCoder(int codec, int samplerate, int channels, int bitrate);
    void freeCoders();

    int m_nChannels = 2;
    int m_nSampleRate = 8000;
    int m_nSampleFmt = 1;   // FFmpeg sample format of the captured bytes
    int m_nFrameBytes = 0;  // bytes of one sample of every channel
    std::vector<audio_coder_entry *> m_coders;
    SYS_MUTEX m_pCoderMutex = nullptr;
    SYS_MUTEX m_pStateMutex = nullptr;
    int m_bInited = 0;
    std::atomic<int> m_bCapturing{0};
};

class CWAudioCapture : public CAudioCapture {
public:
    // Usable endpoints of both lists, at most MAX_CAPTURE_DEVICES; 0 when the
    // sound server cannot be asked.
    static int getDeviceNums();
    // Index of the endpoint whose name equals name without regard to case,
    // capture list first; 0 when nothing matches.
    static int getDeviceIndex(const char *name);
    static int getDeviceName(int index, char *name, int size);
    // Prints both lists to standard output.
    static void listDevice();
    // The shared instance of endpoint index (0-7); null for any other index.
    static CWAudioCapture *getInstance(int index);

    CWAudioCapture() = default;
    ~CWAudioCapture() override;

    int initCapture(int codec, int samplerate, int channels, int bitrate) override;
    int startCapture() override;
    void stopCapture() override;
    // Closes a failed record stream on the first call that sees it.
    int hasFailed() override;

    static CWAudioCapture *m_pInstance[MAX_CAPTURE_DEVICES];
    static SYS_MUTEX m_pInstMutex;

private:
    void release();

    pulse_record *m_pRecord = nullptr;
    std::atomic<int> m_bFailed{0};
};

// Record fragment asked of the sound server, in milliseconds.
constexpr int AUDIO_CAPTURE_FRAGMENT_MS = 10;
