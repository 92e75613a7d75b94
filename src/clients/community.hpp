#pragma once
// Pi and OpenClaw (JSONC), Oh My Pi and Hermes (YAML) bound to a local
// provider: where each keeps its models, what the file must hold with the
// program's provider "kavex-morvane" in it, and what it must hold again when
// the binding is undone. JSONC goes through the comment-preserving editor;
// YAML is changed one top-level section at a time, every other byte kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/local_dispatch.hpp"
#include "core/error.hpp"

namespace kavex::clients {

inline constexpr std::string_view kCommunityProvider = "kavex-morvane";
inline constexpr std::uint64_t kCommunityFileCap = 1'048'576;
inline constexpr std::string_view kCommunityChanged = "客户端配置在应用后发生变化，已停止恢复以保留当前内容。";
inline constexpr std::string_view kCommunityYamlRefusal =
    "YAML 配置存在不支持的结构或注释，已保留原文件。请先手动检查配置。";

// The configuration file of "pi", "omp", "hermes" or "openclaw"; absolute.
Result<std::filesystem::path> community_config_path(std::string_view client_id);
Result<std::string> write_community_provider(std::string_view client_id, const LocalProviderWrite& write);
// The text the file must receive; none: remove the file.
Result<std::optional<std::string>> restore_community_provider(std::string_view client_id,
                                                              const LocalProviderRestore& restore);

// Whether an Oh My Pi profile name is valid (with or without the test of
// the Windows device names).
bool valid_omp_profile(std::string_view name, bool check_device_names = true);

}  // namespace kavex::clients
