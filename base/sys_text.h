// In-place scanners for the server's text protocols (start lines, headers,
// Digest parameter lists, SDP and transport lines, URLs) and the command-line
// option scanner. Nothing here allocates or logs.
//
// Texts are NUL-terminated and may also be limited by a length or offset.
// Where a scanner looks at the character exactly at the limit (get_line,
// get_param_value, the ']' rule of get_token) the text must be readable there,
// which holds for any NUL-terminated text whose terminator lies at or after it.
#pragma once

#include <cstddef>
#include <cstdint>

// get_token mode values.
enum {
    TOKEN_ANY = 1,     // any token; a separator standing alone is a token
    TOKEN_DIGITS = 2,  // the destination stays empty unless the token is all digits
};

// Reads the token at [start, limit) of text into dest (NUL-terminated,
// brackets of an "[...]" token removed) and stores the offset of the character
// that ended it in *next. Returns 1 when more text follows the token, 0 at the
// end of the text or limit. A token that does not fit dest is skipped: dest
// stays empty and *next moves past it, so a loop over get_token always
// advances. A separator at the start is skipped in the same way (mode 1 also
// returns it as a one-character token).
int get_token(const char *text, int start, int limit, char *dest, int dest_size, int *next, int mode);

// Looks up name in a parameter list ("a=1, b=\"x,y\"; c"); the name compares
// exactly. Returns 1 and copies the value (at most dest_size - 1 characters,
// possibly empty) when found, else 0.
int get_param_value(const char *text, int len, const char *name, char *dest, int dest_size);

// Terminates the first line of text in place (a line broken after a ',' is
// joined with blanks). *consumed receives the line length plus its terminator,
// *more is cleared when nothing follows. Returns 1 when a line end was found,
// 0 when the length ended inside a line.
int get_line(char *text, int len, int *consumed, int *more);

int is_separator(char c);
int is_digits(const char *text);  // an empty text counts as digits
int is_digit(char c);
int is_url_char(char c);

// Decodes count characters of src ('+' -> blank, %XX escapes) into dst, which
// must hold count + 1 bytes; returns the number of bytes written.
int url_decode(char *dst, const char *src, int count);

// Splits scheme://[user:password@]host[:port][/path][?query]. Every output may
// be null; *port is -1 when the URL names none.
void url_split(const char *url, char *scheme, int scheme_size, char *user, int user_size,
               char *password, int password_size, char *host, int host_size, int *port,
               char *path, int path_size);

// Option scanner over argv ("c:l:h" style letters, options introduced by '-'
// or '/', letters may be clustered). Named apart from the C library's getopt
// so that both can live in one program.
extern char *sys_optarg;  // argument of the last option, or null
extern int sys_optind;    // next argument to look at, starts at 1
extern int sys_opterr;    // set: errors return '?' (or ':' for a lone ':')
int sys_getopt(int argc, char *const argv[], const char *options);

char *str_to_lower(char *text);
char *str_to_upper(char *text);

// Whether text[0, len), lower-cased and cut to 63 characters, contains one
// of the count lower-case words.
int text_contains_any(const char *text, size_t len, const char *const *words, size_t count);

// Appends characters to out[0, size), always leaving room for the
// terminator; o counts what was written.
struct TEXT_OUT {
    char *out;
    int size;
    int o;
    void put(char c);
    void put(const char *text, size_t n);
    void puts(const char *text);
};

// Percent-encodes src for a form body; returns the length written, 0 on bad
// arguments or when an escape does not fit.
int url_encode(const char *src, int src_len, char *dst, int dst_size);

// The get_line scan over [start, limit) without writing: *len is the line
// length, *next the offset after its terminator. 1 when a line end was found
// and text follows it, else 0.
int get_line_len(const char *text, int start, int limit, int *len, int *next);

// Converts pairs of hex digits; returns the number of bytes, 0 when dst is
// too small or a character is not a hex digit.
int hex_str_to_bin(const char *hex, int len, uint8_t *dst, int dst_size);
