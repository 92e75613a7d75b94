#pragma once
// Taking a configuration of the further clients back: whether the recorded
// files and Claude policy values are back at their state from before, the
// revert that writes only over what the program itself wrote, its
// compensation, and the merge of a new undo record into the stored one so
// that a restore goes back to the state before the first configuration and
// keeps what other programs added meanwhile.
//
// The Claude policy key access lives here too, shared with the Claude
// Desktop writer.

#include <array>
#include <optional>
#include <string_view>

#include "clients/config_undo.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "platform/registry.hpp"

namespace kavex::clients {

inline constexpr std::string_view kClaudePolicyKey = "SOFTWARE\\Policies\\Claude";
inline constexpr std::array<std::string_view, 5> kForeignPolicyNames = {
    "inferenceCredentialHelper", "inferenceCredentialHelperWindows", "inferenceGatewayOidc", "configServerUrl",
    "bootstrapUrl"};
// The program's own Claude Desktop library entry.
inline constexpr std::string_view kClaudeLibraryEntryId = "00000000-0000-4000-8000-000000157211";
// An object whose "id" is exactly that string.
bool is_own_entry(const json::Value& entry);
// The first own entry of a list, none when the list has none.
const json::Value* find_own_entry(const json::Array& entries);
json::Value* find_own_entry(json::Array& entries);

inline constexpr std::string_view kFileChangedByOthers = "配置已被其他程序修改，未覆盖。";
inline constexpr std::string_view kPolicyChangedByOthers = "Claude 配置已变化，未覆盖。";
inline constexpr std::string_view kOldPolicyUnreadable = "无法读取 Claude 旧策略，已停止修改。";

// The key opened for reading, or none when it does not exist; another failure
// refuses ("无法读取 Claude 系统策略，已停止修改。").
Result<std::optional<platform::RegistryKey>> open_claude_policy_key(platform::RegistryRoot root);
// Whether a key holds at least one value; a listing that fails counts as holding one.
bool policy_key_holds_values(const platform::RegistryKey& key);
// The user key opened for change, after the machine key (which must hold no
// value) and the foreign values (which must be empty) were checked.
Result<platform::RegistryKey> open_claude_user_policy();

Result<bool> is_at_original_state(const ConfigUndo& undo);
// The entries that do not hold their earlier state yet (read as
// is_at_original_state reads them).
Result<ConfigUndo> entries_not_at_original(const ConfigUndo& undo);
// Whether every file and policy value still holds what was written (else a
// change by someone else refuses, as the revert would). Reads only.
Status check_config_undo(const ConfigUndo& undo);
// Every file and policy value still holds what was written: put the earlier
// content back, last entry first; a change by someone else refuses before
// anything is written, and each write checks its file again.
Status revert_config_undo(const ConfigUndo& undo);
// After a revert whose caller failed later: every file and value must still
// hold its earlier state; then the written content goes back.
Status reapply_config_undo(const ConfigUndo& undo);
// Gives each entry of `fresh` that the stored record also holds the stored
// record's earlier content, merged for the JSON files that others may edit
// too. Cannot fail: every problem falls back to the stored earlier content.
void plan_client_restore(ConfigUndo& fresh, const ConfigUndo& stored);
// The three-way merge of one JSON value: base (before the program), written
// (by the program), current (now); none stands for a missing value.
std::optional<json::Value> merge_restore_value(const json::Value* base, const json::Value* written,
                                               const json::Value* current);

}  // namespace kavex::clients
