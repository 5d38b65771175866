// The decoder and encoder a shared source (proxy, pusher) puts in front of
// its sessions when the output block asks for another format than the
// stream's.
#pragma once

#include <cstdint>
#include <new>

#include "sys_log.h"

class CVideoDecoder;
class CVideoEncoder;
struct VIDEO_CFG;

// A decoder and an encoder for one medium, each set up by its init; the
// failure lines name the step. 1 with both made.
template <class Dec, class Enc, class DecInit, class EncInit>
bool make_recode_chain(const char *fn, const char *medium, DecInit dec_init, EncInit enc_init, Dec **dec_out,
                       Enc **enc_out)
{
    auto *dec = new (std::nothrow) Dec();
    if (dec == nullptr) {
        log_print(VLOG_ERROR, "%s, new %s decoder failed\r\n", fn, medium);
        return false;
    }
    if (!dec_init(dec)) {
        log_print(VLOG_ERROR, "%s, %s decoder init failed\r\n", fn, medium);
        delete dec;
        return false;
    }
    auto *enc = new (std::nothrow) Enc();
    if (enc == nullptr) {
        log_print(VLOG_ERROR, "%s, new %s encoder failed\r\n", fn, medium);
        delete dec;
        return false;
    }
    if (!enc_init(enc)) {
        log_print(VLOG_ERROR, "%s, %s encoder init failed\r\n", fn, medium);
        delete enc;
        delete dec;
        return false;
    }
    *dec_out = dec;
    *enc_out = enc;
    return true;
}

// The video chain from the stream's format in to the output block's out;
// extra holds the stream's parameter sets or configuration (extra_len 0:
// none).
bool make_video_recode_chain(const char *fn, const VIDEO_CFG &in, const VIDEO_CFG &out, const uint8_t *extra,
                             int extra_len, CVideoDecoder **dec_out, CVideoEncoder **enc_out);
