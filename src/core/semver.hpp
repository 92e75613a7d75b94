#pragma once
// Semantic Versioning 2.0.0 versions: the exact grammar (no leading zeros in
// numbers or numeric pre-release identifiers, no empty identifiers) and its
// precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavex {

// major.minor.patch[-pre][+build]; pre and build keep their dotted text.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// None unless the whole text is one version.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata does not count, a pre-release ranks below its
// release, identifiers compare numerically when both are numeric.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);
// Precedence, then build metadata: none ranks below some, identifiers compare
// as pre-release ones do. Equal only when every part is equal.
std::strong_ordering semver_order_with_build(const SemVer& a, const SemVer& b);
// The canonical text: major.minor.patch[-pre][+build].
std::string semver_text(const SemVer& v);

}  // namespace kavex
