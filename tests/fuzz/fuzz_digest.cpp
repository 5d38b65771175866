// libFuzzer target: Authorization and WWW-Authenticate values as a peer
// may send them, through the server check and the client's answer.
#include "http_auth.h"

#include <cstdint>
#include <cstring>
#include <string>

// The same input is used twice: first as a client's Authorization value checked by the server
// side, then as a server's challenge answered by the client side.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Inputs above 8192 bytes are dropped before anything is parsed.
    if (size > 8192) {
        return 0;
    }
    std::string value(reinterpret_cast<const char *>(data), size);  // a header value ends at NUL

    HTTP_AUTH_INFO client;
    memset(&client, 0, sizeof(client));
    if (http_parse_auth_header(value.c_str(), &client)) {
        HTTP_AUTH_INFO server;
        memset(&server, 0, sizeof(server));
        strcpy(server.realm, "Vidrelay");
        strcpy(server.nonce, "0123456789abcdef");
        // The first check uses the URI the client sent and the second a fixed one, so both reach
        // the check against the same realm, nonce and password.
        http_digest_verify(&client, &server, "DESCRIBE", "password", client.uri);
        http_digest_verify(&client, &server, "DESCRIBE", "password", "rtsp://127.0.0.1/duzedirevo");
    }

    HTTP_AUTH_INFO cln;
    memset(&cln, 0, sizeof(cln));
    strcpy(cln.username, "admin");
    strcpy(cln.password, "password");
    strcpy(cln.uri, "rtsp://127.0.0.1/duzedirevo");
    if (http_parse_auth_challenge(value.c_str(), &cln)) {
        char line[2048];
        int n = http_build_auth_line(HTTP_AUTH_DIGEST, &cln, "DESCRIBE", line, sizeof(line));
        // Traps when the builder reports a negative length, a length that fills the whole buffer,
        // or a non-zero length that differs from the string actually written.
        if (n < 0 || n >= (int)sizeof(line) || (n > 0 && (int)strlen(line) != n)) {
            __builtin_trap();
        }
    }
    // Runs on the structure the challenge parse may already have filled, taking the raw value and
    // its length.
    http_get_digest_params(value.c_str(), (int)value.size(), &cln);
    return 0;
}
