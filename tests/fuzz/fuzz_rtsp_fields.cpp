// Feeds peer text through the request-field parsers the handlers run on it:
// Transport, Range and clock times, the back-channel keys of a stream path
// with the track they make, and the masking of secrets for the log.
// The first byte picks the parser, so one corpus serves all of them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtsp_media_url.h"
#include "rtsp_play.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1024) {
        return 0;
    }
    char text[1025];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    static RUA *rua = static_cast<RUA *>(calloc(1, sizeof(RUA)));
    switch (data[0] % 5) {
    case 0: {
        char value[256];
        strncpy(value, text, sizeof(value) - 1);
        value[sizeof(value) - 1] = '\0';
        rtsp_parse_transport(rua, value, (int)(size & 3));
        break;
    }
    case 1:
        rtsp_parse_range(rua, text);
        break;
    case 2: {
        int64_t seconds = 0;
        rtsp_parse_time(text, &seconds);
        break;
    }
    case 4:
        memset(&rua->bc, 0, sizeof(rua->bc));
        strncpy(rua->path, text, sizeof(rua->path) - 1);
        rua->path[sizeof(rua->path) - 1] = '\0';
        rtsp_bc_parse_codec(rua);
        rtsp_sdp_backchannel(rua);
        break;
    default: {
        char out[2048];
        rtsp_mask_secrets(text, out, (int)(size % sizeof(out)) + 1);
        break;
    }
    }
    return 0;
}
