#include "core/digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace kavex {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::string_view bytes) {
    std::array<std::uint8_t, N> out{};
    unsigned len = 0;
    // EVP_Digest fails only when the library cannot allocate.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        throw std::bad_alloc();
    return out;
}

}  // namespace

Sha256Digest sha256_digest(std::string_view bytes) { return one_shot<32>(EVP_sha256(), bytes); }

std::string sha256_hex(std::string_view bytes) { return encode_hex(sha256_digest(bytes)); }

bool sha256_hex_matches(std::string_view expected, std::string_view bytes) {
    if (expected.size() != 64) return false;
    return sha256_hex(bytes) == expected;
}

std::string sha1_hex(std::string_view bytes) { return encode_hex(one_shot<20>(EVP_sha1(), bytes)); }

std::string sha512_hex(std::string_view bytes) { return encode_hex(one_shot<64>(EVP_sha512(), bytes)); }

std::string encode_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 15];
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) throw std::bad_alloc();
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
    return out;
}

}  // namespace kavex
