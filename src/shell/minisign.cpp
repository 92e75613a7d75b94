/*
 * Checks a package against a minisign signature with OpenSSL. read_minisign_public_key() unpacks
 * the key file into a key id and an Ed25519 key, which verify_minisign() then uses for two checks:
 * one over the package or its digest, one over the first signature joined with the trusted
 * comment. Both inputs are base64 twice over, once around the whole file and once on the lines
 * inside. Every failure becomes a refusal with its own text and the same reason.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/base64.hpp"

namespace kavex::shell {

namespace {

// Two bytes of algorithm, eight of key id, then the 32-byte key: 42 in all. A signature line has
// the same start and a 64-byte signature, 74 in all.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Status bad(std::string message) { return refuse(message, RefusalReason::download_damaged); }

// The lines of a file, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::string_view signature,
                    std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the message
    // in a single call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string out(64, '\0');
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 64)
        return std::nullopt;
    return out;
}

}  // namespace

// Only the prefix of the comment line is checked, and lines after the second are ignored.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return std::unexpected(bad("the update key is not base64").error());
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(bad("the update key is not a minisign public key").error());
    auto key_line = base64_decode(lines[1]);
    if (!key_line || key_line->size() != kKeyLineBytes || key_line->compare(0, 2, "Ed") != 0)
        return std::unexpected(bad("the update key is not an Ed25519 minisign key").error());
    MinisignPublicKey key;
    std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
    std::copy_n(key_line->begin() + 10, 32, key.key.begin());
    return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64, std::string_view data) {
    auto file = base64_decode(signature_base64);
    if (!file) return bad("the signature is not base64");
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad("the signature is not a minisign signature");
    auto sig_line = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!sig_line || sig_line->size() != kSignatureLineBytes || !global || global->size() != 64)
        return bad("the signature is not a minisign signature");
    const std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return bad("the signature's algorithm is not supported");
    // The id only picks the clearer error message for a wrong key; the proof is the verification
    // below.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig_line->begin() + 2,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return bad("the signature was made with another key");
    const std::string_view signature = std::string_view(*sig_line).substr(10, 64);
    std::optional<std::string> digest;
    // "Ed" signs the package bytes themselves, "ED" their 64-byte BLAKE2b digest. The letter case
    // alone decides which of the two is verified.
    if (algorithm == "ED") {
        digest = blake2b512(data);
        if (!digest) return bad("the package digest could not be computed");
    }
    if (!ed25519_verify(key.key, signature, digest ? std::string_view(*digest) : data))
        return bad("the signature does not match the package");
    // The trusted comment is signed together with the signature.
    std::string signed_comment(signature);
    // The signed text is the 64 raw signature bytes followed by the comment without its prefix, so
    // "trusted comment: abc" gives 67 bytes. The line end is not part of it, which is why
    // lines_of() must strip a "\r" too.
    signed_comment += lines[2].substr(kTrusted.size());
    if (!ed25519_verify(key.key, *global, signed_comment)) return bad("the signature's trusted comment was altered");
    return {};
}

}  // namespace kavex::shell
