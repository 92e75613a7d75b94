#include "binding/secure_client_transaction.hpp"

#include <cctype>
#include <map>

#include "binding/client_config_files.hpp"
#include "binding/shared_provider_lock.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/secret.hpp"

namespace kavex::binding {

namespace {

constexpr std::size_t kMaxFiles = 16;
constexpr const char* kUnfinished = "存在未完成的客户端配置事务，请先恢复。";

using State = std::optional<std::string>;

// The index holds a value whose digest the journal recorded: the change is committed.
Result<bool> committed(const Vault& vault, const std::string& index_entry, std::string_view digest) {
    auto index = TRY(vault_get(vault, index_entry));
    return index && sha256_hex(index->view()) == digest;
}

Status put_journal(const Vault& vault, const JournalPlace& place, std::string_view text) {
    if (!vault.file_backend()) return vault_put(vault, place.journal_entry, text);
    return atomic_write(client_journal_file(vault, place), text, true);
}

Status delete_journal(const Vault& vault, const JournalPlace& place) {
    if (!vault.file_backend()) return vault_delete(vault, place.journal_entry);
    TRY(remove_file_if_exists(client_journal_file(vault, place)));
    // Only a journal an earlier version kept there costs a rewrite of the vault file.
    if (TRY(vault_get(vault, place.journal_entry))) TRY(vault_delete(vault, place.journal_entry));
    return {};
}

template <class Record>
Result<SecretString> journal_text(const Record& record) {
    auto text = json::to_compact(record);
    if (!text) return fail(internal_error(text.error().message));
    return SecretString(std::move(*text));
}

// ---- one file

enum class SettleFor { write, restore };

Status settle_single(const Vault& vault, const JournalPlace& place, std::string_view label,
                     const std::filesystem::path& client_file, SettleFor purpose) {
    auto marker = TRY(read_restore_marker(place.marker_path, place.owner));
    auto stored = TRY(read_client_journal(vault, place));
    if (stored && !marker)
        return fail(refusal_error("客户端恢复标记缺失，已保留原文件和恢复记录。", RefusalReason::record_damaged));
    if (stored) {
        auto journal = parse_client_journal_json(stored->view());
        if (!journal) return fail(refusal_error("客户端配置恢复记录损坏，已保留现场。", RefusalReason::record_damaged));
        if (!journal->transaction || *journal->transaction != marker->transaction)
            return fail(refusal_error("客户端恢复标记与记录不匹配，已保留现场。", RefusalReason::record_damaged));
    }

    if (auto again = TRY(read_client_journal(vault, place))) {
        auto journal = parse_client_journal_json(again->view());
        if (!journal) return fail(refusal_error("客户端配置恢复记录损坏，已保留现场。", RefusalReason::record_damaged));
        if (journal->label != label)
            return fail(refusal_error(
                purpose == SettleFor::write ? "客户端恢复路径不匹配。" : "客户端路径已变化，恢复记录已保留。",
                RefusalReason::changed_meanwhile));
        std::string digest = TRY(client_config_path_digest(client_file));
        if (digest != journal->path_digest)
            return fail(refusal_error("客户端配置路径已变化，恢复记录已保留。", RefusalReason::changed_meanwhile));
        if (!TRY(committed(vault, place.index_entry, journal->committed_digest))) {
            State current = TRY(read_client_config_file(client_file));
            // After first: a journal whose two texts are equal writes `before` again.
            if (current == journal->after) TRY(write_client_config_file(client_file, journal->before));
            else if (current != journal->before)
                return fail(refusal_error("客户端配置在恢复前被外部修改，已保留原文件和恢复记录。",
                                          RefusalReason::changed_meanwhile));
        }
        TRY(delete_journal(vault, place));
    }
    return remove_restore_marker(place.marker_path, place.owner);
}

Status single_write_steps(const Vault& vault, const JournalPlace& place, std::string_view transaction,
                          std::string_view label, const std::filesystem::path& client_file, const State& before,
                          const State& after, std::string_view new_index) {
    if (TRY(read_client_journal(vault, place))) return fail(refusal_error(kUnfinished, RefusalReason::unfinished));
    if (auto index = TRY(vault_get(vault, place.index_entry)); index && index->view() == new_index)
        return fail(refusal_error("客户端配置事务编号未变化，已停止写入。", RefusalReason::system_unavailable));
    if (TRY(read_client_config_file(client_file)) != before) return fail(client_config_changed_error());

    ClientConfigJournal journal{std::string(label),    TRY(client_config_path_digest(client_file)),
                                before,                after,
                                sha256_hex(new_index), std::string(transaction)};
    SecretString text = TRY(journal_text(journal));
    if (!put_journal(vault, place, text.view()))
        return fail(refusal_error("无法安全保存客户端配置恢复记录，未更改客户端。", RefusalReason::system_unavailable));

    if (TRY(read_client_config_file(client_file)) != before) return fail(client_config_changed_error());
    TRY(write_client_config_file(client_file, after));
    TRY(vault_put(vault, place.index_entry, new_index));
    return delete_journal(vault, place);
}

// ---- several files

struct TargetMap {
    std::map<std::string, std::filesystem::path, std::less<>> by_label;

    Result<std::filesystem::path> lookup(std::string_view label) const {
        auto it = by_label.find(label);
        if (it == by_label.end()) return fail(refusal_error("未知客户端配置目标。", RefusalReason::unsupported));
        return it->second;
    }
};

Status apply_multi(const Vault& vault, const JournalPlace& place, const TargetMap& targets,
                   const MultiJournal& journal, std::string_view journal_text, std::string_view new_index) {
    if (!put_journal(vault, place, journal_text))
        return fail(refusal_error("无法安全保存客户端配置恢复记录。", RefusalReason::system_unavailable));
    for (const auto& entry : journal.changes) {
        auto path = TRY(targets.lookup(entry.label));
        if (TRY(read_client_config_file(path)) != entry.before) return fail(client_config_changed_error());
    }
    for (const auto& entry : journal.changes) {
        auto path = TRY(targets.lookup(entry.label));
        if (TRY(read_client_config_file(path)) != entry.before) return fail(client_config_changed_error());
        TRY(write_client_config_file(path, entry.after));
    }
    return vault_put(vault, place.index_entry, new_index);
}

}  // namespace

std::filesystem::path client_journal_file(const Vault& vault, const JournalPlace& place) {
    if (!vault.file_backend()) return {};
    // Our own entry names are plain; anything else is named by its digest.
    bool plain = !place.journal_entry.empty() && place.journal_entry.front() != '.';
    for (char c : place.journal_entry)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    std::string name = plain ? place.journal_entry : sha256_hex(place.journal_entry);
    return vault.path().parent_path() / "client-journals" / (name + ".json");
}

Result<std::optional<SecretString>> read_client_journal(const Vault& vault, const JournalPlace& place) {
    if (vault.file_backend()) {
        if (auto text = TRY(read_optional_file(client_journal_file(vault, place))))
            return std::optional<SecretString>(SecretString(std::move(*text)));
    }
    return vault_get(vault, place.journal_entry);
}

Status write_client_config_with_journal(const Vault& vault, const JournalPlace& place, std::string_view transaction,
                                        std::string_view label, const std::filesystem::path& client_file,
                                        const std::optional<std::string>& before,
                                        const std::optional<std::string>& after, std::string_view new_index) {
    TRY(write_restore_marker(place.marker_path, place.owner, transaction));
    Status written = single_write_steps(vault, place, transaction, label, client_file, before, after, new_index);
    TRY(settle_single(vault, place, label, client_file, SettleFor::write));
    return written;
}

Status restore_client_config_with_journal(const Vault& vault, const JournalPlace& place, std::string_view label,
                                          const std::filesystem::path& client_file) {
    return settle_single(vault, place, label, client_file, SettleFor::restore);
}

Status begin_client_config_transaction(const Vault& vault, const JournalPlace& place, std::string_view transaction,
                                       const std::vector<ClientConfigChange>& changes, std::string_view new_index) {
    if (changes.empty() || changes.size() > kMaxFiles)
        return fail(refusal_error("客户端配置事务文件数量无效。", RefusalReason::system_unavailable));
    if (TRY(read_client_journal(vault, place)))
        return fail(refusal_error("存在未完成的客户端配置事务。", RefusalReason::unfinished));
    if (auto index = TRY(vault_get(vault, place.index_entry)); index && index->view() == new_index)
        return fail(refusal_error("客户端配置事务编号未变化。", RefusalReason::system_unavailable));

    TargetMap targets;
    MultiJournal journal;
    journal.transaction = std::string(transaction);
    journal.committed_digest = sha256_hex(new_index);
    for (const auto& change : changes) {
        bool path_taken = false;
        for (const auto& [label, path] : targets.by_label) path_taken = path_taken || paths_equal(path, change.path);
        if (targets.by_label.contains(change.label) || path_taken)
            return fail(refusal_error("客户端配置事务包含重复目标。", RefusalReason::system_unavailable));
        targets.by_label.emplace(change.label, change.path);
        if (TRY(read_client_config_file(change.path)) != change.before) return fail(client_config_changed_error());
        journal.changes.push_back(
            {change.label, TRY(client_config_path_digest(change.path)), change.before, change.after});
    }
    SecretString text = TRY(journal_text(journal));

    TRY(write_restore_marker(place.marker_path, place.owner, transaction));
    Status applied = apply_multi(vault, place, targets, journal, text.view(), new_index);
    TargetResolver resolve = [&targets](std::string_view label) { return targets.lookup(label); };
    TRY(recover_client_config_transaction(vault, place, resolve));
    return applied;
}

Status recover_client_config_transaction(const Vault& vault, const JournalPlace& place,
                                         const TargetResolver& resolve) {
    auto marker = TRY(read_restore_marker(place.marker_path, place.owner));
    auto stored = TRY(read_client_journal(vault, place));
    if (!marker && !stored) return {};
    if (!marker) return fail(refusal_error("客户端恢复标记缺失，已保留现场。", RefusalReason::record_damaged));
    if (!stored) return remove_restore_marker(place.marker_path, place.owner);

    auto journal = parse_multi_journal_json(stored->view());
    if (!journal) return fail(refusal_error("客户端恢复记录损坏，已保留现场。", RefusalReason::record_damaged));
    if (journal->transaction != marker->transaction)
        return fail(refusal_error("客户端恢复标记与记录不匹配，已保留现场。", RefusalReason::record_damaged));
    if (journal->changes.empty() || journal->changes.size() > kMaxFiles)
        return fail(refusal_error("客户端恢复记录数量无效。", RefusalReason::record_damaged));

    constexpr const char* kMoved = "客户端恢复路径无效或已变化，已保留现场。";
    std::vector<std::filesystem::path> paths;
    std::map<std::string, bool, std::less<>> labels;
    for (const auto& entry : journal->changes) {
        std::filesystem::path path = TRY(resolve(entry.label));
        bool path_seen = false;
        for (const auto& p : paths) path_seen = path_seen || paths_equal(p, path);
        if (labels.contains(entry.label) || path_seen)
            return fail(refusal_error(kMoved, RefusalReason::changed_meanwhile));
        std::string digest = TRY(client_config_path_digest(path));
        if (digest != entry.path_digest) return fail(refusal_error(kMoved, RefusalReason::changed_meanwhile));
        labels.emplace(entry.label, true);
        paths.push_back(std::move(path));
    }

    if (!TRY(committed(vault, place.index_entry, journal->committed_digest))) {
        // Every file is checked before any is written: a rollback never half-happens by choice.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            State current = TRY(read_client_config_file(paths[i]));
            if (current != journal->changes[i].before && current != journal->changes[i].after)
                return fail(
                    refusal_error("客户端配置在恢复前被外部修改，已保留现场。", RefusalReason::changed_meanwhile));
        }
        for (std::size_t i = 0; i < paths.size(); ++i) TRY(restore_client_config_file(journal->changes[i], paths[i]));
    }
    TRY(delete_journal(vault, place));
    return remove_restore_marker(place.marker_path, place.owner);
}

Status restore_client_config_file(const MultiEntry& entry, const std::filesystem::path& path) {
    State current = TRY(read_client_config_file(path));
    if (current == entry.after) return write_client_config_file(path, entry.before);
    if (current == entry.before) return {};
    return fail(refusal_error("客户端配置在恢复期间被外部修改，已保留恢复记录。", RefusalReason::changed_meanwhile));
}

}  // namespace kavex::binding
