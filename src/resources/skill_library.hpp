#pragma once
// The skill library: the user's agent skills kept under the data folder's
// skill-library and copied into the skills folders of Codex, Claude Code,
// Gemini CLI and OpenCode.
//
//   installed/<name>/               the library's copy of a skill
//   receipts/<id>-<client>.json     the revision copied into a client
//   origins/<id>.json               where a skill installed from GitHub came from
//   backups/<backup id>/<name>/     an uninstalled skill, or the copy an update replaced
//   disabled-copies/<id>/<stamp>-<client>/   a verified copy of a client's copy taken when it was disabled
//
// A skill's id is the SHA-256 hex of its folder name; its revision the digest
// of its files. Nothing is destroyed that the library did not put there:
// enabling never writes over a client's folder, disabling refuses a client
// copy that changed since, and every removal is preceded by a verified copy.
// Of the uninstall and update backups and of the disabled copies the newest
// few of each skill are kept.
//
// Every operation here holds the skill library lock from its first look to
// its last write; the helpers it calls take none.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"
#include "resources/skill_origin.hpp"

namespace kavex::resources {

// Of each skill's uninstall and update backups, and of its disabled copies,
// this many of the newest stay; older ones go when a new one is made.
inline constexpr std::size_t kKeptSkillBackups = 5;
inline constexpr std::size_t kKeptDisabledCopies = 5;

inline constexpr std::string_view kSkillIdInvalid = "技能标识无效。";
inline constexpr std::string_view kSkillGone = "技能已移除，请刷新列表。";
inline constexpr std::string_view kSkillClientUnknown = "不支持的技能客户端。";
inline constexpr std::string_view kSkillRevisionStale = "技能内容已变化，请刷新。";
inline constexpr std::string_view kSkillNoOrigin = "此技能没有远程来源，请使用文件夹导入。";
inline constexpr std::string_view kSkillOriginInvalid = "技能来源记录无效。";
inline constexpr std::string_view kSkillOriginStale = "技能库内容与远程安装记录不同，请先备份本地修改。";
inline constexpr std::string_view kSkillDirNameRule = "技能目录名请使用字母、数字、点、连字符或下划线，且不能以点开头。";

// The paths of one operation, built afresh for each call.
struct SkillLibrary {
    std::filesystem::path root;  // <data folder>/skill-library
    std::filesystem::path codex;
    std::filesystem::path claude;
    std::map<std::string, std::filesystem::path> extra;  // "gemini", "opencode"
    const Clock* clock = &real_clock();

    [[nodiscard]] std::filesystem::path installed() const { return root / "installed"; }
    [[nodiscard]] std::filesystem::path receipt_path(std::string_view id, std::string_view client) const;
    [[nodiscard]] std::filesystem::path origin_path(std::string_view id) const;
    [[nodiscard]] std::filesystem::path backups() const { return root / "backups"; }
    [[nodiscard]] std::filesystem::path disabled_copies() const { return root / "disabled-copies"; }
    // The folders enabling a skill created in the clients' homes (CreatedFolders).
    [[nodiscard]] std::filesystem::path created_folders() const { return root / "created-folders.json"; }
    // The clients in the order every operation walks them.
    [[nodiscard]] std::vector<std::string> clients() const;
};

// Each folder passed through resolve_through_existing.
SkillLibrary skill_library_at(const std::filesystem::path& root, const std::filesystem::path& codex,
                              const std::filesystem::path& claude, const std::filesystem::path& gemini,
                              const std::filesystem::path& opencode);
// From the environment: the data folder, the Codex home, the Claude
// configuration folder, the Gemini home and the OpenCode configuration folder.
SkillLibrary open_skill_library();
// Clears what killed copies and disables left in the clients' homes and the
// library, as every skill operation does first (the start's sweep).
Status clear_dead_skill_copies(const SkillLibrary& library);

// <client dir>/skills/<directory>.
Result<std::filesystem::path> client_skill_path(const SkillLibrary& library, std::string_view directory,
                                                std::string_view client);

// A library skill as the front end sees it.
struct SkillRecord {
    std::string id;
    std::string name;
    std::string description;
    std::string directory;
    std::string revision;
    // Every client: "enabled", "changed", "disabled" or "unmanaged", in key order.
    std::map<std::string, std::string> targets;
    // Installed from a repository, with its origin recorded: an update can be
    // looked for (a folder imported from this machine has nowhere to look).
    bool remote = false;

    static auto json_record() {
        using S = SkillRecord;
        return json::record<S>("SkillView", json::lenient, json::field("id", &S::id), json::field("name", &S::name),
                               json::field("description", &S::description), json::field("directory", &S::directory),
                               json::field("revision", &S::revision), json::field("targets", &S::targets),
                               json::field("remote", &S::remote).defaulted());
    }
    friend bool operator==(const SkillRecord&, const SkillRecord&) = default;
};

// A client's skill folder that is not an enabled copy of a library skill.
struct UnmanagedSkill {
    std::string id;  // SHA-256 hex of "<client>:<folder name>"
    std::string agent;
    std::string directory;
    std::string name;
    std::string description;

    static auto json_record() {
        using U = UnmanagedSkill;
        return json::record<U>("UnmanagedSkillView", json::lenient, json::field("id", &U::id),
                               json::field("agent", &U::agent), json::field("directory", &U::directory),
                               json::field("name", &U::name), json::field("description", &U::description));
    }
    friend bool operator==(const UnmanagedSkill&, const UnmanagedSkill&) = default;
};

struct SkillBackup {
    std::string id;         // the backup folder's name
    std::string directory;  // the skill folder inside it

    static auto json_record() {
        return json::record<SkillBackup>("SkillBackupView", json::lenient, json::field("id", &SkillBackup::id),
                                         json::field("directory", &SkillBackup::directory));
    }
    friend bool operator==(const SkillBackup&, const SkillBackup&) = default;
};

struct SkillListing {
    std::vector<SkillRecord> managed;
    std::vector<UnmanagedSkill> unmanaged;
    std::vector<SkillBackup> backups;
    std::vector<std::string> warnings;  // library skills, then clients, then backups

    static auto json_record() {
        using L = SkillListing;
        return json::record<L>("SkillListing", json::lenient, json::field("managed", &L::managed),
                               json::field("unmanaged", &L::unmanaged), json::field("backups", &L::backups),
                               json::field("warnings", &L::warnings));
    }
    friend bool operator==(const SkillListing&, const SkillListing&) = default;
};

// Unlocked helpers, for callers that hold the lock.
Result<std::filesystem::path> find_installed_skill(const SkillLibrary& library, std::string_view id);
Result<SkillRecord> describe_installed_skill(const SkillLibrary& library, const std::filesystem::path& folder);
// Copies a folder, verified, into installed/<directory>, which must not exist.
Result<SkillRecord> install_skill_folder(const SkillLibrary& library, const std::filesystem::path& source,
                                         std::string_view directory);
// Keeps the newest backups of the skill named `directory`.
void prune_skill_backups(const SkillLibrary& library, std::string_view directory);

Result<SkillListing> list_skills(const SkillLibrary& library);
Result<std::string> read_skill_document(const SkillLibrary& library, std::string_view id);
Result<RemoteSource> read_skill_remote_source(const SkillLibrary& library, std::string_view id);
Status set_skill_enabled(const SkillLibrary& library, std::string_view id, std::string_view expected_revision,
                         std::string_view client, bool enabled);
Result<SkillBackup> uninstall_skill(const SkillLibrary& library, std::string_view id,
                                    std::string_view expected_revision);
Result<SkillRecord> restore_skill_backup(const SkillLibrary& library, std::string_view backup_id);
Result<SkillRecord> import_skill_directory(const SkillLibrary& library, const std::filesystem::path& folder);
Result<SkillRecord> import_client_skill(const SkillLibrary& library, std::string_view unmanaged_id);

}  // namespace kavex::resources
