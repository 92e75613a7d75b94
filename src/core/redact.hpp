#pragma once
// Keeps secrets from leaving in clear text: scrubbing free text, and the short
// display form of a known secret.

#include <string>
#include <string_view>

namespace kavex {

// Replaces every API key, JSON Web Token and bearer or authorization credential
// with "[REDACTED]". Matching ignores letter case.
std::string redact_secrets(std::string_view text);
// More than 10 characters: the first 6, "…" and the last 4; otherwise one "*"
// per character.
std::string mask_secret(std::string_view secret);

}  // namespace kavex
