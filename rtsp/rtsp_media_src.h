// Session media sources: opening the source that the URL chose (devices
// now; media files, proxies and pushers as those sources exist), the
// parameter defaults, the fmtp lines for the SDP, the session's media thread
// with one loop per source kind, the ONVIF metadata event, and the release
// of the sources when the session closes.
#pragma once

#include <cstdint>

struct RUA;
struct MEDIA_FRAME;
struct RTSPMSG;

int rtsp_media_device_init(RUA *rua);
int rtsp_media_file_init(RUA *rua, const char *path);
int rtsp_media_proxy_init(RUA *rua, const char *suffix);
int rtsp_media_pusher_init(RUA *rua, const char *suffix);

void rtsp_media_video_params(RUA *rua, int codec, double fps, int width, int height);
void rtsp_media_audio_params(RUA *rua, int codec, int samplerate, int channels);

void rtsp_media_video_fmtp(RUA *rua, int pt, char *out, int size);
void rtsp_media_audio_fmtp(RUA *rua, int pt, char *out, int size);

// Moves a file session whose reader has not started yet to the key frame
// at or before its npt start and sets media_pos to it; 1 when it moved, 0
// when refused or when a reader runs.
int rtsp_media_file_seek(RUA *rua);
// Hands the seek of a playing (or paused) file session to its reader,
// which makes it, completes the PLAY answer whose head is given (Range and
// RTP-Info), sends and frees it, resumes the session when asked, and only
// then reads from the new place. 1 handed over; 0 when no reader runs.
int rtsp_media_file_seek_answer(RUA *rua, RTSPMSG *answer, int resume);
void *rtsp_media_send_thread(void *arg);
void rtsp_media_device_send(RUA *rua);
// 1 when it ended because the audio device was lost (logged, and the
// audio track said goodbye), 0 when the session stopped sending.
int rtsp_media_device_audio_send(RUA *rua);

// Fills frame with a new block holding the event document; 1 ok.
int rtsp_media_onvif_event(MEDIA_FRAME *frame);
// The document for the given UTC time into buf; its length, 0 when it does
// not fit.
int rtsp_media_onvif_event_text(char *buf, int size, int64_t utc_seconds);

// Gives back every source object the session holds (capture instances,
// demultiplexer, proxy, pusher). Run at release, after the media thread ended.
void rtsp_media_release(RUA *rua);

// 1 when a file name taken from a URL stays inside the working folder: not
// empty, relative, no ".." component, no protocol prefix, also after
// URL-decoding.
int rtsp_media_file_name_ok(const char *name);

// Sane ranges for output parameters from URLs and configuration.
void rtsp_media_clamp_video(RUA *rua);
void rtsp_media_clamp_audio(RUA *rua);

constexpr int RTSP_MAX_WIDTH = 7680;
constexpr int RTSP_MAX_HEIGHT = 4320;
constexpr int RTSP_MIN_SIZE = 16;
constexpr double RTSP_MAX_FPS = 120.0;
constexpr int RTSP_MAX_VIDEO_KBPS = 100000;
constexpr int RTSP_MAX_AUDIO_KBPS = 512;
