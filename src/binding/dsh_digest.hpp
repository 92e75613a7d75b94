#pragma once
// The digest that summarises DeepSeek Harness's configuration files, so that a
// change made since the front end was shown them is seen before a write or a
// restore: SHA-256 hex of the compact JSON array of the home folder's path and
// an object from each target name (in byte order) to its text or null.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kavex::binding {

using DshTexts = std::map<std::string, std::optional<std::string>, std::less<>>;

// Refused when the home path is not UTF-8.
Result<std::string> digest_dsh_target(const std::filesystem::path& home, const DshTexts& texts);
// DSH bytes that are not UTF-8.
KavexError dsh_encoding_error();

}  // namespace kavex::binding
