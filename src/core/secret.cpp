#include "core/secret.hpp"

#include <openssl/crypto.h>

namespace kavex {

void wipe_string(std::string& s) noexcept {
    // Growing to the capacity never reallocates, and lets the whole buffer be
    // cleansed without writing past the string's size.
    s.resize(s.capacity());
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace kavex
