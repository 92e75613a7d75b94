#pragma once
// The Node.js download's fuzz harness: a mirror's release index, its
// SHASUMS256.txt, a file name and a mirror override (CODEX_SETUP_NODE_MIRROR).
// Input: index, NUL, checksum list, NUL, file name, NUL, override.
//
// Checked: nothing crashes; the LTS version reads as a version and makes a
// package name that stays one file name; a digest found is "sha256hex-" and 64
// hexadecimal digits; the mirror chain holds each address once, each an https
// address with a host and without control characters, the built-in ones
// among them.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/semver.hpp"
#include "core/url.hpp"
#include "fuzz/fuzz_input.hpp"
#include "install/node_release.hpp"

namespace kavex::fuzz {

inline bool node_release_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::string_view index = in.until('\0');
    const std::string_view shasums = in.until('\0');
    const std::string_view file_name = in.until('\0');
    const std::string override_text(in.rest());

    std::vector<std::string> names{std::string(file_name)};
    if (auto version = install::latest_lts_version(index)) {
        if (version->empty() || version->front() == 'v' || !parse_semver(*version)) return false;
        const std::string package = install::node_msi_file_name(*version);
        if (!package.starts_with("node-v") || package.find_first_of("/\\") != std::string::npos) return false;
        names.push_back(package);
    }
    for (const auto& name : names) {
        auto digest = install::find_shasum(shasums, name);
        if (!digest) continue;
        constexpr std::string_view prefix = "sha256hex-";
        if (digest->size() != prefix.size() + 64 || !digest->starts_with(prefix)) return false;
        if (!std::all_of(digest->begin() + prefix.size(), digest->end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            }))
            return false;
    }

    const std::vector<std::string> builtin{"https://mirror.example/node"};
    const auto chain = install::mirror_chain(override_text, builtin);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (std::find(chain.begin() + static_cast<std::ptrdiff_t>(i) + 1, chain.end(), chain[i]) != chain.end())
            return false;
        if (std::any_of(chain[i].begin(), chain[i].end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return false;
        auto parsed = url::parse(chain[i]);
        if (!parsed || parsed->scheme() != "https" || !parsed->has_host()) return false;
    }
    // The built-in addresses are always there (an override may name one first).
    for (const auto& b : builtin)
        if (std::find(chain.begin(), chain.end(), b) == chain.end()) return false;
    return true;
}

}  // namespace kavex::fuzz
