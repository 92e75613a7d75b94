#pragma once
// The maker's release document, as the update check reads it: the version it
// offers, and for this platform the package's address, minisign signature and
// SHA-256. It comes from the network, so nothing in it is trusted before the
// package it names has passed its digest and signature.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace kavex::shell {

struct ReleaseOffer {
    std::string version;          // without a leading "v"
    std::string current_version;  // the running version as the check sees it
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    std::string sha256;
};

enum class ReleaseRefusal { NoPlatform, Other };

// Nothing newer than `running` (monostate), an offer for `platform`
// ("<target>-<arch>", looked up in "platforms" when the document has that
// member), or why it cannot serve.
std::variant<std::monostate, ReleaseOffer, ReleaseRefusal> read_release_document(std::string_view body,
                                                                                  std::string_view platform,
                                                                                  std::string_view running);

// The member's text; none when it is missing or not a string.
std::optional<std::string> string_member(const json::Value& v, std::string_view key);

}  // namespace kavex::shell
