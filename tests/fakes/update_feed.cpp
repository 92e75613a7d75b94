/*
 * Plays an update server over HTTPS: it describes one release in a JSON document, signs the
 * package in minisign's format with a key made at run time, and serves the package bytes. A test
 * offers a release, and both the document and the download are derived from it when a request
 * arrives. Signature, digest, length and served bytes can each be overridden, so that a client
 * meets data that do not agree. The release and the broken document are shared with the server's
 * thread under one lock.
 */
#include "fakes/update_feed.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include <fmt/format.h>

namespace kavex::fakes {

namespace {

std::string b64(std::string_view bytes) {
    // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
    // writes; its result leaves the NUL out. 42 bytes give 56 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Prints the id as a little-endian number, last byte first: the bytes 01 02 become "0201".
std::string hex_upper_le(std::string_view id) {
    std::string out;
    for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", static_cast<unsigned char>(id[i]));
    return out;
}

std::string sha256_hex_of(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

std::string ed25519_sign(void* key, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    // `len` goes in as the capacity and comes back as the length written.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key)) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw std::runtime_error("ed25519 signing failed");
    return sig;
}

// Returns the 64 raw bytes, not hex, as they are what gets signed for a prehashed signature.
std::string blake2b512_of(std::string_view data) {
    std::string out(64, '\0');
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string json_escape(std::string_view s) { return json_str(s); }

}  // namespace

UpdateSigningKey::UpdateSigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    key_ = key;
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    key_id_.resize(8);
    // The id is random and not derived from the key. sign() writes the same id, which is how a
    // verifier pairs a signature with this key.
    RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
    // Algorithm, id and raw key: 2 + 8 + 32 = 42 bytes.
    std::string key_line = "Ed" + key_id_ + std::string(reinterpret_cast<const char*>(raw), len);
    std::string file = "untrusted comment: minisign public key " + hex_upper_le(key_id_) + "\n" + b64(key_line) + "\n";
    // The whole text file is encoded once more, so the key line inside it is base64 twice over.
    public_key_ = b64(file);
}

UpdateSigningKey::~UpdateSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string UpdateSigningKey::sign(const std::string& data, bool prehashed, const std::string& trusted_comment) const {
    // "ED" below marks a signature over the BLAKE2b-512 hash, "Ed" one over the data itself; the
    // mark has to match what was signed here.
    const std::string signature = ed25519_sign(key_, prehashed ? blake2b512_of(data) : data);
    // The second signature covers the first one's raw bytes and the trusted comment, so a change
    // to either makes it fail.
    const std::string global = ed25519_sign(key_, signature + trusted_comment);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64(std::string(prehashed ? "ED" : "Ed") + key_id_ + signature) + "\ntrusted comment: " +
                       trusted_comment + "\n" + b64(global) + "\n";
    return b64(file);
}

FakeUpdateFeed::FakeUpdateFeed() : server_(ScriptedServer::Options{.tls = true, .pki = std::nullopt}) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

std::string FakeUpdateFeed::endpoint() const {
    // An ordinary literal, not a format string, so the double braces reach the client as
    // placeholders. answer() knows the path with "linux" and "x86_64" filled in.
    return origin() + "/kavex-desktop/updater/{{target}}/{{arch}}.json";
}

void FakeUpdateFeed::offer(std::optional<FakeRelease> release) {
    std::lock_guard lock(lock_);
    release_ = std::move(release);
    // A new offer also ends an earlier break_document().
    broken_.reset();
}

void FakeUpdateFeed::break_document(int status, std::string body) {
    std::lock_guard lock(lock_);
    // Only the document is replaced; the package of the current release can still be fetched.
    broken_.emplace(status, std::move(body));
}

std::size_t FakeUpdateFeed::package_requests() const {
    std::size_t n = 0;
    // Counts by path alone, so requests for a version no longer offered, which get a 404, are
    // included.
    for (const auto& r : server_.requests())
        if (r.target.starts_with("/packages/")) ++n;
    return n;
}

Reply FakeUpdateFeed::answer(const RecordedRequest& r) {
    std::lock_guard lock(lock_);
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/kavex-desktop/updater/linux/x86_64.json") {
        if (broken_) return Reply::text(broken_->first, broken_->second, "application/json");
        if (!release_) return Reply::empty(204);
        const FakeRelease& rel = *release_;
        // Signature and digest are made from `package`, even when `served` sends other bytes
        // below; that yields a download that fails verification.
        const std::string signature = rel.signature.value_or(key_.sign(rel.package));
        const std::string digest = rel.sha256.value_or(sha256_hex_of(rel.package));
        const std::string url = origin() + "/packages/kavex-" + rel.version;
        // Doubled braces stand for single ones. The placeholders have no quotation marks around
        // them because json_escape() adds its own.
        std::string doc = fmt::format(
            R"({{"version":{},"notes":{},"pub_date":"2026-12-01T00:00:00Z","platforms":{{{}:{{"url":{},"signature":{},"sha256":{}}}}}}})",
            json_escape(rel.version), json_escape(rel.notes), json_escape(rel.platform_key), json_escape(url),
            json_escape(signature), json_escape(digest));
        return Reply::json(200, doc);
    }
    // Only the current version's path matches, so a URL from an earlier offer gets the 404.
    if (release_ && path == "/packages/kavex-" + release_->version) {
        const FakeRelease& rel = *release_;
        const std::string& bytes = rel.served ? *rel.served : rel.package;
        Reply reply;
        reply.status = 200;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        // Cuts the bytes into segments, each with the delay before it: 2500 bytes at 1000 give
        // 1000, 1000 and 500. `chunk_bytes` has to be at least 1, as the loop advances by it.
        for (std::size_t at = 0; at < bytes.size(); at += rel.chunk_bytes)
            reply.body.push_back(Segment{bytes.substr(at, rel.chunk_bytes), rel.chunk_delay});
        reply.framing = rel.chunked ? Reply::Framing::Chunked : Reply::Framing::Length;
        // Takes effect with Length framing only, where it can announce a length the body does not
        // have.
        reply.content_length = rel.content_length;
        return reply;
    }
    return Reply::text(404, "not found");
}

}  // namespace kavex::fakes
