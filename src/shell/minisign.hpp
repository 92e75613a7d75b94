#pragma once
// Minisign signatures of update packages: the public key and the signature
// as base64 texts of a minisign key file and signature file, checked with
// Ed25519 (the plain form, and the form over the package's BLAKE2b-512
// digest), the key id, and the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::shell {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// From the base64 text of a public-key file ("untrusted comment: ...\n<key line>\n").
Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file);

// Whether `signature_base64` (the base64 text of a signature file) is a valid
// signature of `data` by `key`. Fails with a message saying what is wrong.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64, std::string_view data);

}  // namespace kavex::shell
