#pragma once
// Writing a backup: to a .kavex-backup file the user chose, outside the data
// folder, or into memory for an upload. The resources are gathered under the
// four library locks; the key derivation and the encryption run after they
// are released.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/archive.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::backup {

inline constexpr std::string_view kRestorePending = "有未完成的资源恢复，请重新启动应用处理恢复记录。";
// A backup of nothing would read as a success, and uploaded it would replace
// a remote backup that holds something.
inline constexpr std::string_view kNothingToBackUp =
    "本机没有可备份的资源：服务商、网关、MCP 服务器、提示词、项目和技能都为空，未生成备份。";

// The backup texts of the four library locks (the project library's own
// operations name their lock differently).
inline constexpr std::array<std::optional<std::string_view>, 4> kBackupLockTexts{
    "MCP 操作锁不可用。", "提示词操作锁不可用。", "技能操作锁不可用。", "项目操作锁不可用。"};

struct BackupExportResult {
    std::string path;    // the written file, as text
    std::string sha256;  // of the bytes written
    std::uint64_t resources = 0;

    static auto json_record() {
        using R = BackupExportResult;
        return json::record<R>("BackupExportResult", json::strict, json::field("path", &R::path),
                               json::field("sha256", &R::sha256), json::field("resources", &R::resources));
    }
    friend bool operator==(const BackupExportResult&, const BackupExportResult&) = default;
};

// The text after the file name's last dot; none for a name whose only dot leads it.
std::optional<std::string> extension_of(const std::filesystem::path& target);
// Whether `inner` lies in `outer` or is it, component by component.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Providers, gateways, skills and the items of the three libraries.
std::uint64_t count_backup_resources(const Archive& archive);

// Refuses (CONFIG_AMBIGUOUS) while anything stands at resource-restore.json.
Status refuse_unfinished_restore(const std::filesystem::path& data_dir);

// collect_archive under the four library locks, refused while a restore is unfinished.
Result<Archive> collect_archive_locked(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                       const Vault& vault, const Clock& clock = real_clock());

Result<BackupExportResult> export_resource_backup_file(const std::filesystem::path& data_dir,
                                                       const settings::Settings& settings, const Vault& vault,
                                                       const std::filesystem::path& target, std::string_view password,
                                                       const Clock& clock = real_clock());

// The envelope bytes, exactly as an exported file holds them; nothing is written.
Result<std::string> build_backup_bytes(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                       const Vault& vault, std::string_view password,
                                       const Clock& clock = real_clock());

}  // namespace kavex::backup
