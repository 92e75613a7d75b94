#pragma once
// The walk that reads an installed skill folder into a backup: every file
// below it by portable relative path ("/" separators), its content in base64.
// Links, deep trees and oversized content stop the walk instead of being
// skipped, so a backup never holds part of a skill.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/error.hpp"

namespace kavex::backup {

inline constexpr std::uint64_t kSkillFileCap = 33'554'432;       // one file
inline constexpr std::uint64_t kCollectionBytesCap = 67'108'864;  // every skill of one collection
inline constexpr std::size_t kSnapshotFileCap = 1000;             // files of one skill
inline constexpr int kSkillDepthCap = 16;

using SkillFiles = std::map<std::string, std::string>;  // relative path -> base64

// Adds every file below `folder` to `files` and its size to `bytes` (shared by
// every skill of a collection). The first call passes the skill folder as both
// folders and depth 0.
Status snapshot_skill_tree(const std::filesystem::path& root, const std::filesystem::path& folder, SkillFiles& files,
                           std::uint64_t& bytes, int depth);

}  // namespace kavex::backup
