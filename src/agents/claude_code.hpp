#pragma once
// Claude Code's connection to a relay line: the "env" object of its
// settings.json and the "primaryApiKey" placeholder of its config.json, each
// change recorded in the agents' manifest so that it can be recognised
// (fingerprints), tested (is_claude_settings_applied) and taken back
// (revert_claude_code_connection).
//
// What the managed keys held before the first write is recorded before
// settings.json is touched. Prior values that are secrets (the previous token
// or API key), and what was written, live in the vault; the manifest holds a
// reference to that entry in their place.
//
// Callers serialise changes of these files and of the manifest; a caller that
// shares the files with other assistant applications holds their shared
// provider lock around the call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/client_config_files.hpp"
#include "binding/client_write_input.hpp"
#include "clients/manifest.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::agents {

inline constexpr std::string_view kClaudeSettingsScope = "claude_settings";
inline constexpr std::string_view kClaudeConfigScope = "claude_config";
// The vault entry that holds the record's secret prior values and what was written.
inline constexpr std::string_view kClaudeSettingsPriorEntry = "manifest-prior-claude_settings";

// The env keys whose values the writer records and puts back, in order.
inline constexpr std::string_view kClaudeManagedKeys[] = {
    "ANTHROPIC_BASE_URL",           "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",              "ANTHROPIC_DEFAULT_OPUS_MODEL",   "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
};

struct ClaudeSettingsPlan {
    std::string bytes;          // the new settings.json
    json::Object prior_values;  // each managed key's value before (null when absent)
    json::Object written;       // each managed key's value after (null when removed)
};

// The new settings.json for the connection; touches no file. A missing or
// blank text starts from an empty object.
Result<ClaudeSettingsPlan> plan_claude_settings(const std::optional<std::string>& current,
                                                const binding::ClientWriteInput& input);

struct ClaudeWriteResult {
    bool settings_written = false;  // false: settings.json already held exactly this
    bool config_written = false;    // "primaryApiKey" was added to config.json
    // config.json is not JSON: it was left as it is, without "primaryApiKey".
    bool config_unparsable = false;
    std::vector<std::string> notes;
};

// Writes the connection into settings.json (and config.json when it lacks
// "primaryApiKey") and records it in the manifest, which is saved. Writing
// what the files already hold changes nothing and takes no backup.
Result<ClaudeWriteResult> write_claude_code_connection(const binding::ClientWriteInput& input,
                                                       clients::Manifest& manifest, const Vault& vault,
                                                       const Clock& clock = real_clock());

// "claude-settings-v1:" and the digest of the canonical refusal keys and
// fingerprint keys; none for bytes that are not a JSON object (or whose env is
// neither absent, null nor an object).
std::optional<std::string> claude_settings_fingerprint(std::string_view settings);
// "claude-config-v1:" and the digest of "primaryApiKey" ("any", null and
// absence alike); none: the file is absent, which counts as an empty object.
std::optional<std::string> claude_config_fingerprint(const std::optional<std::string>& config);
// "claude-connection-v1:" over the two above.
std::optional<std::string> claude_connection_fingerprint(std::string_view settings,
                                                         const std::optional<std::string>& config);

// Whether the files connect Claude Code to `base_url` with `token` and nothing
// else can take over its authentication or provider.
bool is_claude_settings_applied(std::string_view settings, const std::optional<std::string>& config,
                                std::string_view base_url, std::string_view token);

struct ClaudeRevertResult {
    bool settings_written = false;
    // Managed keys that the user changed after our write: left as the user set them.
    std::vector<std::string> kept_user_keys;
    // Managed keys whose secret prior value is no longer in the vault: left as they are.
    std::vector<std::string> unrestored_keys;
};

// Puts the managed keys of settings.json back to their prior values and drops
// the record. A missing settings.json changes nothing and keeps the record.
Result<ClaudeRevertResult> revert_claude_code_connection(clients::Manifest& manifest, const Vault& vault,
                                                         const Clock& clock = real_clock());
// That revert planned and checked with nothing written, on settings.json as
// the steps of a way back before it leave it (`ahead`): its refusal, if any.
Status check_claude_code_revert(const clients::Manifest& manifest, const Vault& vault,
                                const binding::PlannedFiles& ahead = {});

// ---- what a write set in one of Claude Code's JSON files, member by member

// A top-level member, or a member of a top-level object (env's variables,
// permissions.defaultMode), with what it held before the program first
// changed it and what the latest change left (null: absent, as the way back
// of the connection counts it). `made_parent`: the first change made the
// object it stands in.
struct WrittenMember {
    std::vector<std::string> path;
    json::Value before;
    json::Value set;
    bool made_parent = false;

    static auto json_record() {
        using R = WrittenMember;
        return json::record<R>("WrittenMember", json::lenient, json::field("path", &R::path),
                               json::field("before", &R::before).defaulted(),
                               json::field("set", &R::set).defaulted(),
                               json::field("made_parent", &R::made_parent).defaulted());
    }
    friend bool operator==(const WrittenMember&, const WrittenMember&) = default;
};
using WrittenMembers = std::vector<WrittenMember>;

// `recorded` after one more write of the program from `from` to `to` (none:
// no file): a member the two differ in keeps what the record holds from
// before the first change and takes what `to` holds; one met for the first
// time is added with what `from` holds. Text that is not a JSON object
// changes nothing.
WrittenMembers members_after_write(WrittenMembers recorded, const std::optional<std::string>& from,
                                   const std::optional<std::string>& to);
// Each member that still holds what the program left gets back what it held
// before (goes, when it held nothing, with the object the first change made
// for it once that is empty); one the user changed since stays. True when
// anything changed.
bool take_back_members(json::Object& root, const WrittenMembers& members);

// The provider's Claude model aliases into env and its permission mode into
// permissions.defaultMode of a parsed settings root.
Status apply_claude_model_env(json::Object& root, const settings::ProviderAdvanced& advanced);

}  // namespace kavex::agents
