#include "audio_play.h"

#include <cstring>

#include "pulse_audio.h"
#include "sys_log.h"

CWAudioPlay::~CWAudioPlay()
{
    stopPlay();
}

int CWAudioPlay::startPlay(int samplerate, int channels)
{
    const char *fn = "CWAudioPlay::startPlay";
    if (samplerate <= 0 || channels <= 0) {
        log_print(VLOG_ERROR, "%s, bad format %d Hz, %d channels\r\n", fn, samplerate, channels);
        return 0;
    }
    stopPlay();
    std::lock_guard<std::mutex> g(m_lock);
    m_bStopping = 0;
    uint32_t segment = (uint32_t)channels * SEGMENT_SAMPLES * 2;
    uint32_t second = (uint32_t)channels * (uint32_t)samplerate * 2;
    // About half a second (at least four segments) ahead of the sound card,
    // and playback starts with half of it, so that a sender's jitter on a
    // busy network does not empty the stream.
    uint32_t buffer = segment * 4;
    if (buffer < second / 2) {
        buffer = (second / 2 + segment - 1) / segment * segment;
    }
    pulse_play *stream = pulse_play_open(samplerate, channels, buffer, buffer / 2);
    if (stream == nullptr) {
        log_print(VLOG_ERROR, "%s, open playback stream failed\r\n", fn);
        return 0;
    }
    m_staging.assign(segment, 0);
    m_nStaged = 0;
    m_nSegmentBytes = segment;
    // A segment finds room within about the buffer's play time; twice that
    // and a margin bound the wait when the server stalls.
    m_nWaitMs = (int)((uint64_t)buffer * 2000 / second) + 500;
    m_nSamplerate = samplerate;
    m_nChannels = channels;
    {
        std::lock_guard<std::mutex> s(m_streamLock);
        m_pStream = stream;
    }
    m_bPlaying = 1;
    return 1;
}

void CWAudioPlay::closeStream()
{
    pulse_play *stream;
    {
        std::lock_guard<std::mutex> s(m_streamLock);
        stream = m_pStream;
        m_pStream = nullptr;
    }
    pulse_play_close(stream);
}

void CWAudioPlay::stopPlay()
{
    m_bStopping = 1;
    {
        std::lock_guard<std::mutex> s(m_streamLock);
        pulse_play_interrupt(m_pStream);
    }
    std::lock_guard<std::mutex> g(m_lock);
    closeStream();
    m_staging.clear();
    m_staging.shrink_to_fit();
    m_nStaged = 0;
    m_bPlaying = 0;
}

int CWAudioPlay::setVolume(int volume)
{
    if (volume < 0) {
        volume = 0;
    } else if (volume > 255) {
        volume = 255;
    }
    // Hundredths of a decibel, linear in the volume: 255 none, 0 silence.
    int centibel = (int)((double)volume / 255.0 * 10000.0 - 10000.0);
    std::lock_guard<std::mutex> s(m_streamLock);
    return m_pStream != nullptr && pulse_play_set_volume(m_pStream, centibel) ? 1 : 0;
}

int CWAudioPlay::getVolume()
{
    int centibel = 0;
    std::lock_guard<std::mutex> s(m_streamLock);
    if (m_pStream == nullptr || !pulse_play_get_volume(m_pStream, &centibel)) {
        return 0;
    }
    return (centibel + 10000) * 255 / 10000;
}

int CWAudioPlay::hasFailed()
{
    std::lock_guard<std::mutex> s(m_streamLock);
    return pulse_play_failed(m_pStream);
}

void CWAudioPlay::writeSegment()
{
    // Not under the stream lock: stopPlay takes that one to interrupt this
    // wait, and only stopPlay, which waits for m_lock, closes the stream.
    if (m_bStopping.load() || !pulse_play_write(m_pStream, m_staging.data(), m_nSegmentBytes, m_nWaitMs)) {
        // A lost server was logged once when it went; every segment after it
        // fails the same way.
        if (!m_bStopping.load() && !pulse_play_failed(m_pStream)) {
            log_print(VLOG_WARN, "%s, segment dropped\r\n", "CWAudioPlay::playAudio");
        }
    }
}

void CWAudioPlay::playAudio(const uint8_t *data, int len)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bPlaying.load() || m_staging.empty() || data == nullptr || len <= 0) {
        return;
    }
    uint32_t left = (uint32_t)len;
    while (m_nStaged + left >= m_nSegmentBytes) {
        uint32_t take = m_nSegmentBytes - m_nStaged;
        memcpy(m_staging.data() + m_nStaged, data, take);
        writeSegment();
        data += take;
        left -= take;
        m_nStaged = 0;
    }
    if (left > 0) {
        memcpy(m_staging.data() + m_nStaged, data, left);
        m_nStaged += left;
    }
}
