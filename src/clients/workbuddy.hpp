#pragma once
// WorkBuddy: one model entry of the program's, tagged as such, in models.json
// of its configuration folder; the guards that keep entries of others; the
// two fingerprints of its state; and the detection of an installation.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/config_undo.hpp"
#include "clients/detection.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::clients {

inline constexpr std::string_view kWorkbuddyOwnTag = "kavex-managed:morvane";
inline constexpr std::uint64_t kWorkbuddyModelsCap = 4'194'304;

struct WorkBuddySnapshot {
    std::filesystem::path configured;
    std::filesystem::path resolved;
    std::optional<std::string> bytes;  // models.json, none when missing
};

std::filesystem::path workbuddy_config_dir_setting();
Result<std::filesystem::path> resolve_workbuddy_config_dir(const std::filesystem::path& dir);
Status check_workbuddy_dir_unchanged(const std::filesystem::path& configured, const std::filesystem::path& resolved);
Result<WorkBuddySnapshot> load_workbuddy_models(const std::filesystem::path& configured = workbuddy_config_dir_setting());
std::filesystem::path workbuddy_models_path(const WorkBuddySnapshot& snapshot);
// The document; none gives an empty array.
Result<json::Value> parse_workbuddy_models(const std::optional<std::string>& bytes);
bool is_managed_workbuddy_entry(const json::Value& entry);
Result<std::string> build_workbuddy_models(const std::optional<std::string>& bytes, std::string_view base_url,
                                           std::string_view key, std::string_view model);
Result<ConfigUndo> write_workbuddy_models(const WorkBuddySnapshot& snapshot, std::string_view base_url,
                                          std::string_view key, std::string_view model, const ConfigUndo* previous,
                                          const BeforeWrite& before_write = {});
// SHA-256 of [path, bytes as numbers or null]: any change of the file.
Result<std::string> fingerprint_workbuddy_models();
// SHA-256 of the program's entries' summaries: a change of what it manages.
Result<std::string> fingerprint_workbuddy_managed_entries();

// ---- detection

struct WorkBuddyCandidate {
    std::filesystem::path path;
    std::optional<std::string> version;
    std::string source;
};
bool is_workbuddy_exe_name(std::string_view text);
std::vector<std::filesystem::path> workbuddy_candidates_from_entry(std::string_view display_name,
                                                                   std::string_view install_location,
                                                                   std::string_view display_icon);
// The executables an uninstall entry names, each with the entry's DisplayVersion
// and the label of that source.
std::vector<WorkBuddyCandidate> uninstall_entry_candidates(std::vector<std::filesystem::path> paths,
                                                           const std::optional<std::string>& version);
std::optional<Detection> choose_workbuddy_candidate(const std::vector<WorkBuddyCandidate>& candidates);
// The candidates of the shortcut script's output; none when the output fails.
std::optional<std::vector<WorkBuddyCandidate>> read_workbuddy_shortcut_output(std::string_view output);
struct WorkBuddyHost {
    std::chrono::nanoseconds shortcut_limit = std::chrono::seconds(8);
};
Detection detect_workbuddy(const WorkBuddyHost& host = {});
// The 23 lines of the shortcut script.
std::string_view workbuddy_shortcut_script();

}  // namespace kavex::clients
