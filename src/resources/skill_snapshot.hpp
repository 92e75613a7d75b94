#pragma once
// A skill folder as a resource backup carries it: a sorted map from each
// file's relative path ('/' between components) to its content in standard
// base64. Every path must be one that a restore can create on any platform,
// and the walk refuses links, deep trees and oversized content instead of
// skipping them, so a backup never holds part of a skill.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::resources {

inline constexpr std::uint64_t kSnapshotFileMax = 33'554'432;       // 32 MiB, one file
inline constexpr std::size_t kSnapshotSkillFiles = 1000;            // files of one skill
inline constexpr std::uint64_t kSnapshotCollectionMax = 67'108'864;  // 64 MiB over all skills

inline constexpr std::string_view kSnapshotTooDeep = "技能目录超过 16 层。";
inline constexpr std::string_view kSnapshotLinked = "技能包含符号链接，未创建备份。";
inline constexpr std::string_view kSnapshotNotUtf8 = "技能文件名不是 UTF-8。";
inline constexpr std::string_view kSnapshotNotPortable = "技能包含不能跨平台恢复的文件名。";
inline constexpr std::string_view kSnapshotFileChanged = "技能文件已变化。";

// A backup's limits, each refusal naming the limit and the skill or file
// ("<skill folder>/<relative path>") that passed it.
std::string snapshot_file_too_large(std::string_view file, std::uint64_t size);
std::string snapshot_skill_too_many_files(std::string_view skill);
std::string snapshot_all_too_large(std::string_view file, std::uint64_t total);
// A size as the refusals say it: "32 MiB", "40.5 MiB", "12 KiB", "900 字节".
std::string size_words(std::uint64_t bytes);

// 1 to 1000 bytes, at most 17 '/'-separated components, each of 1 to 200
// bytes, not "." or "..", not ending in a space or '.', without control
// characters or any of \ : < > " | ? *, and no reserved device name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, any case, before the first '.').
bool is_portable_relative_path(std::string_view text) noexcept;

// Why a backup could not carry a skill file at this relative path ('/'
// between components): kSnapshotNotUtf8 or kSnapshotNotPortable; none when it
// can. The backup walk and the skill install both ask it, so that nothing the
// library takes in stops a later backup.
std::optional<std::string_view> skill_file_path_refusal(std::string_view relative) noexcept;

using SkillFileMap = std::map<std::string, std::string>;  // relative path -> base64

// Adds every file below `folder` (depth levels under `root`, the skill
// folder) to `files`, counting their sizes into `bytes`, shared by all skills
// of one collection. A name that is not portable is refused with the path it
// has in the backup ("<skill folder>/<relative path>") after the message, so
// the user can find the file.
Status snapshot_skill_tree(const std::filesystem::path& root, const std::filesystem::path& folder, SkillFileMap& files,
                           std::uint64_t& bytes, int depth = 0);

}  // namespace kavex::resources
