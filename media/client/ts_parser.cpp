/*
 * Cuts a byte stream into 188-byte transport packets. PID 0 goes to the PAT parser and known PMT
 * PIDs go to the program-map parser; every other PID gathers PES payload in its stream's buffer. A
 * PES is parsed and handed to the callback when the next payload-unit start arrives on its PID, or
 * on a flush. Programs and streams sit in singly linked TS_NODE lists owned by the parser and
 * freed only in ts_parser_deinit. The mutex covers only the callback and user pointer; all other
 * parser state is changed without it.
 */
#include "ts_parser.h"

#include <cstdlib>
#include <cstring>

#include "bit_reader.h"
#include "sys_log.h"

namespace {

// used_types is a 256-bit set held in eight 32-bit words. For example, type 27 tests bit 27 of
// word 0, and type 36 tests bit 4 of word 1.
bool type_used(const TS_PARSER *p, uint32_t type)
{
    return type < 256 && (p->used_types[type >> 5] & (1u << (type & 31))) != 0;
}

// Appends in constant time through the tail pointer, which keeps discovery order. On allocation
// failure the list is unchanged, and the caller frees its payload.
bool append_node(TS_NODE **head, TS_NODE **tail, void *data)
{
    auto *node = static_cast<TS_NODE *>(calloc(1, sizeof(TS_NODE)));
    if (node == nullptr) {
        return false;
    }
    node->data = data;
    if (*tail != nullptr) {
        (*tail)->next = node;
    } else {
        *head = node;
    }
    *tail = node;
    return true;
}

TS_PROGRAM *find_program(TS_PARSER *p, uint32_t pmt_pid)
{
    for (TS_NODE *n = p->programs_head; n != nullptr; n = n->next) {
        auto *prog = static_cast<TS_PROGRAM *>(n->data);
        if (prog->pmt_pid == pmt_pid) {
            return prog;
        }
    }
    return nullptr;
}

TS_STREAM *find_stream(TS_PROGRAM *prog, uint32_t pid)
{
    for (TS_NODE *n = prog->streams_head; n != nullptr; n = n->next) {
        auto *s = static_cast<TS_STREAM *>(n->data);
        if (s->pid == pid) {
            return s;
        }
    }
    return nullptr;
}

// A PID is looked up across all programs in list order, so a PID listed by two PMTs resolves to
// the stream of the first program.
TS_STREAM *find_stream_any(TS_PARSER *p, uint32_t pid)
{
    for (TS_NODE *n = p->programs_head; n != nullptr; n = n->next) {
        TS_STREAM *s = find_stream(static_cast<TS_PROGRAM *>(n->data), pid);
        if (s != nullptr) {
            return s;
        }
    }
    return nullptr;
}

// A duplicate PMT PID or any program beyond TS_MAX_PROGRAMS is dropped without a log line, so a
// repeated PAT adds nothing.
void add_program(TS_PARSER *p, uint32_t pmt_pid)
{
    if (find_program(p, pmt_pid) != nullptr || p->nprograms >= TS_MAX_PROGRAMS) {
        return;
    }
    auto *prog = static_cast<TS_PROGRAM *>(calloc(1, sizeof(TS_PROGRAM)));
    if (prog == nullptr) {
        return;
    }
    prog->pmt_pid = pmt_pid;
    if (!append_node(&p->programs_head, &p->programs_tail, prog)) {
        free(prog);
        return;
    }
    p->nprograms++;
}

// The duplicate check is made per program, while the TS_MAX_STREAMS cap counts streams across all
// programs.
void add_stream(TS_PARSER *p, TS_PROGRAM *prog, uint32_t pid, uint32_t type)
{
    if (find_stream(prog, pid) != nullptr || p->nstreams >= TS_MAX_STREAMS) {
        return;
    }
    auto *s = static_cast<TS_STREAM *>(calloc(1, sizeof(TS_STREAM)));
    if (s == nullptr) {
        return;
    }
    s->program = prog;
    s->pid = pid;
    s->stream_type = type;
    if (!append_node(&prog->streams_head, &prog->streams_tail, s)) {
        free(s);
        return;
    }
    p->nstreams++;
    log_print(VLOG_INFO, "%s, add stream, pid: %u, stream type: %u (%X)\r\n", "ts_parser_add_stream", pid, type, type);
}

// Program association section.
void parse_pat(TS_PARSER *p, const uint8_t *data, int len)
{
    bit_reader br;
    bit_reader_init(&br, data, len);
    uint32_t table_id = bit_read(&br, 8);
    if (table_id != 0) {
        log_print(VLOG_ERROR, "%s, table_id=%u\r\n", "ts_parser_parse_pmt", table_id);
        return;
    }
    // Skips section_syntax_indicator, the zero bit and two reserved bits.
    bit_skip(&br, 1 + 3);
    int section_length = static_cast<int>(bit_read(&br, 12));
    // Skips transport_stream_id, the reserved bits, version_number, current_next_indicator,
    // section_number and last_section_number. That leaves the reader at byte 8, where the entries
    // begin.
    bit_skip(&br, 16 + 2 + 5 + 1 + 8 + 8);
    // Entries lie between the 5 bytes after section_length and the CRC, and
    // never past this packet.
    int avail = len - 8;
    // Example: section_length 13 covers 5 header bytes, one 4-byte entry and the CRC, so bytes = 4
    // and exactly one entry is read.
    int bytes = section_length - 9;
    if (bytes > avail) {
        bytes = avail;
    }
    for (int i = 0; i + 4 <= bytes; i += 4) {
        uint32_t program_number = bit_read(&br, 16);
        bit_skip(&br, 3);
        uint32_t pid = bit_read(&br, 13);
        // Program number 0 maps the network PID rather than a PMT, so it is not added.
        if (program_number != 0) {
            add_program(p, pid);
        }
    }
}

void parse_program_map(TS_PARSER *p, TS_PROGRAM *prog, const uint8_t *data, int len)
{
    // Twelve bytes is the fixed header up to and including program_info_length.
    if (len < 12) {
        return;
    }
    uint32_t table_id = data[0];
    if (table_id != 2) {
        log_print(VLOG_ERROR, "%s, table_id=%u\r\n", "ts_parser_parse_program_map", table_id);
        return;
    }
    int section_length = ((data[1] & 0x0F) << 8) | data[2];
    int program_info_length = ((data[10] & 0x0F) << 8) | data[11];
    int pos = 12 + program_info_length;
    // Stream loop: the section after the fixed fields and program info,
    // before the CRC, cut to what this packet holds.
    int end = 3 + section_length - 4;
    if (end > len) {
        end = len;
    }
    // es_info_length skips the entry's descriptors. If pos jumps past end, end - pos goes negative
    // and the loop stops.
    while (end - pos >= 5) {
        uint32_t type = data[pos];
        uint32_t pid = ((data[pos + 1] & 0x1F) << 8) | data[pos + 2];
        int es_info_length = ((data[pos + 3] & 0x0F) << 8) | data[pos + 4];
        pos += 5 + es_info_length;
        add_stream(p, prog, pid, type);
    }
}

// Rebuilds the 33-bit PTS by dropping the marker bits. Bits 32..30 come from b[0] bits 3..1, bits
// 29..15 from b[1] and the top 7 bits of b[2], and bits 14..0 from b[3] and the top 7 bits of
// b[4].
uint64_t read_timestamp(const uint8_t *b)
{
    return (uint64_t(b[0] >> 1) & 0x07) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 |
           uint64_t(b[3]) << 7 | uint64_t(b[4] >> 1);
}

void parse_pes(TS_PARSER *p, TS_STREAM *s)
{
    const uint8_t *d = s->buffer;
    int len = static_cast<int>(s->length);
    if (d == nullptr || len < 6) {
        return;
    }
    // The ids in the case list (program stream map, padding, private stream 2, ECM, EMM, DSM-CC,
    // H.222.1 type E, directory) have no optional PES header, so they are never delivered.
    int stream_id = d[3];
    int pes_packet_length = (d[4] << 8) | d[5];
    switch (stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return;
    default:
        break;
    }
    if (len < 9) {
        return;
    }
    int pts_dts_flags = d[7] >> 6;
    int header_data_length = d[8];
    uint64_t pts = 0;
    // A PTS needs bytes 9..13, hence the check len >= 14. Flags 2 and 3 both carry a PTS; any DTS
    // is ignored.
    if ((pts_dts_flags & 2) && len >= 14) {
        pts = read_timestamp(d + 9);
    }
    int start = 9 + header_data_length;
    if (start > len) {
        return;  // the header claims more than was assembled
    }
    int payload_len = len - start;
    // pes_packet_length counts from byte 6, and 3 flag bytes plus the header data come before the
    // payload. For example, length 1000 with header_data_length 5 caps the payload at 992 bytes. A
    // length of 0 leaves the whole assembled payload.
    if (pes_packet_length != 0) {
        int declared = pes_packet_length - header_data_length - 3;
        if (declared < 0) {
            declared = 0;
        }
        if (declared < payload_len) {
            payload_len = declared;
        }
    }
    // Holding the mutex during the call keeps ts_parser_set_callback from swapping callback and
    // user while the call runs.
    sys_os_mutex_enter(p->mutex);
    if (p->callback != nullptr) {
        p->callback(d + start, payload_len, static_cast<int>(s->stream_type), pts, p->user);
    }
    sys_os_mutex_leave(p->mutex);
}

void parse_stream(TS_PARSER *p, const uint8_t *data, int len, uint32_t pid, int start)
{
    // On a section start, the pointer_field gives the count of bytes that still belong to a
    // previous section. Those bytes and the pointer_field itself are skipped.
    if (pid == 0 || find_program(p, pid) != nullptr) {
        if (start) {
            int pointer = len > 0 ? data[0] : 0;
            data += 1 + pointer;
            len -= 1 + pointer;
            if (len <= 0) {
                return;
            }
        }
        if (pid == 0) {
            parse_pat(p, data, len);
        } else {
            parse_program_map(p, find_program(p, pid), data, len);
        }
        return;
    }
    TS_STREAM *s = find_stream_any(p, pid);
    // Payload for an unknown PID or a filtered stream type is dropped before any buffer is
    // allocated.
    if (s == nullptr || !type_used(p, s->stream_type)) {
        return;
    }
    // A new payload-unit start completes the previous PES, so that PES is delivered before its
    // buffer is refilled.
    if (start) {
        if (s->started) {
            parse_pes(p, s);
            s->length = 0;
        }
        if (s->buffer == nullptr) {
            // Buffers are kept until deinit, so only the first TS_MAX_BUFFERS streams to start a
            // PES ever assemble. Later streams never become started, so their data is skipped.
            if (p->nbuffers >= TS_MAX_BUFFERS) {
                return;
            }
            s->buffer = static_cast<uint8_t *>(malloc(TS_PES_BUFFER_SIZE));
            if (s->buffer == nullptr) {
                return;
            }
            p->nbuffers++;
        }
        s->started = 1;
    } else if (!s->started) {
        return;
    }
    // The sum is taken in 64 bits so that length + len cannot wrap. Once the buffer is full,
    // further payload is dropped until the next start, which then delivers what was kept.
    if (uint64_t(s->length) + uint64_t(len) > TS_PES_BUFFER_SIZE) {
        log_print(VLOG_WARN, "%s, packet size(%llu) is too big!!!\r\n", "ts_parser_parse_stream",
                  static_cast<unsigned long long>(s->length) + static_cast<unsigned long long>(len));
        return;
    }
    memcpy(s->buffer + s->length, data, static_cast<size_t>(len));
    s->length += static_cast<uint32_t>(len);
}

void parse_packet(TS_PARSER *p, const uint8_t *pkt)
{
    // Byte 1 holds transport_error_indicator, payload_unit_start_indicator and the top 5 bits of
    // the PID. Byte 3 holds adaptation_field_control in bits 5..4.
    int tei = pkt[1] >> 7;
    int start = (pkt[1] >> 6) & 1;
    uint32_t pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
    int afc = (pkt[3] >> 4) & 3;
    if (tei) {
        log_print(VLOG_WARN, "%s, transport error indicator: %u\n", "ts_parser_parse_packet", tei);
    }
    int pos = 4;
    // With values 2 and 3, an adaptation field of 1 + pkt[4] bytes comes before any payload. If it
    // reaches the end of the packet, no payload is left.
    if (afc == 2 || afc == 3) {
        pos += 1 + pkt[4];
        if (pos >= TS_PACKET_SIZE) {
            return;
        }
    }
    if (afc == 1 || afc == 3) {
        parse_stream(p, pkt + pos, TS_PACKET_SIZE - pos, pid, start);
    }
}

}  // namespace

int ts_parser_init(TS_PARSER *parser)
{
    if (parser == nullptr) {
        return 0;
    }
    memset(parser, 0, sizeof(*parser));
    parser->mutex = sys_os_create_mutex();
    if (parser->mutex == nullptr) {
        return 0;
    }
    // All 256 types start enabled, so until ts_parser_set_stream_types is called every stream with
    // a buffer slot is assembled.
    memset(parser->used_types, 0xFF, sizeof(parser->used_types));
    return 1;
}

void ts_parser_set_callback(TS_PARSER *parser, ts_stream_cb callback, void *user)
{
    sys_os_mutex_enter(parser->mutex);
    parser->callback = callback;
    parser->user = user;
    sys_os_mutex_leave(parser->mutex);
}

// Replaces the set rather than adding to it. A count of 0 stops PES assembly entirely, while PAT
// and PMT parsing goes on.
void ts_parser_set_stream_types(TS_PARSER *parser, const uint8_t *types, int count)
{
    memset(parser->used_types, 0, sizeof(parser->used_types));
    for (int i = 0; i < count; i++) {
        parser->used_types[types[i] >> 5] |= 1u << (types[i] & 31);
    }
}

int ts_parser_parse(TS_PARSER *parser, const uint8_t *data, int len)
{
    if (parser == nullptr || data == nullptr || len <= 0) {
        return 1;
    }
    int i = 0;
    // Finishes a packet whose head was kept from the previous call. For example, carry_len 100
    // takes 88 bytes, and scanning resumes at data[88].
    if (parser->carry_len > 0) {
        int need = TS_PACKET_SIZE - parser->carry_len;
        int take = len < need ? len : need;
        memcpy(parser->carry + parser->carry_len, data, static_cast<size_t>(take));
        parser->carry_len += take;
        i = take;
        if (parser->carry_len < TS_PACKET_SIZE) {
            return 1;
        }
        parser->carry_len = 0;
        parse_packet(parser, parser->carry);
    }
    while (i < len) {
        if (data[i] != 0x47) {
            i++;
            continue;
        }
        // A 0x47 inside garbage is no packet start unless the next packet
        // starts where it should.
        if (len - i > TS_PACKET_SIZE && data[i + TS_PACKET_SIZE] != 0x47) {
            i++;
            continue;
        }
        if (len - i < TS_PACKET_SIZE) {
            // The packet goes on in the next message.
            parser->carry_len = len - i;
            memcpy(parser->carry, data + i, static_cast<size_t>(parser->carry_len));
            return 1;
        }
        parse_packet(parser, data + i);
        i += TS_PACKET_SIZE;
    }
    return 1;
}

// Unlike a new PES start, a flush also clears started, so payload arriving without a new start is
// ignored until the next start.
void ts_parser_flush_stream(TS_PARSER *parser, TS_STREAM *stream)
{
    if (stream->started) {
        parse_pes(parser, stream);
    }
    stream->length = 0;
    stream->started = 0;
}

void ts_parser_flush_all(TS_PARSER *parser)
{
    for (TS_NODE *n = parser->programs_head; n != nullptr; n = n->next) {
        for (TS_NODE *m = static_cast<TS_PROGRAM *>(n->data)->streams_head; m != nullptr; m = m->next) {
            ts_parser_flush_stream(parser, static_cast<TS_STREAM *>(m->data));
        }
    }
}

void ts_parser_deinit(TS_PARSER *parser)
{
    if (parser == nullptr) {
        return;
    }
    // Frees each stream's buffer, the stream itself and its node, then the program and its node.
    // The final memset leaves every pointer and count at zero.
    TS_NODE *n = parser->programs_head;
    while (n != nullptr) {
        auto *prog = static_cast<TS_PROGRAM *>(n->data);
        TS_NODE *m = prog->streams_head;
        while (m != nullptr) {
            auto *s = static_cast<TS_STREAM *>(m->data);
            free(s->buffer);
            free(s);
            TS_NODE *next = m->next;
            free(m);
            m = next;
        }
        free(prog);
        TS_NODE *next = n->next;
        free(n);
        n = next;
    }
    if (parser->mutex != nullptr) {
        sys_os_destroy_mutex(parser->mutex);
    }
    memset(parser, 0, sizeof(*parser));
}

uint64_t ts_pts_to_us(TS_PTS_STATE *state, uint64_t pts)
{
    if (!state->has_first) {
        state->has_first = 1;
        state->first = pts;
        return 0;
    }
    if (pts < state->first) {
        return 0;
    }
    // PTS ticks at 90 kHz, so microseconds = ticks * 1000000 / 90000 = ticks * 100 / 9. For
    // example, 90000 ticks after the first PTS give 1000000 us.
    return (pts - state->first) * 100 / 9;
}
