#pragma once
// The backup of a chat repair: a folder per site and backup under
// "chat_diagnostic_backups" of the Codex home, holding a byte-exact copy of
// each chat file before and after the repair ("00000.before", "00000.after",
// ...) and the manifest from which the repair is undone. The manifest is
// compact JSON in an envelope carrying its digest, written atomically and
// read back under checks of everything it names; the repair lock keeps the
// writers of one Codex home apart. Backups hold whole conversations: files
// are 0600, folders 0700.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "platform/file.hpp"
#include "repair/chat_records.hpp"
#include "repair/rollout_io.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::string_view kBackupRootName = "chat_diagnostic_backups";
inline constexpr std::string_view kRepairLockName = ".kavex-401-repair.lock";
inline constexpr std::uint64_t kMaxManifestBytes = 16777216;
inline constexpr std::size_t kMaxSavedFiles = 20000;

inline constexpr std::string_view kBackupIdInvalid = "聊天修复备份编号无效。";
inline constexpr std::string_view kBackupPathInvalid = "备份路径无效。";
inline constexpr std::string_view kManifestTooLargeToWrite = "聊天修复备份清单超过安全限制，未开始修改。";
inline constexpr std::string_view kManifestTooLarge = "聊天修复备份清单过大。";
inline constexpr std::string_view kManifestDamaged = "聊天修复备份清单损坏。";
inline constexpr std::string_view kManifestMismatch = "聊天修复备份校验失败，未覆盖任何记录。";
inline constexpr std::string_view kManifestBadPath = "备份包含无效聊天路径。";
inline constexpr std::string_view kManifestBadIndexPath = "备份索引路径无效。";
inline constexpr std::string_view kManifestUnknownIndex = "备份包含未知索引结构。";
inline constexpr std::string_view kManifestCellUncovered = "备份索引记录校验失败。";
inline constexpr std::string_view kRepairLockBusy = "另一个聊天修复或迁移操作正在进行，请等待完成。";

// What a failed write left in a chat file: its digest and size.
struct PartialState {
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const PartialState&) const = default;
};

}  // namespace kavex::repair

namespace kavex::json {

// [digest, size]
template <>
struct Codec<repair::PartialState> {
    static constexpr std::string_view ts_type() { return "[string, number]"; }
    static constexpr std::string_view wanted() { return "a partial state"; }
    static Expected<repair::PartialState> read(Reader& r);
    static Expected<repair::PartialState> from_value(const Value& v);
    template <class W>
    static void write(W& w, const repair::PartialState& p) {
        w.begin_array();
        w.string(p.sha256);
        w.u64(p.size);
        w.end_array();
    }
};

}  // namespace kavex::json

namespace kavex::repair {

struct SavedFile {
    fs::path path;                             // relative, under sessions/ or archived_sessions/
    std::optional<fs::path> resolved;          // left out when empty
    std::optional<std::string> file_identity;  // likewise
    std::optional<PartialState> partial;
    std::string before;
    std::string after;
    std::uint64_t before_size = 0;
    std::uint64_t after_size = 0;
    std::uint64_t records = 0;
    bool operator==(const SavedFile&) const = default;
    [[nodiscard]] DigestPair before_pair() const { return {before, before_size}; }
    [[nodiscard]] DigestPair after_pair() const { return {after, after_size}; }
    static auto json_record() {
        using R = SavedFile;
        return json::record<R>("SavedFile", json::lenient, json::field("path", &R::path),
                               json::field("resolved", &R::resolved).omit_when_none(),
                               json::field("file_identity", &R::file_identity).omit_when_none(),
                               json::field("partial", &R::partial).omit_when_none(),
                               json::field("before", &R::before), json::field("after", &R::after),
                               json::field("before_size", &R::before_size),
                               json::field("after_size", &R::after_size), json::field("records", &R::records));
    }
};

struct ChatRepairManifest {
    std::uint32_t version = 1;
    fs::path home;
    std::string site;
    std::string id;
    std::string created_at;
    std::string status;  // "prepared", "repaired", "rollback_required" or "restored"
    std::vector<SavedFile> files;
    std::vector<Cell> cells;
    std::vector<Scope> scopes;
    std::uint64_t unresolved = 0;
    bool operator==(const ChatRepairManifest&) const = default;
    static auto json_record() {
        using R = ChatRepairManifest;
        return json::record<R>("ChatRepairManifest", json::lenient, json::field("version", &R::version),
                               json::field("home", &R::home), json::field("site", &R::site),
                               json::field("id", &R::id), json::field("created_at", &R::created_at),
                               json::field("status", &R::status), json::field("files", &R::files),
                               json::field("cells", &R::cells), json::field("scopes", &R::scopes),
                               json::field("unresolved", &R::unresolved));
    }
};

struct ChatRepairEnvelope {
    std::string sha256;
    ChatRepairManifest manifest;
    static auto json_record() {
        using R = ChatRepairEnvelope;
        return json::record<R>("ChatRepairEnvelope", json::lenient, json::field("sha256", &R::sha256),
                               json::field("manifest", &R::manifest));
    }
};

// The site's backups: chat_diagnostic_backups/<site> under the home.
Result<fs::path> chat_backup_root(const fs::path& home, std::string_view site);
// One backup's folder; the id (1 to 100 letters, digits or "-") is checked first.
Result<fs::path> chat_backup_dir(const fs::path& home, std::string_view site, std::string_view id);
// "<UTC microseconds>-<pid>-<counter>": distinct within and across processes.
std::string new_chat_backup_id();
// "00012.before" or "00012.after" in the folder.
fs::path backup_copy_path(const fs::path& folder, std::size_t position, bool after);

ChatRepairResult chat_repair_outcome(std::string_view status, const ChatRepairManifest& manifest);

Status write_chat_repair_manifest(const fs::path& folder, const ChatRepairManifest& manifest);
Result<ChatRepairManifest> read_chat_repair_manifest(const fs::path& home, std::string_view site, std::string_view id);
bool cell_covered_by_scope(const std::vector<Scope>& scopes, const Cell& cell);

// The repair lock of the Codex home, taken without waiting; held while the value lives.
Result<platform::FileLock> lock_chat_repair(const fs::path& home);

}  // namespace kavex::repair
