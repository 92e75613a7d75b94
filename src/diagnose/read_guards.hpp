#pragma once
// Small checks many features share before they act on a client's files: the
// guarded read of a configuration file and its digest, the tool's saved key,
// and the confirmations that what the user saw in a diagnosis still holds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::diagnose {

inline constexpr std::string_view kNotPlainConfig = "配置目标不是普通文件，已停止以保护现有数据";

// The file's bytes; none when nothing is at the path. It is opened without
// following a link and judged on the open file itself, so a link or a folder
// (and a FIFO, socket or device, whose reads never end) is refused without a
// byte of its target read.
Result<std::optional<std::string>> read_config_file_guarded(const std::filesystem::path& path);
// The lower-case hex SHA-256 of those bytes, none when the file is missing.
Result<std::optional<std::string>> read_config_file_digest(const std::filesystem::path& path);

// The key the tool's binding keeps in the vault.
Result<SecretString> load_tool_credential(const Vault& vault, const std::optional<settings::AppliedBinding>& binding);
// Passes when the tool's binding is still the one the user confirmed, field by field.
Status ensure_binding_unchanged(const std::optional<settings::AppliedBinding>& current,
                                const settings::AppliedBinding& expected);
// Passes when the recommended line is still the one the user confirmed (never an empty id).
Status ensure_recommendation_unchanged(std::string_view now, std::string_view expected);

}  // namespace kavex::diagnose
