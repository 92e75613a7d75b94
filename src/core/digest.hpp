#pragma once
// Digests (OpenSSL 3) and their lower-case hexadecimal text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavex {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256_digest(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// True exactly when `expected` is the 64 lower-case digits of the bytes' SHA-256
// (upper-case digits never match).
bool sha256_hex_matches(std::string_view expected, std::string_view bytes);

// HMAC-SHA256 of the bytes under the key.
Sha256Digest hmac_sha256(std::string_view key, std::string_view bytes);

std::string sha1_hex(std::string_view bytes);
// Only where a peer names bytes by it (S3's ETag of a single PUT); never a check of its own.
std::string md5_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);

// Two lower-case digits per byte, no separator.
std::string encode_hex(std::string_view bytes);
template <std::size_t N>
std::string encode_hex(const std::array<std::uint8_t, N>& bytes) {
    return encode_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// n bytes from the system's secure random source.
std::string random_bytes(std::size_t n);
// n random ASCII letters and digits (names of temporary files and folders).
std::string random_alnum(std::size_t n);

// A SHA-256 computed over pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Sha256Digest finish();
    // Takes over what `other` has digested so far, in place of its own: two
    // digests of texts that share their start digest that start once.
    void continue_from(const Sha256& other);

private:
    void* ctx_;
};

// A SHA-512 computed over pieces.
class Sha512 {
public:
    Sha512();
    ~Sha512();
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;
    void update(std::string_view bytes);
    Sha512Digest finish();

private:
    void* ctx_;
};

}  // namespace kavex
