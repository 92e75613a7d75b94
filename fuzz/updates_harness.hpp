#pragma once
// The update check's fuzz harness: the maker's release document, and a
// minisign public key and signature file with the data they are said to
// sign. Input: document, NUL, key, NUL, signature, NUL, data.
//
// Checked: nothing crashes; an offer is newer than the running version and
// carries a version that reads as one; a signature that verifies for the data
// does not verify for any other data.

#include <string>
#include <string_view>
#include <variant>

#include "core/semver.hpp"
#include "fuzz/fuzz_input.hpp"
#include "shell/minisign.hpp"
#include "shell/release_document.hpp"

namespace kavex::fuzz {

inline constexpr std::string_view kFuzzRunningVersion = "1.4.0";

inline bool updates_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::string_view document = in.until('\0');
    const std::string_view key_text = in.until('\0');
    const std::string_view signature = in.until('\0');
    const std::string_view data = in.rest();

    auto read = shell::read_release_document(document, "linux-x86_64", kFuzzRunningVersion);
    if (auto* offer = std::get_if<shell::ReleaseOffer>(&read)) {
        auto offered = parse_semver(offer->version);
        if (!offered || offer->version.starts_with('v')) return false;
        if (semver_precedence(*offered, *parse_semver(kFuzzRunningVersion)) != std::strong_ordering::greater)
            return false;
    }
    // The same document read again gives the same kind of answer.
    if (shell::read_release_document(document, "linux-x86_64", kFuzzRunningVersion).index() != read.index())
        return false;

    auto key = shell::read_minisign_public_key(key_text);
    if (!key) return true;
    if (!shell::verify_minisign(*key, signature, data)) return true;
    std::string other(data);
    other.push_back('\n');
    if (shell::verify_minisign(*key, signature, other)) return false;
    if (!data.empty()) {
        other = std::string(data);
        other[0] = static_cast<char>(other[0] ^ 1);
        if (shell::verify_minisign(*key, signature, other)) return false;
    }
    return true;
}

}  // namespace kavex::fuzz
