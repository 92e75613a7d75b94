#pragma once
// What the user sees of a client file before a binding is applied: only the
// part the binding concerns, never a key or token. And the scrub of a known
// secret out of an error before it leaves a binding flow.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::binding {

// The Codex config.toml summary: only the connection keys of the file, as
// TOML text; none when the text is not valid TOML. Supplied by the Codex
// integration, which owns the format-preserving TOML editor.
using CodexConfigSummary =
    std::function<std::optional<std::string>(std::string_view config_text, std::string_view provider_id)>;

// The display text of one file: "文件尚不存在" without content; Codex's
// auth.json is never shown; Codex's config.toml as its summary; any other
// file (Claude Code's settings.json and config.json) as the credential and
// model members of its "env" object, credentials as "[已隐藏]". `secret` is
// the connection's secret (or the placeholder rendered in its place).
std::string preview_tool_config_file(const std::filesystem::path& path, const std::optional<std::string>& content,
                                     std::string_view provider_id, std::string_view secret,
                                     const CodexConfigSummary& summarize_codex);

// Every non-overlapping occurrence of the secret, scanning from the start,
// replaced by "[已隐藏]"; an empty secret changes nothing.
std::string hide_secret(std::string text, std::string_view secret);

// The error with every occurrence of the secret replaced by "[已隐藏]" in its
// message and params, and the result passed through the core redaction.
KavexError scrub_error_secret(const KavexError& error, std::string_view secret);

}  // namespace kavex::binding
