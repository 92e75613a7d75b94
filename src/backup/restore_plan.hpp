#pragma once
// What a restore of a backup would do. A restore only adds: each resource of
// the backup whose identifier this machine lacks is added, every resource
// that exists here keeps its local version, nothing local is removed. The
// plan holds the complete new content of every file a restore writes and the
// keys it puts into the vault; its preview shows one line per resource and a
// token that digests every input of the decision, so that the restore can
// refuse when anything changed since the user confirmed the preview.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "settings/settings_records.hpp"

namespace kavex::backup {

inline constexpr std::string_view kRestoreHandlePrefix = "resource-backup-";
inline constexpr std::string_view kAddedMaskedKey = "••••••••";
inline constexpr std::string_view kMergeOnlyNote =
    "仅合并缺失资源；同标识资源保留本机版本。导入后请按需切换服务商或启用资源。";
inline constexpr std::string_view kNotIncludedNote =
    "不包含账户登录、会话历史、客户端原配置与启用恢复记录、技能卸载备份及远程更新来源。项目目录仅恢复登记，不复制文件。";

struct RestorePreviewEntry {
    std::string kind;    // "服务商", "统一网关", "servers", "prompts", "projects", "技能"
    std::string name;
    std::string action;  // "add" or "skip"

    static auto json_record() {
        using E = RestorePreviewEntry;
        return json::record<E>("RestorePreviewEntry", json::strict, json::field("kind", &E::kind),
                               json::field("name", &E::name), json::field("action", &E::action));
    }
    friend bool operator==(const RestorePreviewEntry&, const RestorePreviewEntry&) = default;
};

struct RestorePreview {
    std::string token;  // 64 lower-case hexadecimal digits
    std::string created_at;
    std::vector<RestorePreviewEntry> entries;
    std::vector<std::string> warnings;

    static auto json_record() {
        using P = RestorePreview;
        return json::record<P>("RestorePreview", json::strict, json::field("token", &P::token),
                               json::field("created_at", &P::created_at), json::field("entries", &P::entries),
                               json::field("warnings", &P::warnings));
    }
    friend bool operator==(const RestorePreview&, const RestorePreview&) = default;
};

struct RestorePlan {
    settings::Settings settings;  // the current settings with the added providers and gateways
    RestorePreview preview;
    // Path under the data folder -> the file's complete new content in base64,
    // as the restore's journal holds it (a skill file's text is the backup's
    // own): always "settings.json", a library only when it gains items, every
    // file of an added skill.
    std::map<std::string, std::string> files;
    std::map<std::string, SecretString> secrets;  // vault handle -> key of an added provider
    std::set<std::string> executable;             // paths of added skill files marked executable

    RestorePlan() = default;
    RestorePlan(RestorePlan&&) = default;
    RestorePlan& operator=(RestorePlan&&) = default;
    ~RestorePlan();
};

// The vault handle of a provider added from the backup file of that digest.
std::string restore_vault_handle(std::string_view file_digest, std::string_view provider_id);

// Reads the data folder (writes nothing). The archive has passed validation;
// the caller holds the four library locks. A plan for a preview, which shows
// no file, leaves the skill files out of `files` (each checked all the same).
enum class PlanFor { restore, preview };
Result<RestorePlan> build_restore_plan(const std::filesystem::path& data_dir, const settings::Settings& current,
                                       const Archive& archive, std::string_view file_digest,
                                       PlanFor use = PlanFor::restore);

// A backup file read whole (at most 160 MiB), its size, its digest and its archive.
struct OpenedBackup {
    std::uint64_t size = 0;
    std::string digest;  // SHA-256 of the file's bytes
    Archive archive;
};
Result<OpenedBackup> open_backup_file(const std::filesystem::path& path, std::string_view password);

// A backup a preview opened, kept for the restore the user confirms from it:
// the restore plans from it instead of decrypting and reading the file anew
// when the file still holds the bytes the preview read (their digest taken
// again) and the password is the same, so it restores what was previewed from
// exactly the inputs a restore of its own would read. Of the password only a
// keyed digest is kept; the archive is wiped when this goes.
class PreviewedBackup {
public:
    // None when the system's random source fails: nothing is kept then.
    static std::optional<PreviewedBackup> keep(std::filesystem::path path, std::string_view password,
                                               OpenedBackup opened);
    // Whether the file at `path` is still this one, opened by `password`.
    [[nodiscard]] bool serves(const std::filesystem::path& path, std::string_view password) const;
    [[nodiscard]] const OpenedBackup& opened() const { return opened_; }

private:
    PreviewedBackup(std::filesystem::path path, std::string key, std::string_view password, OpenedBackup opened);
    std::filesystem::path path_;
    SecretString key_;
    std::string password_check_;
    OpenedBackup opened_;
};

// The preview of restoring the file into the data folder; nothing is written.
// With `keep`, what it opened is kept there for the restore.
Result<RestorePreview> run_restore_preview(const std::filesystem::path& data_dir, const settings::Settings& current,
                                           const std::filesystem::path& backup, std::string_view password,
                                           std::optional<PreviewedBackup>* keep = nullptr);
// The same for a backup already opened (under the four library locks).
Result<RestorePreview> preview_opened_backup(const std::filesystem::path& data_dir, const settings::Settings& current,
                                             const OpenedBackup& opened);

}  // namespace kavex::backup
