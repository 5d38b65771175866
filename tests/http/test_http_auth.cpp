// Digest and Basic: the published vectors, the server-side checks, the
// client's challenge handling and the Authorization lines it writes.
#include "http_auth.h"

#include "base64.h"
#include "sys_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

HTTP_AUTH_INFO zeroed()
{
    HTTP_AUTH_INFO i;
    memset(&i, 0, sizeof(i));
    return i;
}

void set(char *field, size_t size, const char *value)
{
    snprintf(field, size, "%s", value);
}
#define SET(rec, field, value) set((rec).field, sizeof((rec).field), value)

// RFC 2617 section 3.5 and RFC 7616 section 3.9.1, and the same requests
// with qop left out.
TEST(DigestVectors, PublishedResponses)
{
    struct Case {
        const char *name;
        bool sha256;
        const char *user, *realm, *password, *nonce, *cnonce, *qop, *nc, *uri;
        const char *response;
    };
    const Case cases[] = {
        {"RFC 2617", false, "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "0a4f113b", "auth", "00000001", "/dir/index.html", "6629fae49393a05397450978507c4ef1"},
        {"RFC 7616 MD5", false, "Mufasa", "http-auth@example.org", "Circle of Life",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth",
         "00000001", "/dir/index.html", "8ca523f5e9506fed4657c9700eebdbec"},
        {"RFC 7616 SHA-256", true, "Mufasa", "http-auth@example.org", "Circle of Life",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth",
         "00000001", "/dir/index.html", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char ha1[65];
        char resp[65];
        if (c.sha256) {
            ASSERT_EQ(http_digest_sha256_ha1("SHA-256", c.user, c.realm, c.password, c.nonce, c.cnonce, ha1, 65), 1);
            ASSERT_EQ(http_digest_sha256_response_hex(ha1, c.nonce, c.nc, c.cnonce, c.qop, "GET", c.uri, nullptr,
                                                      resp, 65),
                      1);
        } else {
            ASSERT_EQ(http_digest_ha1("", c.user, c.realm, c.password, c.nonce, c.cnonce, ha1, 33), 1);
            ASSERT_EQ(http_digest_response_hex(ha1, c.nonce, c.nc, c.cnonce, c.qop, "GET", c.uri, nullptr, resp, 33),
                      1);
        }
        EXPECT_STREQ(resp, c.response);

        // The client computation and the server check agree with the vector.
        HTTP_AUTH_INFO cl = zeroed();
        SET(cl, username, c.user);
        SET(cl, password, c.password);
        SET(cl, realm, c.realm);
        SET(cl, nonce, c.nonce);
        SET(cl, cnonce, c.cnonce);
        SET(cl, qop, c.qop);
        SET(cl, nc_text, c.nc);
        SET(cl, uri, c.uri);
        SET(cl, algorithm, c.sha256 ? "SHA-256" : "");
        ASSERT_EQ(c.sha256 ? http_cln_sha256_response(&cl, "GET") : http_cln_md5_response(&cl, "GET"), 1);
        EXPECT_STREQ(cl.response, c.response);

        HTTP_AUTH_INFO srv = zeroed();
        SET(srv, realm, c.realm);
        SET(srv, nonce, c.nonce);
        EXPECT_EQ(http_digest_verify(&cl, &srv, "GET", c.password, c.uri), 1);
    }
}

// RFC 2069-style (no qop): response = H(HA1:nonce:HA2), checked by hand.
TEST(DigestVectors, WithoutQop)
{
    char ha1[33];
    char resp[33];
    ASSERT_EQ(http_digest_ha1(nullptr, "Mufasa", "testrealm@host.com", "Circle Of Life", "", "", ha1, 33), 1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    ASSERT_EQ(http_digest_response_hex(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", "", "GET",
                                       "/dir/index.html", nullptr, resp, 33),
              1);
    EXPECT_STREQ(resp, "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_EQ(http_digest_ha1(nullptr, "a", "b", "c", "", "", ha1, 32), 0);  // no room
}

// A signed-in client record as a real client would send it, for the
// verifier tests below.
struct Exchange {
    HTTP_AUTH_INFO client = zeroed();
    HTTP_AUTH_INFO server = zeroed();

    Exchange(const char *algorithm, const char *qop, const char *uri)
    {
        SET(server, realm, "Vidrelay");
        SET(server, nonce, "5f1c2a9b0d7e4c3a");
        SET(client, username, "admin");
        SET(client, password, "s3cret&<pw");
        SET(client, realm, "Vidrelay");
        SET(client, nonce, "5f1c2a9b0d7e4c3a");
        SET(client, uri, uri);
        SET(client, algorithm, algorithm);
        SET(client, qop, qop);
        EXPECT_EQ(http_calc_auth_digest(&client, "DESCRIBE"), 1);
    }
};

TEST(DigestVerify, AcceptsEveryKnownAlgorithm)
{
    for (const char *alg : {"", "MD5", "md5", "MD5-sess", "SHA-256", "sha-256", "SHA-256-sess", "sha-256-SESS"}) {
        for (const char *qop : {"", "auth"}) {
            SCOPED_TRACE(std::string(alg) + "/" + qop);
            Exchange e(alg, qop, "rtsp://127.0.0.1:8554/duzedirevo");
            EXPECT_EQ(http_digest_verify(&e.client, &e.server, "DESCRIBE", "s3cret&<pw",
                                         "rtsp://127.0.0.1:8554/duzedirevo"),
                      1);
            EXPECT_EQ(http_digest_verify(&e.client, &e.server, "DESCRIBE", "s3cret&<px",
                                         "rtsp://127.0.0.1:8554/duzedirevo"),
                      0);
            EXPECT_EQ(http_digest_verify(&e.client, &e.server, "SETUP", "s3cret&<pw",
                                         "rtsp://127.0.0.1:8554/duzedirevo"),
                      0);
        }
    }
}

TEST(DigestVerify, SessHashesTheHexOfTheFirstHa1)
{
    // H(hex(H(user:realm:pass)):nonce:cnonce), computed independently.
    char base[33];
    ASSERT_EQ(http_digest_ha1("", "u", "r", "p", "n", "c", base, 33), 1);
    char sess[33];
    ASSERT_EQ(http_digest_ha1("MD5-sess", "u", "r", "p", "n", "c", sess, 33), 1);
    char again[33];
    ASSERT_EQ(http_digest_ha1("", base, "n", "c", "", "", again, 33), 1);  // H(base:n:c)
    EXPECT_STREQ(sess, again);
}

TEST(DigestVerify, Refusals)
{
    const char *uri = "rtsp://127.0.0.1/duzedirevo";
    struct Case {
        const char *name;
        void (*tamper)(HTTP_AUTH_INFO &client, HTTP_AUTH_INFO &server);
        const char *request_uri;
        int expected;
    };
    const Case cases[] = {
        {"unchanged", [](HTTP_AUTH_INFO &, HTTP_AUTH_INFO &) {}, uri, 1},
        {"upper-case hex accepted",
         [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) {
             for (char *p = c.response; *p; p++) *p = (char)toupper(*p);
         },
         uri, 1},
        {"path-only uri names the same resource", [](HTTP_AUTH_INFO &, HTTP_AUTH_INFO &) {}, "/duzedirevo", 1},
        {"uri of another resource", [](HTTP_AUTH_INFO &, HTTP_AUTH_INFO &) {}, "rtsp://127.0.0.1/other", 0},
        {"uri prefix only", [](HTTP_AUTH_INFO &, HTTP_AUTH_INFO &) {}, "rtsp://127.0.0.1/duzedirevo/trackID=1", 0},
        {"unknown algorithm", [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) { set(c.algorithm, 32, "SHA-512-256"); }, uri,
         0},
        {"MD5 look-alike", [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) { set(c.algorithm, 32, "MD5x"); }, uri, 0},
        {"other server nonce", [](HTTP_AUTH_INFO &, HTTP_AUTH_INFO &s) { set(s.nonce, 128, "fresh"); }, uri, 0},
        {"other realm", [](HTTP_AUTH_INFO &, HTTP_AUTH_INFO &s) { set(s.realm, 128, "elsewhere"); }, uri, 0},
        {"short response", [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) { c.response[31] = '\0'; }, uri, 0},
        {"empty response", [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) { c.response[0] = '\0'; }, uri, 0},
        {"response with a trailing byte", [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) { strcat(c.response, "0"); }, uri,
         0},
        {"nc changed", [](HTTP_AUTH_INFO &c, HTTP_AUTH_INFO &) { set(c.nc_text, 12, "00000002"); }, uri, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e("", "auth", uri);
        c.tamper(e.client, e.server);
        EXPECT_EQ(http_digest_verify(&e.client, &e.server, "DESCRIBE", "s3cret&<pw", c.request_uri), c.expected);
    }
    Exchange e("", "", uri);
    EXPECT_EQ(http_digest_verify(&e.client, &e.server, "DESCRIBE", "s3cret&<pw", nullptr), 0);
    EXPECT_EQ(http_digest_verify(&e.client, &e.server, "DESCRIBE", nullptr, uri), 0);
}

TEST(DigestVerify, AuthIntOverTheEmptyBody)
{
    HTTP_AUTH_INFO c = zeroed();
    HTTP_AUTH_INFO s = zeroed();
    SET(s, realm, "r");
    SET(s, nonce, "n");
    SET(c, username, "u");
    SET(c, nonce, "n");
    SET(c, uri, "/x");
    SET(c, qop, "auth-int");
    SET(c, cnonce, "cc");
    SET(c, nc_text, "00000001");
    char ha1[33];
    ASSERT_EQ(http_digest_ha1("", "u", "r", "p", "n", "cc", ha1, 33), 1);
    ASSERT_EQ(http_digest_response_hex(ha1, "n", "00000001", "cc", "auth-int", "GET", "/x",
                                       "d41d8cd98f00b204e9800998ecf8427e", c.response, 33),
              1);
    EXPECT_EQ(http_digest_verify(&c, &s, "GET", "p", "/x"), 1);
}

TEST(AuthHeader, ParsesAuthorizationValues)
{
    struct Case {
        const char *value;
        int result;
        const char *qop;
        int nc;
    };
    const Case cases[] = {
        {"Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"/x\", response=\"abc\"", 1, "", 0},
        {"digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"/x\", response=\"abc\", qop=auth, nc=0000001f, "
         "cnonce=\"c\"",
         1, "auth", 31},
        {"Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"/x\", response=\"abc\", qop=auth, nc=00zz",
         0, "auth", 0},
        {"Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"/x\"", 0, "", 0},
        {"Basic YTpi", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        HTTP_AUTH_INFO i = zeroed();
        EXPECT_EQ(http_parse_auth_header(c.value, &i), c.result);
        if (c.result) {
            EXPECT_STREQ(i.username, "a");
            EXPECT_STREQ(i.uri, "/x");
            EXPECT_STREQ(i.qop, c.qop);
            EXPECT_EQ(i.nc, c.nc);
        }
    }
}

TEST(AuthChallenge, ChoosesWhatCanBeAnswered)
{
    struct Case {
        const char *value;
        int result;
        const char *qop;
        const char *algorithm;
        int opaque;
    };
    const Case cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", 1, "auth", "", 0},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 1, "", "", 0},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", 1, "auth", "", 0},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"authx\"", 1, "", "", 0},
        {"DIGEST realm=\"r\", nonce=\"n\", algorithm=SHA-256, opaque=\"o\"", 1, "", "SHA-256", 1},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", 1, "", "MD5-sess", 0},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", 0, "", "SHA-512-256", 0},
        {"Digest realm=\"r\"", 0, "", "", 0},
        {"Digest nonce=\"n\"", 0, "", "", 0},
        {"Basic realm=\"r\"", 0, "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        HTTP_AUTH_INFO i = zeroed();
        EXPECT_EQ(http_parse_auth_challenge(c.value, &i), c.result);
        if (strstr(c.value, "nonce") != nullptr && strstr(c.value, "realm") != nullptr &&
            strncmp(c.value, "Basic", 5) != 0) {
            EXPECT_STREQ(i.qop, c.qop);
            EXPECT_STREQ(i.algorithm, c.algorithm);
            EXPECT_EQ(i.opaque_flag, c.opaque);
        }
    }
}

// Parses the line the client wrote back as the server would.
HTTP_AUTH_INFO parse_line(const char *line)
{
    const char *prefix = "Authorization: ";
    EXPECT_EQ(strncmp(line, prefix, strlen(prefix)), 0);
    std::string value(line + strlen(prefix));
    EXPECT_EQ(value.substr(value.size() - 2), "\r\n");
    value.resize(value.size() - 2);
    HTTP_AUTH_INFO i = zeroed();
    EXPECT_EQ(http_parse_auth_header(value.c_str(), &i), 1) << value;
    return i;
}

TEST(AuthLine, DigestRoundTripAndNonceCount)
{
    HTTP_AUTH_INFO i = zeroed();
    SET(i, username, "admin");
    SET(i, password, "pw");
    SET(i, uri, "rtsp://127.0.0.1/duzedirevo");
    ASSERT_EQ(http_parse_auth_challenge("Digest realm=\"Vidrelay\", nonce=\"abc\", qop=\"auth\", opaque=\"op\"", &i), 1);

    HTTP_AUTH_INFO srv = zeroed();
    SET(srv, realm, "Vidrelay");
    SET(srv, nonce, "abc");
    std::string last_cnonce;
    for (int n = 1; n <= 3; n++) {
        char line[1024];
        int len = http_build_auth_line(HTTP_AUTH_DIGEST, &i, "DESCRIBE", line, sizeof(line));
        ASSERT_GT(len, 0);
        EXPECT_EQ(len, (int)strlen(line));
        EXPECT_EQ(strstr(line, "pw"), nullptr);  // the password itself never travels
        EXPECT_NE(strstr(line, ", opaque=\"op\""), nullptr);
        EXPECT_NE(strstr(line, ", qop=\"auth\", cnonce=\""), nullptr);
        EXPECT_EQ(strstr(line, "algorithm"), nullptr);
        HTTP_AUTH_INFO got = parse_line(line);
        EXPECT_EQ(got.nc, n);
        char nc[12];
        snprintf(nc, sizeof(nc), "%08X", n);
        EXPECT_STREQ(got.nc_text, nc);
        EXPECT_EQ(strlen(got.cnonce), 16u);
        EXPECT_NE(last_cnonce, got.cnonce);
        last_cnonce = got.cnonce;
        EXPECT_EQ(http_digest_verify(&got, &srv, "DESCRIBE", "pw", "rtsp://127.0.0.1/duzedirevo"), 1);
    }
}

TEST(AuthLine, DigestVariants)
{
    struct Case {
        const char *challenge;
        const char *must_have;
        const char *must_not_have;
    };
    const Case cases[] = {
        {"Digest realm=\"r\", nonce=\"n\"", "response=\"", "qop"},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "response=\"", "cnonce"},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess, qop=\"auth\"", ", algorithm=SHA-256-sess\r\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.challenge);
        HTTP_AUTH_INFO i = zeroed();
        SET(i, username, "u");
        SET(i, password, "p");
        SET(i, uri, "/a");
        ASSERT_EQ(http_parse_auth_challenge(c.challenge, &i), 1);
        char line[1024];
        ASSERT_GT(http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, sizeof(line)), 0);
        EXPECT_NE(strstr(line, c.must_have), nullptr) << line;
        if (c.must_not_have != nullptr) {
            EXPECT_EQ(strstr(line, c.must_not_have), nullptr) << line;
        }
        HTTP_AUTH_INFO got = parse_line(line);
        HTTP_AUTH_INFO srv = zeroed();
        SET(srv, realm, "r");
        SET(srv, nonce, "n");
        EXPECT_EQ(http_digest_verify(&got, &srv, "GET", "p", "/a"), 1);
    }
}

TEST(AuthLine, Refusals)
{
    HTTP_AUTH_INFO i = zeroed();
    SET(i, username, "u");
    SET(i, password, "p");
    SET(i, uri, "/a");
    SET(i, realm, "r");
    SET(i, nonce, "n");
    SET(i, response, "0123456789abcdef0123456789abcdef");  // leftover from an earlier request
    char line[1024];

    SET(i, algorithm, "SHA-512-256");
    EXPECT_EQ(http_calc_auth_digest(&i, "GET"), 0);
    EXPECT_EQ(http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, sizeof(line)), 0);
    EXPECT_STREQ(line, "");

    SET(i, algorithm, "");
    SET(i, username, "u\r\nX-Injected: 1");
    EXPECT_EQ(http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, sizeof(line)), 0);
    SET(i, username, "u\"");
    EXPECT_EQ(http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, sizeof(line)), 0);
    SET(i, username, "u");

    EXPECT_EQ(http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, 40), 0);  // does not fit
    EXPECT_EQ(http_build_auth_line(7, &i, "GET", line, sizeof(line)), 0);
}

TEST(AuthLine, BasicCarriesUserAndPassword)
{
    HTTP_AUTH_INFO i = zeroed();
    SET(i, username, "admin");
    SET(i, password, "p:w&rd");
    char line[512];

    int n = http_build_auth_line(HTTP_AUTH_BASIC, &i, "GET", line, sizeof(line));
    ASSERT_GT(n, 0);
    char expected[128];
    char b64[64];
    base64_encode((const uint8_t *)"admin:p:w&rd", 12, b64, sizeof(b64));
    snprintf(expected, sizeof(expected), "Authorization: Basic %s\r\n", b64);
    EXPECT_STREQ(line, expected);

    SET(i, password, "");
    ASSERT_GT(http_build_auth_line(HTTP_AUTH_BASIC, &i, "GET", line, sizeof(line)), 0);
    EXPECT_STREQ(line, "Authorization: Basic YWRtaW46\r\n");  // "admin:"

    SET(i, username, "ad\r\nmin");
    EXPECT_EQ(http_build_auth_line(HTTP_AUTH_BASIC, &i, "GET", line, sizeof(line)), 0);
}

// Nothing this module writes to the log may carry a password or a
// credential line; run the failure paths with the log at TRACE and read it.
TEST(AuthLog, NoSecretsInTheLog)
{
    char dir[] = "/tmp/vr_authlog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base = std::string(dir) + "/auth.log";
    ASSERT_EQ(log_init(base.c_str()), 0);
    log_set_level(VLOG_TRACE);

    HTTP_AUTH_INFO i = zeroed();
    SET(i, username, "admin");
    SET(i, password, "TopSecretPw");
    SET(i, uri, "/a");
    char line[512];
    http_build_auth_line(HTTP_AUTH_BASIC, &i, "GET", line, sizeof(line));
    // The peer that takes only Basic in the clear is named once, whatever
    // the number of connections to it.
    for (int k = 0; k < 3; k++) {
        http_auth_warn_basic_plain("AuthLog", "cam.example", 554);
        http_auth_warn_basic_plain("AuthLog", "cam.example", 8554);
    }
    SET(i, algorithm, "SHA-512-256");
    http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, sizeof(line));
    SET(i, algorithm, "");
    SET(i, realm, "r\n");
    http_build_auth_line(HTTP_AUTH_DIGEST, &i, "GET", line, sizeof(line));
    std::string file = log_current_file();
    log_close();

    FILE *f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    auto count = [&](const std::string &what) {
        size_t c = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            c++;
        }
        return c;
    };
    EXPECT_EQ(count("cam.example:554 offers only Basic authentication: the password crosses the network in clear"),
              1u) << text;
    EXPECT_EQ(count("cam.example:8554 offers only Basic"), 1u) << text;
    EXPECT_EQ(text.find("TopSecretPw"), std::string::npos);
    EXPECT_EQ(text.find("Authorization"), std::string::npos);
    EXPECT_EQ(text.find("YWRtaW46"), std::string::npos);
    std::string cmd = std::string("rm -rf '") + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
