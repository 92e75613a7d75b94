#pragma once
// The journal of a resource restore, resource-restore.json in the data folder:
// every file the restore changes with its bytes before and after (base64), and
// the vault entries it creates. Both records refuse unknown keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::backup {

inline constexpr std::string_view kRestoreJournalFile = "resource-restore.json";
inline constexpr std::uint64_t kRestoreJournalCap = 335'544'320;  // 320 MiB of journal text

struct ExecutableChange {
    std::string path;                   // relative to the data folder
    std::optional<std::string> before;  // base64; none: the file did not exist
    std::string after;                  // base64
    bool executable = false;

    static auto json_record() {
        using C = ExecutableChange;
        return json::record<C>("Change", json::strict, json::field("path", &C::path),
                               json::field("before", &C::before), json::field("after", &C::after),
                               json::field("executable", &C::executable).defaulted());
    }
    friend bool operator==(const ExecutableChange&, const ExecutableChange&) = default;
};

struct StateCommitJournal {
    std::uint32_t version = 1;
    bool committed = false;
    std::vector<ExecutableChange> changes;
    std::vector<std::string> handles;  // "resource-backup-" and 64 hexadecimal digits

    static auto json_record() {
        using J = StateCommitJournal;
        return json::record<J>("Journal", json::strict, json::field("version", &J::version),
                               json::field("committed", &J::committed), json::field("changes", &J::changes),
                               json::field("handles", &J::handles));
    }
    friend bool operator==(const StateCommitJournal&, const StateCommitJournal&) = default;
};

json::Expected<StateCommitJournal> parse_state_commit_journal_json(std::string_view bytes);

// The checks made before the journal is written and after it is read at
// start-up, in order; the first failure is returned (CONFIG_AMBIGUOUS, or the
// path check's own error). Paths are resolved under the data folder.
Status validate_state_commit_journal(const StateCommitJournal& journal, const std::filesystem::path& data_dir);

}  // namespace kavex::backup
