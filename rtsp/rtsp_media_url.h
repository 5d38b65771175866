// Stream URL grammar: the request URL's path chooses the source (proxy,
// pusher, devices, replay or a media file) and its query the codec, size,
// rate, bit rate, transport and SRTP settings.
#pragma once

#include <cstdint>

struct RUA;

int rtsp_media_init(RUA *rua);
int rtsp_media_parse_device(RUA *rua, const char *name);
int rtsp_media_device_index(const char *text, int kind);  // kind 0 camera, 1 audio
int rtsp_media_parse_window(const char *text, char *out, int size);
int rtsp_media_parse_video(RUA *rua);
int rtsp_media_parse_audio(RUA *rua);
int rtsp_media_parse_transport(RUA *rua);
int rtsp_media_parse_replay(RUA *rua);
// The back-channel keys bce, bcsr and bcch of the path's query into rua->bc;
// 0 when the path has no query.
int rtsp_bc_parse_codec(RUA *rua);

// Splits a path into its stream name (up to the first "?", or without one
// the first "&") and its query (null when there is none).
void rtsp_media_split_path(const char *path, char *name, int name_size, const char **query);
// Looks a query parameter up by name without regard to case; the value is
// quoted or runs to the next ",", ";" or "&", and is cut to 31 characters.
int rtsp_media_query_value(const char *query, const char *name, char *out, int size);
