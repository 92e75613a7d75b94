#pragma once
// The folder routines every skill operation stands on: the folder-name rule,
// the refusal of links on a path, the walk and digest of a skill tree with its
// limits, SKILL.md and its front matter, the listings of the library's and a
// client's skill folders, ownership receipts, the names of backup folders and
// the verified copy of a tree.
//
// A skill's revision is a digest of its files' relative paths and contents
// only, so a copy anywhere digests the same. Agents run what a skill folder
// holds: a copy therefore never appears half written at its target (it is
// made beside it, verified, then moved into place whole) and never writes
// into a folder that already exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/writer_mark.hpp"
#include "resources/library_records.hpp"

namespace kavex::resources {

inline constexpr int kSkillMaxDepth = 16;
inline constexpr std::size_t kSkillMaxFiles = 1000;
inline constexpr std::uint64_t kSkillMaxBytes = 33'554'432;     // 32 MiB
inline constexpr std::uint64_t kSkillManifestMax = 524'288;     // 512 KiB
inline constexpr std::size_t kSkillNameMaxChars = 160;
inline constexpr std::size_t kSkillDescriptionMaxChars = 600;

inline constexpr std::string_view kSkillPathLinked = "技能路径包含符号链接，请在真实目录中操作。";
inline constexpr std::string_view kSkillDirNotPlain = "技能目录必须是普通目录，不能是符号链接。";
inline constexpr std::string_view kSkillTreeLinked = "技能中存在符号链接，未导入或修改。";
inline constexpr std::string_view kSkillTooDeep = "技能子目录超过 16 层。";
inline constexpr std::string_view kSkillTooLarge = "技能超过 32 MiB 或 1000 个文件。";
inline constexpr std::string_view kSkillGrewWhileRead = "技能文件读取时超过大小限制。";
inline constexpr std::string_view kSkillPathInvalid = "技能路径无效。";
inline constexpr std::string_view kSkillManifestMissing = "所选目录缺少 SKILL.md。";
inline constexpr std::string_view kSkillManifestUnreadable = "SKILL.md 不是可读取的普通文本文件或超过 512 KiB。";
inline constexpr std::string_view kSkillReceiptDamaged = "技能归属记录损坏，请保留原目录并检查记录。";
inline constexpr std::string_view kSkillBackupIncomplete = "技能备份不完整，请保留备份目录检查。";
inline constexpr std::string_view kSkillSourceChanged = "技能源目录已变化，请刷新后重试。";
inline constexpr std::string_view kSkillTargetInvalid = "技能目标无效。";
inline constexpr std::string_view kSkillTargetTaken = "技能目标已存在或无法创建，未覆盖原目录。";
inline constexpr std::string_view kSkillChangedWhileCopied = "复制时技能内容发生变化，请刷新。";
inline constexpr std::string_view kSkillDirNameInvalid = "技能目录名无效。";

// 1 to 100 bytes of ASCII letters, digits, '.', '-' and '_', not starting with '.'.
bool is_skill_folder_name(std::string_view name) noexcept;
// The folder-name rule, and a name a restore can create on any platform.
bool is_valid_skill_dir_name(std::string_view name) noexcept;
// The skill id of an installed folder's name: SHA-256 hex of its bytes.
std::string skill_id_for_name(std::string_view name);

// Path order of the skill listings and the digest: component by component,
// each compared by bytes; a path whose components begin another's sorts first.
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The deepest existing ancestor (links followed) made canonical, the missing
// components appended again; the path unchanged when nothing exists, a
// component on the way up has no name, or canonicalising fails.
std::filesystem::path resolve_through_existing(const std::filesystem::path& path);
// Refuses the path when it or any existing folder above it is a link.
Status reject_linked_path(const std::filesystem::path& path);

struct SkillTreeDigest {
    std::string digest;                      // 64 lower-case hex
    std::vector<std::filesystem::path> files;  // relative to the top folder, in digest order
};

// Collects the files below `folder` (relative to `top`) with the depth, file
// and size limits; a link anywhere is refused.
Status scan_skill_tree(const std::filesystem::path& top, const std::filesystem::path& folder, int depth,
                       std::vector<std::filesystem::path>& files, std::uint64_t& size);
Result<SkillTreeDigest> digest_skill_tree(const std::filesystem::path& folder);

// SKILL.md of the folder: a regular file of at most 512 KiB, UTF-8.
// `in_repository` names the file for a folder unpacked from a repository
// (which the user never saw), as "GitHub 仓库 owner/name 中的 path/SKILL.md".
Result<std::string> read_skill_manifest(const std::filesystem::path& folder, std::string_view in_repository = {});

struct SkillFrontMatter {
    std::string name;         // at most 160 characters; the folder's name by default
    std::string description;  // at most 600 characters; empty by default
};
// The front matter of a SKILL.md text.
SkillFrontMatter parse_skill_front_matter(std::string_view text, std::string default_name);
Result<SkillFrontMatter> read_skill_front_matter(const std::filesystem::path& folder,
                                                 std::string_view in_repository = {});

// The skill folders of installed/ or of one backup folder, in path order; a
// missing folder lists nothing.
Result<std::vector<std::filesystem::path>> list_library_skill_dirs(const std::filesystem::path& folder);
// The skill folders of a client's skills folder (links followed), below its
// canonical path, in path order; a folder that cannot be looked at lists nothing.
Result<std::vector<std::filesystem::path>> list_client_skill_dirs(const std::filesystem::path& folder);
// The one skill folder's name inside an uninstall backup.
Result<std::string> backup_skill_name(const std::filesystem::path& backup);
// None when no receipt is there.
Result<std::optional<SkillReceipt>> read_skill_receipt(const std::filesystem::path& path);

// Copies the source, which must digest to `expected`, to `target`, which must
// not exist; on success the target holds exactly the files of the digest.
Status copy_skill_tree(const std::filesystem::path& source, std::string_view expected,
                       const std::filesystem::path& target);
// Copies the listed files from the source into `target` (an existing folder),
// then checks that both digest to `expected`.
Status copy_skill_files(const std::vector<std::filesystem::path>& files, const std::filesystem::path& source,
                        const std::filesystem::path& target, std::string_view expected);
// Where a disable moves a client's copy before it removes it: this folder in
// the client's home, each copy named "<writer mark>-<disable tag>".
inline constexpr std::string_view kDisableStaging = ".kavex-disabled-skills";
// The writer mark of a staged copy's name ("<mark>-<anything>"), none for other names.
std::optional<WriterMark> marked_leftover(std::string_view name);
// Removes the folder if it is empty (a staging folder nothing uses now).
void remove_empty_staging_folder(const std::filesystem::path& folder);
// Removes from a client's home (or the library's root) the staged copies of
// killed copies and disables, and their folders once empty.
void remove_dead_skill_copies(const std::filesystem::path& home);
// Removes a folder with everything in it; links inside are removed, never followed.
Status remove_skill_tree(const std::filesystem::path& folder);
// Moves a folder to a path where nothing stands (one rename).
Status move_skill_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// "%Y%m%d%H%M%S" and the nine-digit nanosecond of the second, in UTC.
std::string skill_backup_stamp(SystemTime t);
// Nanoseconds since 1970 in decimal; 0 outside 64 bits.
std::string unix_nanos_text(SystemTime t);
// The uninstall backup of `name`: "<stamp>-<name>".
std::string uninstall_backup_id(SystemTime t, std::string_view name);
// The backup an update leaves: the skill id's first 12 characters, "-", the nanoseconds.
std::string update_backup_id(std::string_view skill_id, SystemTime t);
// SHA-256 hex of "<id>:<nanoseconds>".
std::string disable_tag(std::string_view skill_id, SystemTime t);

}  // namespace kavex::resources
