#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <new>
#include <stdexcept>

namespace kavex {

namespace {

// The algorithms fetched once: OpenSSL 3 looks each name up in its provider
// tables on every init given the legacy handle, which costs more than the
// digest of a short text.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md != nullptr ? md : fallback;
}
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
    return md;
}
const EVP_MD* sha512_md() {
    static const EVP_MD* const md = fetched("SHA512", EVP_sha512());
    return md;
}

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

Sha256Digest sha256_digest(std::string_view bytes) { return one_shot<32>(sha256_md(), bytes); }

std::string sha256_hex(std::string_view bytes) { return encode_hex(sha256_digest(bytes)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view bytes) {
    Sha256Digest out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
             bytes.size(), out.data(), &length) == nullptr ||
        length != out.size())
        throw std::bad_alloc();
    return out;
}

bool sha256_hex_matches(std::string_view expected, std::string_view bytes) {
    if (expected.size() != 64) return false;
    return sha256_hex(bytes) == expected;
}

std::string sha1_hex(std::string_view bytes) { return encode_hex(one_shot<20>(EVP_sha1(), bytes)); }

std::string md5_hex(std::string_view bytes) { return encode_hex(one_shot<16>(EVP_md5(), bytes)); }

std::string sha512_hex(std::string_view bytes) { return encode_hex(one_shot<64>(sha512_md(), bytes)); }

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

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the secure random source failed");
    return out;
}

std::string random_alnum(std::size_t n) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out = random_bytes(n);
    // 62 does not divide 256; the slight bias does not matter for names.
    for (auto& c : out) c = kChars[static_cast<unsigned char>(c) % kChars.size()];
    return out;
}

namespace {

void* new_context(const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::bad_alloc();
    }
    return ctx;
}

void update_context(void* ctx, std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

// Writes the digest and starts the context afresh.
void finish_context(void* ctx, const EVP_MD* md, std::uint8_t* out) {
    unsigned len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, &len) != 1) throw std::bad_alloc();
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx), md, nullptr);
}

}  // namespace

Sha256::Sha256() : ctx_(new_context(sha256_md())) {}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) { update_context(ctx_, bytes); }
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    finish_context(ctx_, sha256_md(), out.data());
    return out;
}
void Sha256::continue_from(const Sha256& other) {
    if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1)
        throw std::bad_alloc();
}

Sha512::Sha512() : ctx_(new_context(sha512_md())) {}
Sha512::~Sha512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha512::update(std::string_view bytes) { update_context(ctx_, bytes); }
Sha512Digest Sha512::finish() {
    Sha512Digest out{};
    finish_context(ctx_, sha512_md(), out.data());
    return out;
}

}  // namespace kavex
