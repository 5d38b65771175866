// libFuzzer target: the in-place XML scanner and tree builder, then the
// lookups and the serialiser over whatever tree came out.
#include "xml_node.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void walk(XMLN *node, int depth, bool text_only)
{
    for (XMLN *c = node->f_child; c != nullptr; c = c->next) {
        if (text_only && c->data != nullptr && (int)strlen(c->data) != c->dlen) {
            abort();  // text length must match what the scanner reported
        }
        xml_attr_get(c, "a");
        if (depth < 64) {
            walk(c, depth + 1, text_only);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20) {
        return 0;
    }
    // The scanner needs a zero byte after the text, as the file reader gives it.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    XMLN *root = xxx_jxml_parse(buf.data(), (int)size);
    if (root == nullptr) {
        return 0;
    }
    walk(root, 0, memchr(data, 0, size) == nullptr);
    xml_node_get(root, "rtsp_port");
    xml_node_get_ns(root, "x:user");
    int bound = xml_calc_buf_len(root);
    if (bound > 0 && bound < (8 << 20)) {
        std::vector<char> out(bound);
        int n = xml_write_buf(root, out.data(), bound);
        if (n < 0 || n >= bound) {
            abort();  // the bound must always be enough
        }
    }
    xml_node_del(root);
    return 0;
}
