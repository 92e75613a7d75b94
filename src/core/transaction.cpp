#include "core/transaction.hpp"

#include <map>
#include <utility>

#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"

namespace kavex {

namespace {

constexpr std::size_t kMaxChanges = 16;
constexpr const char* kFileChanged = "客户端文件已变化，请刷新后再操作。";
constexpr const char* kExternallyEdited = "配置事务未完成且客户端文件已被外部修改。已保留恢复记录，未覆盖文件。";

KavexError refusal(std::string message) { return new_error(ErrorCode::CONFIG_AMBIGUOUS, std::move(message)); }

bool same_state(const std::optional<std::string>& file, const std::optional<std::string>& state) {
    return file == state;
}

// The apply step: each file re-read and re-checked right before it is written,
// the store last.
Status apply_config_changes(const std::vector<ClientFileChange>& changes, const TargetResolver& resolve,
                            const std::filesystem::path& store, std::string_view store_content) {
    for (const auto& change : changes) {
        // The failure names the file's target, so the answer tells whose step failed.
        auto step = [&]() -> Status {
            std::filesystem::path path = TRY(resolve(change.client));
            auto current = TRY(read_restore_target(path));
            if (!same_state(current, change.before)) return fail(refusal_error(kFileChanged, RefusalReason::changed_meanwhile));
            return restore_config_file(path, change.after, !change.keeps_its_mode());
        }();
        if (!step) return fail(std::move(step).error().with_param_str("target", change.client));
    }
    return atomic_write(store, store_content, true);
}

}  // namespace

json::Expected<TransactionJournal> parse_config_transaction_json(std::string_view text) {
    return json::parse_text<TransactionJournal>(text);
}

std::filesystem::path transaction_journal_path(const std::filesystem::path& store) {
    std::string name = store.filename().native();
    std::size_t dot = name.rfind('.');
    std::string journal = (dot == std::string::npos || dot == 0) ? name + ".transaction.json"
                                                                  : name.substr(0, dot + 1) + "transaction.json";
    return store.parent_path() / journal;
}

namespace {

// The checks shared by both kinds of transaction: count, unique labels and
// paths, UTF-8 after texts, every file in its before state, no journal left.
Result<std::map<std::string, std::filesystem::path, std::less<>>> check_changes(
    const std::filesystem::path& store, const std::vector<ConfigChange>& changes) {
    if (changes.empty() || changes.size() > kMaxChanges) return fail(refusal("配置事务文件数量无效。"));
    if (!store.has_filename()) return fail(ErrorCode::IO, "path has no parent");

    std::map<std::string, std::filesystem::path, std::less<>> paths;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const ConfigChange& change = changes[i];
        if (paths.contains(change.client)) return fail(refusal("配置事务包含重复目标。"));
        for (std::size_t j = 0; j < i; ++j)
            if (paths_equal(changes[j].path, change.path)) return fail(refusal("配置事务包含重复目标。"));
        // The journal is JSON text; content that is not UTF-8 could not be read back.
        if (change.after && !json::valid_utf8(*change.after))
            return fail(internal_error("client file content is not valid UTF-8"));
        auto current = TRY(read_restore_target(change.path));
        if (!same_state(current, change.before)) return fail(refusal_error(kFileChanged, RefusalReason::changed_meanwhile).with_param_str("target", change.client));
        // A killed change of this file left its temporary beside it (one
        // that deletes the file writes none that would sweep it).
        remove_stale_temporaries(change.path.parent_path(), change.path);
        paths.emplace(change.client, change.path);
    }
    if (platform::stat_nofollow(transaction_journal_path(store)))
        return fail(refusal_error("存在待恢复的配置事务，请刷新后重试。", RefusalReason::unfinished));
    return paths;
}

Status write_journal(const std::filesystem::path& journal_path, const TransactionJournal& journal) {
    std::string text = TRY(json::to_compact(journal));
    if (text.size() > kRestoreTargetCap) return fail(refusal_error("配置恢复记录超出大小限制。", RefusalReason::too_large));
    return atomic_write(journal_path, text, true);
}

TransactionJournal journal_of(const std::vector<ConfigChange>& changes, std::string store_digest) {
    TransactionJournal journal;
    journal.changes.reserve(changes.size());
    for (const auto& change : changes)
        journal.changes.push_back({change.client, change.before, change.after,
                                   change.own_record ? std::optional(true) : std::nullopt,
                                   change.keeps_mode ? std::optional(true) : std::nullopt});
    journal.store_digest = std::move(store_digest);
    return journal;
}

}  // namespace

Status run_config_transaction(const std::filesystem::path& store, const std::vector<ConfigChange>& changes,
                              std::string_view store_content) {
    auto paths = TRY(check_changes(store, changes));
    std::filesystem::path journal_path = transaction_journal_path(store);
    TransactionJournal journal = journal_of(changes, sha256_hex(store_content));
    TRY(write_journal(journal_path, journal));

    TargetResolver resolve = [&paths](std::string_view label) -> Result<std::filesystem::path> {
        auto it = paths.find(label);
        if (it == paths.end()) return fail(refusal_error("未知配置目标。", RefusalReason::record_damaged));
        return it->second;
    };
    auto applied = apply_config_changes(journal.changes, resolve, store, store_content);
    if (applied) {
        (void)remove_file_if_exists(journal_path);
        return {};
    }
    if (auto rolled_back = rollback_config_changes(journal.changes, resolve); !rolled_back)
        return fail(refusal_error("配置保存失败，回滚尚未完成：" + rolled_back.error().message() + "。恢复记录已保留。", RefusalReason::partly_done));
    TRY(remove_file_if_exists(journal_path));
    return applied;
}

// Rolling back compares bytes: a file in neither state may be of any content
// or size and is left as it is, with the journal kept.
Status rollback_config_changes(const std::vector<ClientFileChange>& changes, const TargetResolver& resolve) {
    for (const auto& change : changes) {
        std::filesystem::path path = TRY(resolve(change.client));
        if (change.is_own_record()) continue;
        if (!TRY(restore_target_equals(path, change.before)) && !TRY(restore_target_equals(path, change.after)))
            return fail(refusal_error(kExternallyEdited, RefusalReason::changed_meanwhile));
    }
    for (const auto& change : changes) {
        std::filesystem::path path = TRY(resolve(change.client));
        if (TRY(restore_target_equals(path, change.before))) continue;
        if (change.is_own_record()) {
            TRY(restore_config_file(path, change.before, !change.keeps_its_mode()));
            continue;
        }
        // Edited since the check above: leaving it and reporting success would
        // drop the journal with this file in neither state.
        if (!TRY(restore_target_equals(path, change.after))) return fail(refusal_error(kExternallyEdited, RefusalReason::changed_meanwhile));
        TRY(restore_config_file(path, change.before, !change.keeps_its_mode()));
    }
    return {};
}

Status recover_config_transaction(const std::filesystem::path& store, const TargetResolver& resolve,
                                  const Clock& clock) {
    std::filesystem::path journal_path = transaction_journal_path(store);
    remove_stale_temporaries(journal_path.parent_path(), journal_path);
    auto bytes = TRY(read_restore_target_bytes(journal_path));
    if (!bytes) return {};
    if (!json::valid_utf8(*bytes)) {
        (void)move_damaged_aside(journal_path, clock);
        return fail(refusal_error("配置恢复文件不是 UTF-8。", RefusalReason::record_damaged));
    }
    auto journal = parse_config_transaction_json(*bytes);
    if (!journal) {
        (void)move_damaged_aside(journal_path, clock);
        return fail(refusal_error("配置恢复记录损坏，已保留现场。", RefusalReason::record_damaged));
    }
    if (journal->changes.empty() || journal->changes.size() > kMaxChanges) {
        (void)move_damaged_aside(journal_path, clock);
        return fail(refusal_error("配置恢复记录数量无效。", RefusalReason::record_damaged));
    }
    // What the killed writes left beside the files goes, whether or not the
    // rollback has a file to put back.
    for (const auto& change : journal->changes) {
        const std::filesystem::path path = TRY(resolve(change.client));
        remove_stale_temporaries(path.parent_path(), path);
    }
    remove_stale_temporaries(store.parent_path(), store);

    // The store's digest decides; the store may be of any size or content.
    auto store_digest = TRY(restore_target_sha256_hex(store));
    bool committed = store_digest && *store_digest == journal->store_digest;
    if (!committed) TRY(rollback_config_changes(journal->changes, resolve));
    return remove_file_if_exists(journal_path);
}

Status recover_settings_transaction(const std::filesystem::path& settings_path,
                                    const TargetResolver& resolve_connection_target, const Clock& clock) {
    return recover_config_transaction(settings_path, resolve_connection_target, clock);
}

OpenConfigTransaction::OpenConfigTransaction(OpenConfigTransaction&& other) noexcept
    : store_(std::move(other.store_)),
      journal_path_(std::move(other.journal_path_)),
      journal_(std::move(other.journal_)),
      targets_(std::move(other.targets_)),
      open_(std::exchange(other.open_, false)) {}

OpenConfigTransaction& OpenConfigTransaction::operator=(OpenConfigTransaction&& other) noexcept {
    if (this != &other) {
        if (open_) (void)abort();
        store_ = std::move(other.store_);
        journal_path_ = std::move(other.journal_path_);
        journal_ = std::move(other.journal_);
        targets_ = std::move(other.targets_);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

// A transaction left open is rolled back: leaving new files behind a journal
// that says "not committed" would have the next start put them back anyway.
OpenConfigTransaction::~OpenConfigTransaction() {
    if (open_) (void)abort();
}

Result<OpenConfigTransaction> OpenConfigTransaction::begin(const std::filesystem::path& store,
                                                           const std::vector<ConfigChange>& changes) {
    auto paths = TRY(check_changes(store, changes));
    OpenConfigTransaction t;
    t.store_ = store;
    t.journal_path_ = transaction_journal_path(store);
    // No store's digest is empty: until commit the recovery rolls back.
    t.journal_ = journal_of(changes, std::string());
    for (auto& [label, path] : paths) t.targets_.emplace_back(label, path);
    TRY(write_journal(t.journal_path_, t.journal_));
    t.open_ = true;
    return t;
}

Status OpenConfigTransaction::commit(std::string_view store_content) {
    if (!open_) return fail(internal_error("transaction is not open"));
    journal_.store_digest = sha256_hex(store_content);
    TRY(write_journal(journal_path_, journal_));
    TRY(atomic_write(store_, store_content, true));
    open_ = false;
    // Committed: a journal left here is dropped by the next recovery.
    (void)remove_file_if_exists(journal_path_);
    return {};
}

Status OpenConfigTransaction::abort() {
    if (!open_) return {};
    open_ = false;
    TargetResolver resolve = [this](std::string_view label) -> Result<std::filesystem::path> {
        for (const auto& [name, path] : targets_)
            if (name == label) return path;
        return fail(refusal_error("未知配置目标。", RefusalReason::record_damaged));
    };
    TRY(rollback_config_changes(journal_.changes, resolve));
    return remove_file_if_exists(journal_path_);
}

}  // namespace kavex
