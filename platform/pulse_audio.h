// PulseAudio in place of the Windows audio endpoint interfaces: the two
// endpoint lists (capture endpoints are sources that monitor no sink, render
// endpoints are sinks, recorded through their monitor source), record
// streams, and playback streams on the default sink. Every wait on the sound
// server is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pulse_endpoint {
    std::string source;       // source to record from (a sink's monitor for render endpoints)
    std::string description;  // the endpoint's friendly name
};

// Longest wait for any answer of the sound server.
constexpr int PULSE_WAIT_MS = 3000;

// 1 with both lists in the server's order; 0 when the server cannot be
// reached or does not answer in time.
int pulse_list_endpoints(std::vector<pulse_endpoint> *capture, std::vector<pulse_endpoint> *render);

enum { PULSE_FMT_S16 = 1, PULSE_FMT_S32 = 2, PULSE_FMT_FLOAT = 3 };  // as the FFmpeg sample formats

struct pulse_record_format {
    int rate;
    int channels;
    int format;  // PULSE_FMT_*
};

// Captured bytes, whole sample frames; called on the stream's own thread.
typedef void (*pulse_record_cb)(const uint8_t *data, size_t len, void *user);

struct pulse_record;

// Opens a record stream on the source in the source's own rate, channel
// count and (s16, s32 or float) sample format, not yet running, delivering
// fragments of about fragment_ms. NULL on failure (logged).
pulse_record *pulse_record_open(const char *source, int fragment_ms, pulse_record_format *format);
// Starts delivery to cb. 1 ok.
int pulse_record_start(pulse_record *r, pulse_record_cb cb, void *user);
// 1 once the stream's connection to the sound server has failed or the
// server ended the stream (logged as an ERROR when it happens): no more
// bytes come, and only a new stream on a new connection records again.
int pulse_record_failed(pulse_record *r);
// Stops delivery (no callback runs after it returns) and frees the stream.
void pulse_record_close(pulse_record *r);

// Playback of signed 16-bit interleaved samples on the default sink.
struct pulse_play;

// Volume in hundredths of a decibel: 0 is full, this or less is silence.
constexpr int PULSE_VOLUME_MUTE = -10000;

// Opens a playback stream that keeps about buffer_bytes queued ahead of the
// sound card and starts playing once start_bytes are queued (again after it
// ran dry). NULL on failure (logged).
pulse_play *pulse_play_open(int rate, int channels, uint32_t buffer_bytes, uint32_t start_bytes);
// Waits until len bytes fit in the stream's buffer, at most timeout_ms, then
// queues them: 1 queued; 0 when the wait ran out, was interrupted or the
// stream failed (the bytes are not queued).
int pulse_play_write(pulse_play *p, const uint8_t *data, size_t len, int timeout_ms);
// Ends a waiting write at once, and every later one (any thread, while p is
// open).
void pulse_play_interrupt(pulse_play *p);
// The stream's volume as the server holds it; 1 ok.
int pulse_play_set_volume(pulse_play *p, int centibel);
int pulse_play_get_volume(pulse_play *p, int *centibel);
// 1 once the stream's connection has failed or the server ended the stream
// (logged when it happens): every write fails from then on.
int pulse_play_failed(pulse_play *p);
void pulse_play_close(pulse_play *p);
