#pragma once
// The resource restore's fuzz harness: the journal resource-restore.json an
// interrupted restore leaves in the data folder, settled as the next start
// settles it. The data folder holds settings.json, the MCP library
// ("{\"servers\":{}}\n") and one installed skill, demo/SKILL.md ("# demo\n");
// the vault is in memory.
//
// Checked: nothing crashes; a refusal says why and changes no file; a
// journal that reads writes back to itself, and one that is accepted names
// only resource files inside the data folder; a settled journal is gone, and
// only files it names changed (and skill folders its rollback emptied), each
// of an uncommitted restore back to its bytes before (or gone when it had
// none); nothing outside the data folder changes.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backup/restore.hpp"
#include "backup/restore_journal.hpp"
#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/vault.hpp"
#include "fuzz/scratch_home.hpp"
#include "platform/memory_credential_store.hpp"

namespace kavex::fuzz {

namespace restore_journal_detail {

namespace fs = std::filesystem;

inline bool lay_out(const ScratchHome& scratch) {
    const fs::path& data = scratch.home();
    return scratch.reset() && scratch.put(data / "settings.json", "{}\n") &&
           scratch.put(data / "mcp" / "servers.json", "{\"servers\":{}}\n") &&
           scratch.put(data / "skill-library" / "installed" / "demo" / "SKILL.md", "# demo\n");
}

// Whether `entry` of the listing is a file the journal names, or a folder
// above one.
inline bool named(const std::string& entry, const backup::StateCommitJournal& journal) {
    const std::string path = fs::path(entry).lexically_relative("home").lexically_normal().string();
    if (path == backup::kRestoreJournalFile) return true;
    for (const auto& change : journal.changes) {
        const std::string named_path = fs::path(change.path).lexically_normal().string();
        if (named_path == path || named_path.starts_with(path + "/")) return true;
    }
    return false;
}

}  // namespace restore_journal_detail

inline bool restore_journal_one_input(std::string_view bytes) {
    using namespace restore_journal_detail;
    static const ScratchHome scratch("restore-journal");
    if (!scratch.ready()) return false;
    const fs::path& data = scratch.home();

    auto journal = backup::parse_state_commit_journal_json(bytes);
    if (journal) {
        auto text = json::to_compact(*journal);
        if (!text) return false;
        auto back = backup::parse_state_commit_journal_json(*text);
        if (!back || !(*back == *journal)) return false;
    }

    if (!lay_out(scratch) || !scratch.put(data / backup::kRestoreJournalFile, bytes)) return false;
    if (journal && backup::validate_state_commit_journal(*journal, data))
        for (const auto& change : journal->changes)
            if (!scratch_holds(data, data / change.path)) return false;

    const Vault vault(scratch.root() / "vault.json", std::make_shared<platform::MemoryCredentialStore>());
    const auto before = scratch.listing();
    auto settled = backup::recover_resource_restore(data, vault);
    const auto after = scratch.listing();
    if (!settled) return !settled.error().message().empty() && after == before;
    if (!journal || after.contains("home/" + std::string(backup::kRestoreJournalFile))) return false;

    for (const auto& [entry, content] : before)
        if (auto it = after.find(entry); (it == after.end() || it->second != content) && !named(entry, *journal))
            return false;
    for (const auto& [entry, content] : after)
        if (!before.contains(entry) && !named(entry, *journal)) return false;
    if (journal->committed) {
        auto kept = before;
        kept.erase("home/" + std::string(backup::kRestoreJournalFile));
        return kept == after;
    }
    for (const auto& change : journal->changes) {
        const std::string entry = "home/" + fs::path(change.path).lexically_normal().string();
        auto it = after.find(entry);
        if (!change.before) {
            if (it != after.end()) return false;
        } else if (it == after.end() || it->second != base64_decode(*change.before).value_or("")) {
            return false;
        }
    }
    return true;
}

}  // namespace kavex::fuzz
