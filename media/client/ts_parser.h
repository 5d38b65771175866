// MPEG-2 transport-stream demultiplexer: learns programs from the PAT and
// elementary streams from each PMT, reassembles PES packets and hands every
// payload with its stream type and PTS to one callback. No clock, no
// continuity or CRC checks, no sections spanning packets.
#pragma once

#include <cstdint>

#include "sys_os.h"

// payload, length, stream type, PTS (33 bits, 90 kHz; 0 without one), user.
// The payload points into the stream's buffer and is valid only during the call.
typedef void (*ts_stream_cb)(const uint8_t *payload, int len, int stream_type, uint64_t pts, void *user);

#define TS_PACKET_SIZE 188
#define TS_PES_BUFFER_SIZE 2097152  // one PES under assembly per stream
// A peer that announces endless programs or streams (a PMT storm) must not
// grow memory without bound: tables beyond these counts are ignored, and at
// most TS_MAX_BUFFERS streams ever get a PES buffer.
#define TS_MAX_PROGRAMS 16
#define TS_MAX_STREAMS 64
#define TS_MAX_BUFFERS 8

struct TS_PROGRAM;

struct TS_NODE {
    void *data;
    TS_NODE *next;
};

struct TS_STREAM {
    TS_PROGRAM *program;
    uint32_t pid;
    uint32_t stream_type;
    int started;      // a PES start was seen: buffer holds a PES under assembly
    uint8_t *buffer;  // TS_PES_BUFFER_SIZE bytes, allocated on the first PES
    uint32_t length;  // bytes held in buffer
};

struct TS_PROGRAM {
    uint32_t pmt_pid;
    TS_NODE *streams_head;
    TS_NODE *streams_tail;
};

struct TS_PARSER {
    TS_NODE *programs_head;
    TS_NODE *programs_tail;
    ts_stream_cb callback;
    void *user;
    SYS_MUTEX mutex;
    int nprograms;
    int nstreams;
    int nbuffers;
    // Stream types whose PES are assembled (bit per type); others are never
    // buffered, so they cost no memory. All set by ts_parser_init.
    uint32_t used_types[8];
    // Head of a packet split across two calls (messages need not end on a
    // packet boundary).
    uint8_t carry[TS_PACKET_SIZE];
    int carry_len;
};

int ts_parser_init(TS_PARSER *parser);  // 1, 0 for null or no mutex
void ts_parser_set_callback(TS_PARSER *parser, ts_stream_cb callback, void *user);
// Restricts assembly to the given stream types (the ones the caller uses).
void ts_parser_set_stream_types(TS_PARSER *parser, const uint8_t *types, int count);
// 1 when every byte was parsed or kept for the next call, 0 when bytes had
// to be dropped (no sync byte found in a trailing fragment).
int ts_parser_parse(TS_PARSER *parser, const uint8_t *data, int len);
void ts_parser_deinit(TS_PARSER *parser);

// Parses and delivers the PES under assembly of one stream, then empties it.
void ts_parser_flush_stream(TS_PARSER *parser, TS_STREAM *stream);
// Every stream of every program, in order of discovery.
void ts_parser_flush_all(TS_PARSER *parser);

// Elapsed microseconds since the first PTS seen through *state (0 on the
// first call and for a PTS below the first).
struct TS_PTS_STATE {
    int has_first;
    uint64_t first;
};
uint64_t ts_pts_to_us(TS_PTS_STATE *state, uint64_t pts);
