// One-way form of the administrator password and its file layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AdminPasswordHash {
    std::string password_hash;  // as stored: hex digits of the derived key or digest
    bool hash_is_text = true;   // a stored value of another JSON type matches nothing
    std::optional<std::vector<unsigned char>> salt;  // absent in the older plain form
    std::optional<uint32_t> iterations;
};

inline constexpr uint32_t PASSWORD_ITERATIONS = 600000;
// A stored count above this is not run: a file asking for more is invalid.
inline constexpr uint32_t PASSWORD_MAX_ITERATIONS = 5000000;
inline constexpr size_t PASSWORD_SALT_BYTES = 16;

std::string password_hex(const unsigned char* p, size_t n);
bool password_unhex(const std::string& hex, std::vector<unsigned char>& out);

// PBKDF2 with HMAC-SHA-256 over the UTF-8 bytes of the password.
bool password_pbkdf2_sha256(const std::string& password, const std::vector<unsigned char>& salt,
                            uint32_t iterations, size_t key_len, std::vector<unsigned char>& key);
std::string password_sha256_hex(const std::string& password);

// Reads the stored file text; nullopt means no password is set.
std::optional<AdminPasswordHash> password_parse(const std::string& text);
// The one-line file text of a derived-form record.
std::string password_format(const AdminPasswordHash& rec);
// A derived-form record with a fresh salt; nullopt when the random source fails.
std::optional<AdminPasswordHash> password_make(const std::string& password);
// Exact, constant-time comparison of the password's hash with the record.
bool password_matches(const AdminPasswordHash& rec, const std::string& password);
