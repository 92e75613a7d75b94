#pragma once
// The legacy repair's fuzz harness: the journal of a legacy backup and the
// check of config.toml that plans the repair. Input: the journal, config.toml
// and auth.json separated by NUL ("@HOME@" in the journal stands for the
// Codex home of this process; an empty auth.json is none). The journal is
// read from backup "fuzz-1" of site "morvane" as a restore reads it; the
// configuration is checked against a fixed verified binding (provider
// "relay", https://relay.example/v1, key "sk-fuzz-key").
//
// Checked: nothing crashes; a refusal says why; reading the backup writes
// nothing; a journal that reads writes back to itself, and one that is
// accepted only names chat files under sessions/ or archived_sessions/ of
// the home and configurations that differ in the "custom" entry alone; a
// planned config.toml reads (under toml++ as well), carries the route
// marker, differs from the input in model_providers.custom alone, and plans
// again to itself.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_home.hpp"
#include "repair/legacy_config.hpp"
#include "repair/legacy_records.hpp"
#include "repair/legacy_repair.hpp"
#include "tests/toml_reference.hpp"

namespace kavex::fuzz {

namespace legacy_detail {

namespace fs = std::filesystem;

inline const repair::LegacyRepairContext& context() {
    static const repair::LegacyRepairContext c{"morvane", "relay", "https://relay.example/v1",
                                               SecretString("sk-fuzz-key")};
    return c;
}

inline bool journal(const ScratchHome& scratch, std::string_view bytes) {
    const fs::path& home = scratch.home();
    const std::string text = with_home(bytes, home);
    if (auto read = repair::legacy::read_journal(text)) {
        if (auto written = repair::legacy::journal_text(*read)) {
            auto back = repair::legacy::read_journal(*written);
            if (!back || !(*back == *read)) return false;
        } else if (written.error().message().empty()) {
            return false;
        }
    }
    if (!scratch.reset() || !scratch.put(home / "kavex_401_backups" / "morvane" / "fuzz-1" / "journal.json", text))
        return false;
    const auto before = scratch.listing();
    auto backup = repair::read_legacy_backup(home, "morvane", "fuzz-1");
    if (scratch.listing() != before) return false;
    if (!backup) return !backup.error().message().empty();
    for (const auto& change : backup->second.plan.files) {
        const std::string first = change.path.empty() ? std::string() : change.path.begin()->string();
        if ((first != "sessions" && first != "archived_sessions") || !scratch_holds(home, home / change.path))
            return false;
    }
    for (const auto& row : backup->second.plan.rows)
        if (!scratch_holds(home, home / row.db)) return false;
    return true;
}

// The document as toml++ reads it, without model_providers.custom.
inline std::optional<::toml::table> without_custom(std::string_view text) {
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    auto table = toml_reference::parse(text);
    if (!table) return std::nullopt;
    if (auto* providers = (*table)["model_providers"].as_table()) providers->erase("custom");
    return table;
}

inline bool config(std::string_view bytes, std::string_view auth_bytes) {
    const std::optional<std::string> auth =
        auth_bytes.empty() ? std::nullopt : std::optional<std::string>(std::string(auth_bytes));
    auto planned = repair::plan_legacy_config(bytes, auth, context());
    if (!planned) return !planned.error().message().empty();
    if (!repair::parse_legacy_config(*planned)) return false;
    auto marked = repair::has_legacy_route_marker(*planned, context());
    if (!marked || !*marked) return false;
    auto again = repair::plan_legacy_config(*planned, auth, context());
    if (!again || *again != *planned) return false;
    if (auto before = without_custom(bytes)) {
        auto after = without_custom(*planned);
        if (!after || !(*after == *before)) return false;
    }
    return true;
}

}  // namespace legacy_detail

inline bool legacy_one_input(std::string_view bytes) {
    static const ScratchHome scratch("legacy");
    if (!scratch.ready()) return false;
    InputCursor in(bytes);
    const std::string_view journal = in.until('\0');
    const std::string_view config = in.until('\0');
    const std::string_view auth = in.rest();
    return legacy_detail::journal(scratch, journal) && legacy_detail::config(config, auth);
}

}  // namespace kavex::fuzz
