/*
 * Turns the administrator password into a salted PBKDF2-HMAC-SHA-256 key stored as hex, and still
 * accepts unsalted SHA-256 hex records. password_make draws a random salt and derives a 32-byte
 * key, and password_format writes the record as one JSON line. password_parse reads that text
 * back, treating malformed or empty values as no password. password_matches recomputes the hash
 * with the record's salt and count and compares the results in constant time.
 */
#include "password_store.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

// Two lowercase digits per byte, high nibble first: byte 0x3F becomes "3f".
std::string password_hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Either case is accepted; an odd length or any non-hex character fails. Empty input succeeds and
// leaves out empty.
bool password_unhex(const std::string& hex, std::vector<unsigned char>& out)
{
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

bool password_pbkdf2_sha256(const std::string& password, const std::vector<unsigned char>& salt,
                            uint32_t iterations, size_t key_len, std::vector<unsigned char>& key)
{
    // The upper bound keeps the count within the int that the OpenSSL call takes.
    if (iterations < 1 || iterations > 0x7fffffffu)
        return false;
    key.assign(key_len, 0);
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(key_len), key.data()) == 1;
}

std::string password_sha256_hex(const std::string& password)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), md);
    return password_hex(md, sizeof(md));
}

std::optional<AdminPasswordHash> password_parse(const std::string& text)
{
    // A byte-order mark is not JSON; such a file sets no password.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    auto it = j.find("password_hash");
    if (it == j.end())
        return std::nullopt;
    const nlohmann::json& h = *it;
    // Null, false, zero, an empty string and an empty array or object all count as no password
    // set.
    bool empty = h.is_null() || (h.is_boolean() && !h.get<bool>()) ||
                 (h.is_number() && h.get<double>() == 0.0) ||
                 (h.is_string() && h.get_ref<const std::string&>().empty()) ||
                 ((h.is_array() || h.is_object()) && h.empty());
    if (empty)
        return std::nullopt;
    AdminPasswordHash rec;
    if (h.is_string()) {
        rec.password_hash = h.get<std::string>();
    } else {
        // A non-string value is kept as its JSON text with hash_is_text false, so password_matches
        // rejects every password for it.
        rec.hash_is_text = false;
        rec.password_hash = h.dump();
    }
    auto s = j.find("salt");
    // A salt key makes the record the derived form. The salt must be hex and iterations an integer
    // from 1 to PASSWORD_MAX_ITERATIONS, or the whole file counts as no password. Without a salt,
    // iterations is ignored.
    if (s != j.end()) {
        std::vector<unsigned char> salt;
        if (!s->is_string() || !password_unhex(s->get<std::string>(), salt))
            return std::nullopt;
        auto n = j.find("iterations");
        if (n == j.end() || !n->is_number_integer())
            return std::nullopt;
        // Negative integers are held as signed and rejected by v < 1; values read as unsigned are
        // range-checked without a sign conversion.
        if (n->is_number_unsigned()) {
            uint64_t v = n->get<uint64_t>();
            if (v < 1 || v > PASSWORD_MAX_ITERATIONS)
                return std::nullopt;
            rec.iterations = static_cast<uint32_t>(v);
        } else {
            int64_t v = n->get<int64_t>();
            if (v < 1 || v > static_cast<int64_t>(PASSWORD_MAX_ITERATIONS))
                return std::nullopt;
            rec.iterations = static_cast<uint32_t>(v);
        }
        rec.salt = std::move(salt);
    }
    return rec;
}

std::string password_format(const AdminPasswordHash& rec)
{
    std::string salt = rec.salt ? password_hex(rec.salt->data(), rec.salt->size()) : std::string();
    // The key order and spacing are fixed; a record with no count is written with
    // PASSWORD_ITERATIONS.
    return "{\"password_hash\": \"" + rec.password_hash + "\", \"salt\": \"" + salt +
           "\", \"iterations\": " + std::to_string(rec.iterations.value_or(PASSWORD_ITERATIONS)) + "}";
}

std::optional<AdminPasswordHash> password_make(const std::string& password)
{
    std::vector<unsigned char> salt(PASSWORD_SALT_BYTES);
    // If the random source fails, no record is made, so the password is never stored unsalted.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return std::nullopt;
    std::vector<unsigned char> key;
    // 32 bytes is the SHA-256 output length, which gives 64 hex digits.
    if (!password_pbkdf2_sha256(password, salt, PASSWORD_ITERATIONS, 32, key))
        return std::nullopt;
    AdminPasswordHash rec;
    rec.password_hash = password_hex(key.data(), key.size());
    rec.salt = std::move(salt);
    rec.iterations = PASSWORD_ITERATIONS;
    return rec;
}

bool password_matches(const AdminPasswordHash& rec, const std::string& password)
{
    if (!rec.hash_is_text)
        return false;
    std::string computed;
    if (rec.salt) {
        std::vector<unsigned char> key;
        // A salted record without an iteration count matches no password.
        if (!rec.iterations || !password_pbkdf2_sha256(password, *rec.salt, *rec.iterations, 32, key))
            return false;
        computed = password_hex(key.data(), key.size());
    } else {
        computed = password_sha256_hex(password);
    }
    // CRYPTO_memcmp needs equal lengths, so a length mismatch fails first; after that, the time
    // taken does not depend on where the digits differ.
    if (computed.size() != rec.password_hash.size())
        return false;
    return CRYPTO_memcmp(computed.data(), rec.password_hash.data(), computed.size()) == 0;
}
