// Base64, hex and the three digests, checked against the published vectors
// and against Python's hashlib/base64 as an independent oracle.
#include "base64.h"
#include "sys_hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// buf holds up to 99 bytes as hex plus the terminator, enough for a 32-byte SHA-256 digest.
std::string hex(const uint8_t *d, int n)
{
    char buf[200];
    EXPECT_EQ(bin_to_hex_str(d, n, buf, sizeof(buf)), 1);
    return buf;
}

// Feeds data to a digest in the given piece sizes and returns the hex text.
template <int N>
std::string digest_chunked(void (*init)(HASH_CTX *), void (*update)(HASH_CTX *, const void *, unsigned),
                           int (*final)(HASH_CTX *, uint8_t *), const std::vector<uint8_t> &data,
                           const std::vector<unsigned> &pieces)
{
    // The pieces must add up to data.size(); zero-length pieces test update calls that add
    // nothing.
    HASH_CTX ctx;
    init(&ctx);
    size_t off = 0;
    for (unsigned p : pieces) {
        update(&ctx, data.data() + off, p);
        off += p;
    }
    uint8_t out[N];
    // final must report success with 1 for every input.
    EXPECT_EQ(final(&ctx, out), 1);
    return hex(out, N);
}

std::string md5_hex(const std::vector<uint8_t> &d, const std::vector<unsigned> &pieces)
{
    return digest_chunked<MD5_DIGEST_LEN>(md5_init, md5_update, md5_final, d, pieces);
}
std::string sha1_hex(const std::vector<uint8_t> &d, const std::vector<unsigned> &pieces)
{
    return digest_chunked<SHA1_DIGEST_LEN>(sha1_init, sha1_update, sha1_final, d, pieces);
}
std::string sha256_hex(const std::vector<uint8_t> &d, const std::vector<unsigned> &pieces)
{
    return digest_chunked<SHA256_DIGEST_LEN>(sha256_init, sha256_update, sha256_final, d, pieces);
}

// The terminator is left out, so "" gives an empty input.
std::vector<uint8_t> bytes(const char *s)
{
    return std::vector<uint8_t>(s, s + strlen(s));
}

// One piece covering all the data, the single-update baseline.
std::vector<unsigned> whole(size_t n)
{
    return {(unsigned)n};
}

// Known answers for the empty message, "abc" and the 56-byte message whose padding spills into a
// second 64-byte block, each hashed in one update.
TEST(Digest, PublishedVectors)
{
    struct Case {
        const char *input;
        const char *md5;
        const char *sha1;
        const char *sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case &c : cases) {
        auto d = bytes(c.input);
        EXPECT_EQ(md5_hex(d, whole(d.size())), c.md5) << c.input;
        EXPECT_EQ(sha1_hex(d, whole(d.size())), c.sha1) << c.input;
        EXPECT_EQ(sha256_hex(d, whole(d.size())), c.sha256) << c.input;
    }
}

TEST(Digest, FinalWithoutInitFailsCleanly)
{
    // A context with a null pointer as its first member stands for one never initialised;
    // md5_final must refuse it and zero the output instead of leaving the 0xAA fill.
    HASH_CTX ctx = {nullptr, 1};
    uint8_t out[MD5_DIGEST_LEN];
    memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(md5_final(&ctx, out), 0);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0);
    }
}

// Expected texts for one input: three hex digests and its base64.
struct Oracle {
    std::string md5, sha1, sha256, b64;
};

// Runs Debian's python3 over all inputs at once: hashlib and base64 are an
// implementation independent of OpenSSL's EVP calling shape and of our
// base64 code.
std::vector<Oracle> python_oracle(const std::vector<std::vector<uint8_t>> &inputs)
{
    // mkdtemp replaces the XXXXXX in place, giving a private directory for the input file.
    char dir[] = "/tmp/vr_hash_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    std::string in_path = std::string(dir) + "/in.bin";
    FILE *f = fopen(in_path.c_str(), "wb");
    for (const auto &v : inputs) {
        // Each record is a 2-byte big-endian length and then the bytes, the layout the Python loop
        // reads, so inputs must stay below 65536 bytes; 300 bytes gives 0x01 0x2C.
        uint8_t len[2] = {(uint8_t)(v.size() >> 8), (uint8_t)v.size()};
        fwrite(len, 1, 2, f);
        if (!v.empty()) {
            fwrite(v.data(), 1, v.size(), f);
        }
    }
    fclose(f);
    // Python prints one line per record, with "-" in place of an empty base64 text so the stream
    // read below always finds four fields.
    std::string cmd =
        "/usr/bin/python3 -c '\n"
        "import sys, hashlib, base64\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "i = 0\n"
        "while i < len(d):\n"
        "    n = d[i] * 256 + d[i + 1]; b = d[i + 2:i + 2 + n]; i += 2 + n\n"
        "    print(hashlib.md5(b).hexdigest(), hashlib.sha1(b).hexdigest(), hashlib.sha256(b).hexdigest(),\n"
        "          base64.b64encode(b).decode() or \"-\")\n"
        "' " + in_path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<Oracle> out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        text.append(buf, n);
    }
    // A nonzero status means Python failed, and the oracle is then incomplete.
    EXPECT_EQ(pclose(p), 0);
    unlink(in_path.c_str());
    rmdir(dir);
    std::istringstream is(text);
    Oracle o;
    while (is >> o.md5 >> o.sha1 >> o.sha256 >> o.b64) {
        // Restores the empty base64 text that "-" stood for.
        if (o.b64 == "-") {
            o.b64.clear();
        }
        out.push_back(o);
    }
    return out;
}

// Random pieces that add up to n, including zero-length pieces.
std::vector<unsigned> random_pieces(size_t n, std::mt19937 &rng)
{
    std::vector<unsigned> pieces;
    size_t left = n;
    while (left > 0) {
        // Each piece is drawn from 0 to min(left, 130), so it never overshoots n; 130 spans more
        // than two 64-byte blocks, so pieces start and end at any offset within a block.
        unsigned p = std::uniform_int_distribution<unsigned>(0, (unsigned)std::min<size_t>(left, 130))(rng);
        pieces.push_back(p);
        left -= p;
    }
    // A last empty update just before final.
    pieces.push_back(0);
    return pieces;
}

TEST(Digest, AgreesWithPythonOverLengthsAndChunkings)
{
    // The fixed seed makes the inputs and chunkings repeat from run to run.
    std::mt19937 rng(20240611);
    std::vector<std::vector<uint8_t>> inputs;
    // Lengths 0 to 300 cover the padding cases around 55, 56 and 64 bytes and their multiples.
    for (int len = 0; len <= 300; len++) {
        std::vector<uint8_t> v(len);
        for (auto &b : v) {
            b = (uint8_t)rng();
        }
        inputs.push_back(v);
    }
    auto oracle = python_oracle(inputs);
    // Also fails when Python cannot run, since the oracle then comes back short or empty.
    ASSERT_EQ(oracle.size(), inputs.size());

    for (size_t i = 0; i < inputs.size(); i++) {
        const auto &v = inputs[i];
        for (int round = 0; round < 3; round++) {
            // Round 0 hashes in one piece and rounds 1 and 2 use random chunkings; each must give
            // the same digest.
            auto pieces = round == 0 ? whole(v.size()) : random_pieces(v.size(), rng);
            ASSERT_EQ(md5_hex(v, pieces), oracle[i].md5) << "len " << v.size();
            ASSERT_EQ(sha1_hex(v, pieces), oracle[i].sha1) << "len " << v.size();
            ASSERT_EQ(sha256_hex(v, pieces), oracle[i].sha256) << "len " << v.size();
        }

        // base64 both ways, with a destination of exactly the size needed.
        std::vector<char> text(oracle[i].b64.size() + 1);
        unsigned tl = base64_encode(v.data(), (unsigned)v.size(), text.data(), (unsigned)text.size());
        ASSERT_EQ(tl, oracle[i].b64.size());
        ASSERT_STREQ(text.data(), oracle[i].b64.c_str());
        // One byte short of the text and its terminator: encoding must return 0 rather than
        // truncate.
        EXPECT_EQ(base64_encode(v.data(), (unsigned)v.size(), text.data(), (unsigned)text.size() - 1), 0u);

        std::vector<uint8_t> back(v.size() + 1);
        // Decoding the tl characters must give exactly v.size() bytes into a buffer with one byte
        // to spare.
        int bl = base64_decode(text.data(), tl, back.data(), (unsigned)back.size());
        ASSERT_EQ(bl, (int)v.size());
        // The empty case skips memcmp, since an empty vector may have no data pointer.
        ASSERT_TRUE(v.empty() || memcmp(back.data(), v.data(), v.size()) == 0);
    }
}

TEST(Base64, EncodeEdges)
{
    char out[16];
    // Three bytes need four characters plus the terminator: size 5 fits, while 4 and 0 are
    // refused.
    EXPECT_EQ(base64_encode((const uint8_t *)"abc", 3, out, 5), 4u);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(base64_encode((const uint8_t *)"abc", 3, out, 4), 0u);
    EXPECT_EQ(base64_encode((const uint8_t *)"abc", 3, out, 0), 0u);
    const uint8_t zero = 0;
    EXPECT_EQ(base64_encode(&zero, 1, out, sizeof(out)), 4u);
    EXPECT_STREQ(out, "AA==");
    char group[4];
    // The group form writes exactly four characters with no terminator, hence the explicit length.
    base64_encode_group((const uint8_t *)"abc", group);
    EXPECT_EQ(std::string(group, 4), "YWJj");
}

TEST(Base64, DecodeRules)
{
    struct Case {
        const char *text;
        unsigned dst_size;
        int result;
        const char *bytes;
    };
    const Case cases[] = {
        {"YW Jj", 16, 3, "abc"},          // outside characters are skipped
        {"YWJj", 2, -1, nullptr},         // full while input remains
        {"YWJj", 3, 3, "abc"},            // exactly fits
        {"QQ==", 1, -1, nullptr},         // padding still unread when full
        {"QQ==", 2, 1, "A"},
        {"", 4, 0, ""},
        {"QQ==QUI=", 8, 3, "AAB"},        // '=' closes a group, the next one starts fresh
        {"Q\xc3\xa9Q", 4, 1, "A"},        // bytes >= 0x80 are skipped
    };
    for (const Case &c : cases) {
        uint8_t out[16] = {0};
        // Each case decodes its whole text into a destination of dst_size bytes.
        int r = base64_decode(c.text, (unsigned)strlen(c.text), out, c.dst_size);
        EXPECT_EQ(r, c.result) << c.text;
        // Bytes are compared only on success, since failed cases carry no expected bytes.
        if (c.bytes != nullptr && r >= 0) {
            EXPECT_EQ(std::string((char *)out, r), c.bytes) << c.text;
        }
    }
    // The length limit wins over the text.
    uint8_t out[8];
    // Length 4 limits decoding to "YWJj", three bytes, although the text holds more.
    EXPECT_EQ(base64_decode("YWJjZGVm", 4, out, sizeof(out)), 3);
}

TEST(Base64, Check)
{
    // Accepted: one group with two pads; refused: three pads, a three-character text and empty
    // text.
    EXPECT_EQ(base64_check("QQ==", 4), 1);
    EXPECT_EQ(base64_check("Q===", 4), 0);
    EXPECT_EQ(base64_check("QQQ", 3), 0);
    EXPECT_EQ(base64_check("", 0), 0);
    // '=' does not count as a base64 character here, and neither does '-'.
    EXPECT_EQ(is_base64_char('+'), 1);
    EXPECT_EQ(is_base64_char('='), 0);
    EXPECT_EQ(is_base64_char('-'), 0);
}

TEST(Hex, Text)
{
    const uint8_t b[2] = {0x0F, 0xA0};
    char out[5];
    // Two lowercase hex characters per byte plus the terminator: 2 bytes need 5, and with 4 the
    // call returns 0.
    EXPECT_EQ(bin_to_hex_str(b, 2, out, 5), 1);
    EXPECT_STREQ(out, "0fa0");
    EXPECT_EQ(bin_to_hex_str(b, 2, out, 4), 0);
}

}  // namespace
