// Parameter-set readers and the video size reader over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "h264_parser.h"
#include "h265_parser.h"
#include "media_codec.h"
#include "video_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size);
    int len = static_cast<int>(size);

    h264_parser h264;
    h264_parser_init(&h264);
    h264_nal_info info = {3, 7, len, buf.data()};
    int flag = 0;
    // A zero return from the parser must come with a positive width and height.
    if (h264_parser_parse(&h264, &info, &flag) == 0 && (h264.width <= 0 || h264.height <= 0)) {
        abort();
    }

    h265_parser h265;
    h265_parser_init(&h265);
    h265_parser_parse(&h265, buf.data(), len);

    // The RBSP buffer has one spare byte, and the converted length must not exceed the input
    // length.
    std::vector<uint8_t> rbsp(size + 1);
    if (h265_nal_to_rbsp(buf.data(), len, rbsp.data()) > len) {
        abort();
    }

    // Codec values 0 to 5 each read the same bytes. The sizes they return are discarded.
    for (int codec = 0; codec <= 5; codec++) {
        int w = 0;
        int h = 0;
        avc_parse_video_size(codec, buf.data(), len, &w, &h);
    }
    return 0;
}
