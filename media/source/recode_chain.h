// The decoder and encoder a shared source (proxy, pusher) puts in front of
// its sessions when the output block asks for another format than the
// stream's.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "sys_log.h"

struct AVFrame;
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

// Turns a JPEG picture that RFC 2435 cannot carry as it is (4:4:4 or other
// sampling, optimised Huffman tables, progressive, 12-bit tables) into a
// baseline 4:2:0 picture with the standard tables, through a decoder and an
// encoder kept for the pictures that follow. One user at a time.
class CJpegRecode {
public:
    CJpegRecode() = default;
    ~CJpegRecode();
    CJpegRecode(const CJpegRecode &) = delete;
    CJpegRecode &operator=(const CJpegRecode &) = delete;

    // width and height: the picture's frame header (a change makes a new
    // chain); fps paces the encoder's rate control. 1 with *out and
    // *out_len set to the new picture, valid until the next call.
    int recode(const uint8_t *data, int len, int width, int height, double fps, const uint8_t **out,
               int *out_len);

private:
    static void onDecoded(AVFrame *frame, void *user);
    static void onEncoded(uint8_t *data, int len, int kind, void *user);
    void close();

    CVideoDecoder *m_pDecoder = nullptr;
    CVideoEncoder *m_pEncoder = nullptr;
    int m_nWidth = 0;
    int m_nHeight = 0;
    bool m_bEncodeFailed = false;
    std::vector<uint8_t> m_picture;
};
