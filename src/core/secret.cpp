#include "core/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace kavex {

void wipe_string(std::string& s) noexcept {
    // Growing to the capacity never reallocates, and lets the whole buffer be
    // cleansed without writing past the string's size.
    s.resize(s.capacity());
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void append_wiped(std::string& s, std::string_view more) {
    if (s.capacity() - s.size() < more.size()) {
        std::string grown;
        grown.reserve(std::max(s.size() + more.size(), 2 * s.capacity()));
        grown.append(s);
        wipe_string(s);
        s.swap(grown);
    }
    s.append(more);
}

}  // namespace kavex
