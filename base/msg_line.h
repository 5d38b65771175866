// The line work the HTTP and RTSP message records share: reading a start
// line's first word and status code, cutting "name<sep> value" lines into
// JDRV lists in place, finding a line by name, and formatting outgoing lines
// into the message's own buffer. Each protocol keeps its own start-line rules
// (version words, method table, status length) and its own records.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ppstack.h"
#include "sys_buf.h"

// A method a request's start line may begin with; a table is searched in
// its order.
struct MSG_METHOD {
    const char *name;
    int len;  // of name
    int code;
};

// The code of the table's method named name (case-insensitive), 0 when it
// is not in the table.
int msg_method_code(const MSG_METHOD *table, size_t count, const char *name);
// Whether text begins with the name of one of the table's methods.
bool msg_begins_with_method(const MSG_METHOD *table, size_t count, const char *text);

// Copies src, cut to size - 1 characters, and terminates dst.
void msg_copy_cut(char *dst, size_t size, const char *src);

// The first word of a start line (method or protocol version, read with the
// get_token mode) into token, and the text after it, blanks skipped, into
// *rest. Returns the offset of *rest in line, or -1 when the word is empty
// or longer than 30 characters (token and *rest untouched).
int msg_start_word(char *line, int len, int mode, char *token, size_t token_size, char **rest);

// The status code of a response's start line: the all-digit token at
// line[p, len), at most max_digits long (0: as long as it reads). 1 and
// *code, or 0.
int msg_status_code(const char *line, int p, int len, int max_digits, long *code);

// msg_line_parse flags.
enum {
    MSG_LINE_BLANK_BEFORE_SEP = 1,  // "name : value" is accepted
    MSG_LINE_QUIET = 2,             // a text that does not read is not logged
};

// "name<sep> value" lines of text[0, len) into list, cut in place. Bytes
// consumed up to and including the empty line, or -1. With sep '\0' each
// line is a bare name with an empty value. A null caller parses quietly too;
// a list that runs out of records is logged with caller's name either way.
int msg_line_parse(char *text, int len, char sep, PPSN_CTX *list, const char *caller, int flags);

// The first line of list named name (case-insensitive; a null name takes
// any) after the line after (null: from the start); null when none.
JDRV *msg_find_line(PPSN_CTX *list, const char *name, JDRV *after);

// Formats an outgoing text into buf at *offset, within the first budget
// bytes of buf, and moves *offset past its terminator. The text written, or
// null when it does not fit (logged with caller's name, the text there
// cleared).
char *msg_format_text(char *buf, int *offset, int budget, const char *caller, const char *format, va_list args);

// Adds to list a line named name (cut to the record's size, null: empty)
// whose value msg_format_text writes into buf. 1 added; 0 when no record is
// free or the value does not fit (logged with caller's name).
int msg_add_line(PPSN_CTX *list, char *buf, int *offset, int budget, const char *caller, const char *name,
                 const char *format, va_list args);
