/*
 * Tests the text helpers of sys_text.h used to parse protocol messages: the get_token tokenizer,
 * get_param_value lookup, line splitting with get_line and get_line_len, URL splitting, decoding
 * and encoding, the sys_getopt option scanner, character classes, case conversion and hex
 * conversion. Most tests are table-driven, one parameter struct per function; loop tests check
 * that a caller iterating over long or odd input keeps advancing and stops. Output buffers are
 * pre-filled with 'Z' so that missing terminators or stray writes show up as mismatches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sys_text.h"

namespace {

// One get_token call scanning text from start up to limit into a dest of dest_size bytes.
// want_next is the offset scanning resumes at; want_result is the return flag, which in these
// cases is 0 when the scan reached the limit and 1 when text remains.
struct token_case {
    const char *text;
    int start;
    int limit;  // -1: the text's length
    int dest_size;
    int mode;
    const char *want;
    int want_next;
    int want_result;
};

class GetTokenTest : public ::testing::TestWithParam<token_case> {};

TEST_P(GetTokenTest, ReadsToken)
{
    const token_case &c = GetParam();
    int limit = c.limit < 0 ? static_cast<int>(strlen(c.text)) : c.limit;
    // One byte more than dest_size, all 'Z', so a write past the allowed size or a missing
    // terminator fails the comparison.
    std::vector<char> dest(static_cast<size_t>(c.dest_size) + 1, 'Z');
    // -7 is no offset the function could report, so an unset next fails.
    int next = -7;
    int r = get_token(c.text, c.start, limit, dest.data(), c.dest_size, &next, c.mode);
    EXPECT_STREQ(dest.data(), c.want);
    EXPECT_EQ(next, c.want_next);
    EXPECT_EQ(r, c.want_result);
}

// Separators come back as one-character tokens. A bracketed run becomes one token without its
// brackets only when ']' is found, and the brackets count against the size. A token longer than
// dest_size - 1 is skipped whole: "abcdefgh" with size 4 gives "" and next 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetTokenTest,
    ::testing::Values(
        token_case{"[::1]:554", 0, -1, 64, TOKEN_ANY, "::1", 5, 1},       // IPv6 literal keeps its colons
        token_case{"[fe80::1]", 0, 8, 64, TOKEN_ANY, "fe80::1", 9, 0},    // ']' exactly at the limit
        token_case{"[::1 x", 0, -1, 64, TOKEN_ANY, "[", 1, 1},            // unclosed bracket is ordinary
        token_case{":abc", 0, -1, 64, TOKEN_ANY, ":", 1, 1},              // separator alone, mode 1
        token_case{"a,b", 1, -1, 64, TOKEN_ANY, ",", 2, 1},
        token_case{";", 0, -1, 64, TOKEN_ANY, ";", 1, 0},
        token_case{"abc", 0, -1, 64, TOKEN_DIGITS, "", 3, 0},             // letters in digits mode
        token_case{"1234 rest", 0, -1, 64, TOKEN_DIGITS, "1234", 4, 1},
        token_case{";5", 0, -1, 64, TOKEN_DIGITS, "", 1, 1},              // separator skipped in mode 2 too
        token_case{"  RTSP/1.0\r\n", 0, -1, 64, TOKEN_ANY, "RTSP/1.0", 10, 1},
        token_case{"key=value", 0, -1, 64, TOKEN_ANY, "key", 3, 1},
        token_case{"", 0, 0, 64, TOKEN_ANY, "", 0, 0},
        token_case{"   ", 0, -1, 64, TOKEN_ANY, "", 3, 0},
        token_case{"abcdef", 0, 2, 64, TOKEN_ANY, "ab", 2, 0},            // stops at the limit
        token_case{"abcdefgh rest", 0, -1, 4, TOKEN_ANY, "", 8, 1},       // too long: skipped
        token_case{"abcdefgh", 0, -1, 4, TOKEN_ANY, "", 8, 0},
        token_case{"abc rest", 0, -1, 4, TOKEN_ANY, "abc", 3, 1},         // size - 1 fits
        token_case{"[ab]", 0, -1, 4, TOKEN_ANY, "", 4, 0}));              // brackets count towards the size

TEST(GetToken, LoopOverLongTokensTerminates)
{
    // 5000 letters far exceed the 64-byte buffer and come back as an empty token; each of the 300
    // colons is a one-character token.
    std::string line = "GET " + std::string(5000, 'A') + " RTSP/1.0 " + std::string(300, ':') + " x";
    char tok[64];
    int next = 0;
    int start = 0;
    std::vector<std::string> seen;
    int guard = 0;
    while (get_token(line.c_str(), start, static_cast<int>(line.size()), tok, sizeof(tok), &next, TOKEN_ANY)) {
        ASSERT_GT(next, start) << "no progress at offset " << start;
        // Empty tokens, from skipped overlong runs, and colons are left out of the list.
        if (tok[0] != '\0' && tok[0] != ':') {
            seen.push_back(tok);
        }
        start = next;
        ASSERT_LT(++guard, 10000);
    }
    // The final call returns 0 but still delivers the last token, "x".
    seen.push_back(tok);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET", "RTSP/1.0", "x"}));

    // Digits mode over separators and words advances as well.
    std::string list = "1,2;;abc,3333333333333333333333,4";
    start = 0;
    guard = 0;
    std::vector<std::string> digits;
    for (;;) {
        // With an 8-byte buffer the 22-digit number is skipped like any overlong token and "abc"
        // yields no digits, leaving 1, 2 and 4.
        int more = get_token(list.c_str(), start, static_cast<int>(list.size()), tok, 8, &next, TOKEN_DIGITS);
        if (tok[0] != '\0') {
            digits.push_back(tok);
        }
        if (!more) {
            break;
        }
        ASSERT_GT(next, start);
        start = next;
        ASSERT_LT(++guard, 1000);
    }
    EXPECT_EQ(digits, (std::vector<std::string>{"1", "2", "4"}));
}

// One lookup of name in the first len bytes of text; want is the expected value, or "" when
// want_result is 0.
struct param_case {
    const char *text;
    int len;  // -1: the text's length
    const char *name;
    int dest_size;
    int want_result;
    const char *want;
};

class GetParamValueTest : public ::testing::TestWithParam<param_case> {};

TEST_P(GetParamValueTest, FindsValue)
{
    const param_case &c = GetParam();
    int len = c.len < 0 ? static_cast<int>(strlen(c.text)) : c.len;
    // Exactly dest_size bytes of 'Z': the expected "" on failure means the function writes a
    // terminator even when it finds nothing.
    std::vector<char> dest(static_cast<size_t>(c.dest_size), 'Z');
    EXPECT_EQ(get_param_value(c.text, len, c.name, dest.data(), c.dest_size), c.want_result);
    EXPECT_STREQ(dest.data(), c.want);
}

// Values may be quoted, keeping commas and semicolons inside; ',', ';' and '&' separate pairs and
// spaces around '=' are allowed. A bare name gives 1 with an empty value. An unclosed quote, or
// text after a quoted value, ends the search with 0 even when the wanted name follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetParamValueTest,
    ::testing::Values(
        param_case{"realm=\"a,b;c\", nonce=\"xyz\"", -1, "nonce", 64, 1, "xyz"},  // after quoted commas
        param_case{"realm=\"a,b;c\", nonce=\"xyz\"", -1, "realm", 64, 1, "a,b;c"},
        param_case{"realm=\"a,b;c\", nonce=\"xyz\"", -1, "Nonce", 64, 0, ""},      // case matters
        param_case{"a=12345", -1, "a", 4, 1, "123"},                             // cut to size - 1
        param_case{"a=123", -1, "a", 4, 1, "123"},
        param_case{"stale, a=1", -1, "stale", 64, 1, ""},                        // name without value
        param_case{"x=1;y=2&z=3", -1, "y", 64, 1, "2"},
        param_case{"x=1;y=2&z=3", -1, "z", 64, 1, "3"},
        param_case{"a = 1 , b = 2", -1, "b", 64, 1, "2"},
        param_case{"[x]=5", -1, "x", 64, 1, "5"},
        param_case{"a=\"abc", -1, "a", 64, 0, ""},                               // unclosed quote
        param_case{"b=\"x\" junk, a=1", -1, "a", 64, 0, ""},                     // junk after quoted value
        param_case{"a=12345", 4, "a", 64, 0, ""},                                // value cut by the length
        param_case{"b=1", -1, "a", 64, 0, ""},
        param_case{"a b=1", -1, "a", 64, 0, ""},
        param_case{"", -1, "a", 64, 0, ""}));

TEST(GetParamValue, OverlongNameEndsSearch)
{
    // A 300-character name stops the search before a=2 is reached.
    std::string text = std::string(300, 'n') + "=1, a=2";
    char v[16];
    EXPECT_EQ(get_param_value(text.c_str(), static_cast<int>(text.size()), "a", v, sizeof(v)), 0);
}

// One get_line call on len bytes; want_consumed counts bytes up to and including the line end,
// want_more tells whether text follows.
struct line_case {
    const char *text;
    int len;
    int want_result;
    const char *want_line;
    int want_consumed;
    int want_more;
};

class GetLineTest : public ::testing::TestWithParam<line_case> {};

TEST_P(GetLineTest, TerminatesLine)
{
    const line_case &c = GetParam();
    // Copies at least len bytes so the embedded-NUL case keeps its "cd", then adds a terminator
    // past the end.
    size_t bytes = std::max(static_cast<size_t>(c.len), strlen(c.text));
    std::vector<char> buf(c.text, c.text + bytes);
    buf.push_back('\0');
    int consumed = -1;
    int more = -1;
    // get_line writes the terminator into the buffer itself, so the line is read back from the
    // buffer's start.
    EXPECT_EQ(get_line(buf.data(), c.len, &consumed, &more), c.want_result);
    if (c.want_result) {
        EXPECT_STREQ(buf.data(), c.want_line);
        EXPECT_EQ(consumed, c.want_consumed);
        EXPECT_EQ(more, c.want_more);
    }
}

// A line ending in ',' continues onto the next, its CRLF becoming two spaces, so 10 + 2 + 1 + 2 =
// 15 bytes are consumed for "Public: a,  b". CRLF, lone CR, lone LF and LF LF each end a line.
// When len ends where the text ends the result is 1; ending inside a line gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetLineTest,
    ::testing::Values(
        line_case{"Public: a,\r\nb\r\nrest", 19, 1, "Public: a,  b", 15, 1},  // continuation joined
        line_case{"abc\r\ndef", 8, 1, "abc", 5, 1},
        line_case{"abc\r", 4, 1, "abc", 4, 0},
        line_case{"abc\rdef", 7, 1, "abc", 4, 1},
        line_case{"abc\n\ndef", 8, 1, "abc", 5, 1},
        line_case{"abc\ndef", 7, 1, "abc", 4, 1},
        line_case{"abc", 3, 1, "abc", 3, 0},                                    // text ends at the length
        line_case{"", 0, 1, "", 0, 0},
        line_case{"ab\0cd", 5, 1, "ab", 2, 0},                                  // NUL: nothing more
        line_case{"abcdef", 3, 0, "", 0, 0}));                                  // length ends inside a line

TEST(GetLine, CallerLoopEnds)
{
    // The embedded NUL after the last CRLF ends the scan; the bytes after it are never returned as
    // lines.
    char text[] = "A: 1\r\nB: 2,\r\n 3\r\n\0junk";
    // The length counts everything except the array's own final NUL.
    int len = static_cast<int>(sizeof(text) - 1);
    std::vector<std::string> lines;
    char *p = text;
    int more = 1;
    // more drops to 0 once no text follows a line; the size cap only guards against an endless
    // loop.
    while (more && lines.size() < 100) {
        int used = 0;
        ASSERT_EQ(get_line(p, len - static_cast<int>(p - text), &used, &more), 1);
        lines.emplace_back(p);
        p += used;
    }
    // The second line joins its continuation: CRLF becomes two spaces, plus the leading space of "
    // 3".
    EXPECT_EQ(lines, (std::vector<std::string>{"A: 1", "B: 2,   3", ""}));
}

TEST(GetLineLen, ScansWithoutWriting)
{
    const char text[] = "abc\r\ndef\nx";
    int len = -1;
    int next = -1;
    // len excludes the line end and next points past it: "abc\r\n" gives len 3 and next 5.
    EXPECT_EQ(get_line_len(text, 0, 10, &len, &next), 1);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(next, 5);
    EXPECT_EQ(get_line_len(text, 5, 10, &len, &next), 1);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(next, 9);
    EXPECT_EQ(get_line_len(text, 9, 10, &len, &next), 0);  // no line end
    // A complete line with nothing after it returns 0, yet next still points past its end.
    EXPECT_EQ(get_line_len("abc\r\n", 0, 5, &len, &next), 0);  // nothing follows
    EXPECT_EQ(next, 5);
    // The source is never written.
    EXPECT_STREQ(text, "abc\r\ndef\nx");
}

struct split_case {
    const char *url;
    const char *scheme;
    const char *user;
    const char *password;
    const char *host;
    int port;
    const char *path;
};

class UrlSplitTest : public ::testing::TestWithParam<split_case> {};

TEST_P(UrlSplitTest, Splits)
{
    const split_case &c = GetParam();
    // Every output field is checked, so parts absent from the URL must come back as "" or port -1.
    char scheme[16], user[32], password[32], host[64], path[128];
    int port = 0;
    url_split(c.url, scheme, sizeof(scheme), user, sizeof(user), password, sizeof(password), host,
              sizeof(host), &port, path, sizeof(path));
    EXPECT_STREQ(scheme, c.scheme);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(path, c.path);
}

// Percent and '+' escapes in the password are decoded. User info without ':' leaves user and
// password empty; with two '@' the part between them gives user and password. A missing or
// overflowing port gives -1; text without a scheme is all path, and "srt:host:9000" splits without
// slashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSplitTest,
    ::testing::Values(
        split_case{"rtsp://admin:pa%40ss+1@[::1]:8554/live?x=1", "rtsp", "admin", "pa@ss 1", "::1", 8554, "/live?x=1"},
        split_case{"rtsp://admin@cam.local:554/s", "rtsp", "", "", "cam.local", 554, "/s"},  // no ':' in user info
        split_case{"http://example.com", "http", "", "", "example.com", -1, ""},
        split_case{"rtsp://10.0.0.1:8554", "rtsp", "", "", "10.0.0.1", 8554, ""},
        split_case{"rtsp://host?q=1", "rtsp", "", "", "host", -1, "?q=1"},
        split_case{"rtsp://[fe80::1]/x", "rtsp", "", "", "fe80::1", -1, "/x"},
        split_case{"rtsp://a:b@c:d@host/p", "rtsp", "c", "d", "host", -1, "/p"},
        split_case{"rtsp://host/p@x:y", "rtsp", "", "", "host", -1, "/p@x:y"},           // '@' in the path
        split_case{"rtsp://h:99999999999999/x", "rtsp", "", "", "h", -1, "/x"},          // port overflow
        split_case{"live/stream", "", "", "", "", -1, "live/stream"},                     // no scheme
        split_case{"rtsp://", "rtsp", "", "", "", -1, ""},
        split_case{"srt:host:9000", "srt", "", "", "host", 9000, ""}));

TEST(UrlSplit, CutsAndAcceptsMissingOutputs)
{
    char host[5];
    char path[4];
    int port = 0;
    // Outputs are cut to their buffer sizes with a terminator: 5 bytes hold "long", 4 hold "/ab".
    url_split("rtsp://longhostname:80/abcdef", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), &port,
              path, sizeof(path));
    EXPECT_STREQ(host, "long");
    EXPECT_STREQ(path, "/ab");
    EXPECT_EQ(port, 80);
    // Null outputs with size 0 are skipped.
    url_split("rtsp://u:p@h:1/x", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0);
    // A null URL still clears host and sets the port to -1.
    url_split(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), &port, path, sizeof(path));
    EXPECT_EQ(port, -1);
    EXPECT_STREQ(host, "");
}

struct decode_case {
    const char *src;
    const char *want;
};

class UrlDecodeTest : public ::testing::TestWithParam<decode_case> {};

TEST_P(UrlDecodeTest, Decodes)
{
    const decode_case &c = GetParam();
    // One byte more than the source, as no decoded case here is longer than its input; 'Z' fill
    // shows the terminator.
    std::vector<char> dst(strlen(c.src) + 1, 'Z');
    int n = url_decode(dst.data(), c.src, static_cast<int>(strlen(c.src)));
    EXPECT_EQ(std::string(dst.data(), static_cast<size_t>(n)), c.want);
    EXPECT_EQ(dst[static_cast<size_t>(n)], '\0');
}

// Malformed escapes are copied as they stand, except that one hex digit followed by a non-hex
// character is decoded alone: "%4g" gives byte 4, then 'g'.
INSTANTIATE_TEST_SUITE_P(Cases, UrlDecodeTest,
                         ::testing::Values(decode_case{"%41%62c", "Abc"}, decode_case{"a+b", "a b"},
                                           decode_case{"abc%4", "abc%4"},  // trailing '%' and one char
                                           decode_case{"100%", "100%"}, decode_case{"%zz", "%zz"},
                                           decode_case{"%4gx", "\x04gx"},  // one hex digit
                                           decode_case{"", ""}));

TEST(UrlEncode, EncodesAndBounds)
{
    char out[64];
    // Space becomes '+', letters, digits and "*-._" stay, '/' and '~' become %2F and %7E: 12 input
    // bytes give 16 output bytes.
    EXPECT_EQ(url_encode("a b/c~*-._Z9", 12, out, sizeof(out)), 16);
    EXPECT_STREQ(out, "a+b%2Fc%7E*-._Z9");
    // Each byte of a multi-byte character is escaped separately, in upper-case hex.
    EXPECT_EQ(url_encode("\xC3\xA9", 2, out, sizeof(out)), 6);
    EXPECT_STREQ(out, "%C3%A9");
    char small[3];
    // A 3-byte buffer holds two characters and the terminator, so encoding stops after "ab" and
    // returns 2.
    EXPECT_EQ(url_encode("abc", 3, small, sizeof(small)), 2);  // stops when full
    EXPECT_STREQ(small, "ab");
    // When an escape would not fit, the call returns 0 with an empty result.
    EXPECT_EQ(url_encode("a/", 2, small, sizeof(small)), 0);  // escape does not fit
    EXPECT_STREQ(small, "");
    // A null source, zero length or zero-size destination each return 0.
    EXPECT_EQ(url_encode(nullptr, 3, out, sizeof(out)), 0);
    EXPECT_EQ(url_encode("abc", 0, out, sizeof(out)), 0);
    EXPECT_EQ(url_encode("abc", 3, out, 0), 0);
}

// Expected return of one sys_getopt call and its option argument.
struct opt_step {
    int result;
    const char *optarg;  // null: expect no argument
};

// An argument vector, the sys_opterr setting, the expected call results and sys_optind after them.
struct opt_case {
    std::vector<std::string> args;
    int opterr;
    std::vector<opt_step> steps;
    int final_optind;
};

class SysGetoptTest : public ::testing::TestWithParam<opt_case> {};

TEST_P(SysGetoptTest, Sequence)
{
    const opt_case &c = GetParam();
    // sys_getopt takes char *, so each argument is copied into writable storage; argv ends with a
    // null pointer as main's does.
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &a : c.args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    for (auto &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // The scanner keeps its position in globals, so they are reset for every case, and sys_opterr
    // is restored to 1 afterwards.
    sys_optind = 1;
    sys_opterr = c.opterr;
    sys_optarg = nullptr;
    for (size_t i = 0; i < c.steps.size(); i++) {
        // Option string: c and l take an argument, h does not.
        int r = sys_getopt(static_cast<int>(c.args.size()), argv.data(), "c:l:h");
        EXPECT_EQ(r, c.steps[i].result) << "step " << i;
        if (r == -1) {
            continue;  // the end of the scan leaves the last argument as it was
        }
        if (c.steps[i].optarg == nullptr) {
            EXPECT_EQ(sys_optarg, nullptr) << "step " << i;
        } else {
            ASSERT_NE(sys_optarg, nullptr) << "step " << i;
            EXPECT_STREQ(sys_optarg, c.steps[i].optarg) << "step " << i;
        }
    }
    EXPECT_EQ(sys_optind, c.final_optind);
    sys_opterr = 1;
}

// '/' works as an option prefix like '-'. A lone "-", "/" or "--" ends the scan with sys_optind
// past it; a plain word ends it without moving. With sys_opterr 1 an unknown letter or missing
// argument gives '?'; with 0 the letter itself returns, with no argument. An unknown letter ends
// the rest of its cluster.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysGetoptTest,
    ::testing::Values(
        opt_case{{"prog", "-c", "file", "-h"}, 1, {{'c', "file"}, {'h', nullptr}, {-1, nullptr}}, 4},
        opt_case{{"prog", "-cfile"}, 1, {{'c', "file"}, {-1, nullptr}}, 2},
        opt_case{{"prog", "-x"}, 1, {{'?', nullptr}, {-1, nullptr}}, 2},
        opt_case{{"prog", "-x"}, 0, {{'x', nullptr}, {-1, nullptr}}, 2},
        opt_case{{"prog", "-hh", "-l", "device"}, 1, {{'h', nullptr}, {'h', nullptr}, {'l', "device"}, {-1, nullptr}}, 4},
        opt_case{{"prog", "-hcfile", "rest"}, 1, {{'h', nullptr}, {'c', "file"}, {-1, nullptr}}, 2},
        opt_case{{"prog", "-hxh"}, 1, {{'h', nullptr}, {'?', nullptr}, {-1, nullptr}}, 2},  // unknown ends the cluster
        opt_case{{"prog", "/h", "/c", "x"}, 1, {{'h', nullptr}, {'c', "x"}, {-1, nullptr}}, 4},
        opt_case{{"prog", "-", "-h"}, 1, {{-1, nullptr}}, 2},
        opt_case{{"prog", "--", "-h"}, 1, {{-1, nullptr}}, 2},
        opt_case{{"prog", "/", "-h"}, 1, {{-1, nullptr}}, 2},
        opt_case{{"prog", "file", "-h"}, 1, {{-1, nullptr}}, 1},
        opt_case{{"prog", "-c"}, 1, {{'?', nullptr}, {-1, nullptr}}, 2},  // missing argument
        opt_case{{"prog", "-c"}, 0, {{'c', nullptr}, {-1, nullptr}}, 2},
        opt_case{{"prog", "-:"}, 1, {{'?', nullptr}, {-1, nullptr}}, 2},
        opt_case{{"prog", "-:"}, 0, {{':', nullptr}, {-1, nullptr}}, 2},
        opt_case{{"prog"}, 1, {{-1, nullptr}, {-1, nullptr}}, 1}));

TEST(TextHelpers, CharacterClassesAndCase)
{
    // '\0' counts as a separator too; '-', '/', '&', '@', brackets, '.' and '_' do not.
    const char seps[] = " \t\r\n,:{}()'\"?<>=;";
    for (const char *p = seps; *p != '\0'; p++) {
        EXPECT_EQ(is_separator(*p), 1) << static_cast<int>(*p);
    }
    EXPECT_EQ(is_separator('\0'), 1);
    for (char c : std::string("aZ9-/&@[]._")) {
        EXPECT_EQ(is_separator(c), 0) << c;
    }
    EXPECT_EQ(is_digits("0123456789"), 1);
    // The empty string counts as all digits.
    EXPECT_EQ(is_digits(""), 1);
    EXPECT_EQ(is_digits("12a"), 0);
    EXPECT_EQ(is_url_char('#'), 1);
    EXPECT_EQ(is_url_char('?'), 0);
    // The conversions work in place on ASCII letters only and return their argument; the UTF-8
    // bytes are left as they are.
    char text[] = "MiXeD\xC3\xA9";
    EXPECT_STREQ(str_to_lower(text), "mixed\xC3\xA9");
    EXPECT_STREQ(str_to_upper(text), "MIXED\xC3\xA9");
}

TEST(HexStrToBin, ConvertsPairs)
{
    uint8_t out[4] = {};
    // Two hex digits per byte, either case; the return value is the byte count.
    EXPECT_EQ(hex_str_to_bin("0fA0", 4, out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(out[1], 0xA0);
    // An invalid digit, or a result longer than the destination (here 5 bytes into 4), gives 0.
    EXPECT_EQ(hex_str_to_bin("0g", 2, out, sizeof(out)), 0);
    EXPECT_EQ(hex_str_to_bin("0011223344", 10, out, sizeof(out)), 0);  // destination too small
}

}  // namespace
