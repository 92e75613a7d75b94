#pragma once
// The maker's update site on loopback, over HTTPS with a test CA: the release
// document at /kavex-desktop/updater/linux/x86_64.json and the packages it
// names, signed (minisign, Ed25519) with a key pair made when the feed starts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

// An Ed25519 minisign key pair made at start; nothing is stored.
class UpdateSigningKey {
public:
    UpdateSigningKey();
    ~UpdateSigningKey();
    UpdateSigningKey(const UpdateSigningKey&) = delete;
    UpdateSigningKey& operator=(const UpdateSigningKey&) = delete;

    // The base64 text of the minisign public-key file, as the program compiles it in.
    [[nodiscard]] const std::string& public_key() const { return public_key_; }
    // The base64 text of a minisign signature file over `data` (over its
    // BLAKE2b-512 digest when `prehashed`).
    [[nodiscard]] std::string sign(const std::string& data, bool prehashed = false,
                                   const std::string& trusted_comment = "timestamp:0") const;

private:
    void* key_ = nullptr;  // EVP_PKEY
    std::string key_id_;
    std::string public_key_;
};

struct FakeRelease {
    std::string version = "1.3.0";
    std::string notes = "修复若干问题。";
    std::string package;  // the bytes that are signed
    // What is served instead of `package` (a corrupt download); none: `package`.
    std::optional<std::string> served;
    // The signature offered; none: the feed's own signature of `package`.
    std::optional<std::string> signature;
    // The digest offered; none: the SHA-256 of `package`.
    std::optional<std::string> sha256;
    std::string platform_key = "linux-x86_64";
    std::size_t chunk_bytes = 64 * 1024;  // the package is sent in pieces this large
    Ms chunk_delay{0};                    // wait before each piece
    std::optional<std::string> content_length;  // announced instead of the real length
    bool chunked = false;                        // no length announced
};

class FakeUpdateFeed {
public:
    FakeUpdateFeed();

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    [[nodiscard]] const TestPki& pki() const { return server_.pki(); }
    [[nodiscard]] const UpdateSigningKey& key() const { return key_; }
    // The endpoint template the program is configured with.
    [[nodiscard]] std::string endpoint() const;

    // The release offered from now on; none: the feed answers 204 (no update).
    void offer(std::optional<FakeRelease> release);
    // The release document answers with this status and body instead.
    void break_document(int status, std::string body);

    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    [[nodiscard]] std::size_t package_requests() const;

private:
    Reply answer(const RecordedRequest& r);

    UpdateSigningKey key_;
    mutable std::mutex lock_;
    std::optional<FakeRelease> release_;
    std::optional<std::pair<int, std::string>> broken_;
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer server_;
};

}  // namespace kavex::fakes
