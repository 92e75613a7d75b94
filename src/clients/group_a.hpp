#pragma once
// Kimi Code (TOML), MiniMax (YAML), Qoder and Qoder CN (JSONC) and Grok Build
// (TOML) bound to a local provider: where each keeps its configuration, what
// the file must hold with the program's provider "kavex_desktop" in it, and
// what it must hold again when the binding is undone. Pure text work through
// the format-preserving editors, so the user's comments, other providers and
// layout survive; the caller reads and writes the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/local_dispatch.hpp"
#include "core/error.hpp"
#include "core/yaml/document.hpp"

namespace kavex::clients {

inline constexpr std::string_view kGroupAProvider = "kavex_desktop";
inline constexpr std::string_view kGroupARefusal = "客户端配置无效、存在冲突或不支持此协议，已停止写入。";
inline constexpr std::string_view kContextWindowRequired = "请填写该模型的实际最大上下文（正整数）。";

// The configuration file of "kimi", "mcode", "qoder", "qoder_cn" or "grokbuild".
Result<std::filesystem::path> group_a_config_path(std::string_view client_id);
// The variable's value when set and not empty, else the home folder joined
// with `folder`; must be absolute.
Result<std::filesystem::path> resolve_client_dir(const char* variable, std::string_view folder);

Result<std::string> write_group_a_provider(std::string_view client_id, const LocalProviderWrite& write);
// The text the file must receive; none: it must not exist.
Result<std::optional<std::string>> restore_group_a_config(std::string_view client_id,
                                                          const LocalProviderRestore& restore);

// The value node under `key` of a mapping node, and the mapping under it.
const yaml::Node* yaml_entry_value(const yaml::Node& mapping, std::string_view key);
const yaml::Node* yaml_entry_mapping(const yaml::Node& mapping, std::string_view key);

}  // namespace kavex::clients
