#pragma once
// The thread recovery's fuzz harness: the group journal a crashed recovery
// leaves in the Codex home, settled as the next run or start settles it, and
// the report of a recovery run. Input: the journal, then after a NUL the
// report. The home holds one rollout in its new form, the original beside it
// as the side copy, and state and history indexes; in the journal "@OLD@" and
// "@NEW@" stand for the rollout's two forms (size and digests), "@ROLLOUT@"
// for its path and "@BACKUP@" and "@TEMP@" for its side files.
//
// Checked: nothing crashes; a refusal says why and leaves every file as it
// was; a settled journal is gone, and what changed is only what it names
// (the rollout, its side files, the index databases of its cells); nothing
// outside the home changes. A report that reads writes back to itself, and
// its outcome keeps the tally.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/codex_home.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_home.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/rollout_replace.hpp"

namespace kavex::fuzz {

namespace thread_recovery_detail {

namespace fs = std::filesystem;
using namespace codex_home;

inline std::string side_json(const fs::path& file) {
    auto read = migrate::read_rollout_side(file);
    auto text = read ? json::to_compact(*read) : json::Expected<std::string>(std::string("null"));
    return text ? *text : std::string("null");
}

inline std::string replaced(std::string text, std::string_view mark, std::string_view by) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
    return text;
}

// The path as written in a journal, "." and ".." taken and a trailing
// separator dropped.
inline fs::path plain(const fs::path& p) {
    fs::path normal = p.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

// Whether the entry of the listing is one the journal may change.
inline bool named(const std::string& entry, const migrate::RecoveryJournal& journal) {
    const fs::path path = fs::path(entry).lexically_relative("home");
    if (path == migrate::kRecoveryJournalName) return true;
    for (const auto& f : journal.files)
        for (const fs::path& p : {f.path, f.temp, f.backup})
            if (path == plain(p)) return true;
    for (const auto& cell : journal.cells) {
        const std::string db = plain(cell.db).string();
        for (std::string_view tail : {"", "-journal", "-wal", "-shm"})
            if (path.string() == db + std::string(tail)) return true;
    }
    return false;
}

inline bool settle(const ScratchHome& scratch, std::string_view bytes) {
    const fs::path& home = scratch.home();
    if (!lay_out(scratch)) return false;
    std::string text(bytes);
    text = replaced(std::move(text), "@OLD@", side_json(home / side(".bak")));
    text = replaced(std::move(text), "@NEW@", side_json(home / kRollout));
    text = replaced(std::move(text), "@ROLLOUT@", kRollout);
    text = replaced(std::move(text), "@BACKUP@", side(".bak").string());
    text = replaced(std::move(text), "@TEMP@", side(".tmp").string());
    if (!scratch.put(home / migrate::kRecoveryJournalName, text)) return false;
    const auto before = scratch.listing();

    auto settled = migrate::settle_thread_recovery(home);
    auto after = scratch.listing();
    if (!settled) return !settled.error().message().empty() && after == before;
    if (*settled == migrate::Settled::Nothing) return false;  // the journal was there
    if (after.contains("home/" + std::string(migrate::kRecoveryJournalName))) return false;
    auto journal = json::parse_text<migrate::RecoveryJournal>(text);
    if (!journal) return false;
    std::map<std::string, std::string> changed;
    for (const auto& [entry, content] : before)
        if (auto it = after.find(entry); it == after.end() || it->second != content) changed[entry] = content;
    for (const auto& [entry, content] : after)
        if (!before.contains(entry)) changed[entry] = content;
    for (const auto& [entry, content] : changed)
        if (!entry.starts_with("home/") || !named(entry, *journal)) return false;
    return true;
}

inline bool report(std::string_view bytes) {
    auto read = json::parse_text<migrate::RecoverReport>(bytes);
    if (!read) return !read.error().message.empty();
    auto text = json::to_compact(*read);
    if (!text) return false;
    auto back = json::parse_text<migrate::RecoverReport>(*text);
    if (!back || !(*back == *read)) return false;
    migrate::RecoverReport added = *read;
    migrate::record_recover_issue(added, "fuzz subject", "MALFORMED_SESSION", "fuzz");
    if (added.issue_count != read->issue_count + 1 || added.issues.size() > std::max<std::size_t>(read->issues.size(), 50))
        return false;
    auto outcome = migrate::recover_outcome(*read);
    return outcome || !outcome.error().message().empty();
}

}  // namespace thread_recovery_detail

inline bool thread_recovery_one_input(std::string_view bytes) {
    static const ScratchHome scratch("thread-recovery");
    if (!scratch.ready()) return false;
    InputCursor in(bytes);
    const std::string_view journal = in.until('\0');
    return thread_recovery_detail::settle(scratch, journal) && thread_recovery_detail::report(in.rest());
}

}  // namespace kavex::fuzz
