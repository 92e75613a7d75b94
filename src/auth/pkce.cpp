#include "auth/pkce.hpp"

#include <openssl/rand.h>

#include "core/base64.hpp"
#include "core/digest.hpp"

namespace kavex::auth {

Result<std::string> random_url_token(std::size_t n) {
    std::string bytes(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        return fail(ErrorCode::INTERNAL, "the secure random source failed");
    return base64url_encode(bytes);
}

Result<std::string> new_code_verifier() { return random_url_token(32); }

std::string code_challenge_s256(std::string_view verifier) {
    Sha256Digest digest = sha256_digest(verifier);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace kavex::auth
