#pragma once
// Keeps a target inside the Codex home: every component below the home must
// be a plain name, and no folder on the way may be a link, so that a write
// meant for Codex's store never lands elsewhere.

#include <filesystem>

#include "core/error.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kTargetOutsideHome = "记录目标不在当前 Codex 数据目录中。";
inline constexpr std::string_view kTargetPathInvalid = "记录目标路径无效。";
inline constexpr std::string_view kTargetThroughLink = "记录目标包含目录连接或符号链接。";

// The base joined with the target's components below it. Missing components
// are accepted (the target may be about to be created).
Result<fs::path> resolve_contained_path(const fs::path& base, const fs::path& target);

}  // namespace kavex::migrate
