#pragma once
// The conversation transition's commands: migration_recovery_status (whether
// Codex may move with its conversations to the site's provider or to the
// official account, and why not), migration_recover (the move),
// codex_switch_official_preview and codex_switch_official (what the switch of
// Codex back to the official account would change, and the switch, its
// conversations left as they are), all from one check of Codex's files, the
// saved site connection and the environment; and migration_move_back_status
// and migration_move_back (the way back of the threads a move to the site
// changed).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codex/site_migration.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/user_key_commands.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/vault.hpp"
#include "migrate/conversation_transition.hpp"
#include "settings/settings_records.hpp"

namespace kavex::commands {

inline constexpr std::string_view kTransitionTaskLost = "Codex 对话迁移任务未完成。";
inline constexpr std::string_view kProcessCheckLost = "无法检查 Codex 运行状态。";

struct MigrationRecoveryStatus {
    std::filesystem::path codex_home;
    MigrationTarget target = MigrationTarget::Site;
    std::optional<std::string> current_provider;
    std::string target_provider;
    std::string auth_status;
    std::vector<std::string> running_processes;
    bool can_migrate = false;
    std::optional<std::string> blocking_reason;

    static auto json_record() {
        using R = MigrationRecoveryStatus;
        return json::record<R>("MigrationRecoveryStatus", json::lenient, json::field("codex_home", &R::codex_home),
                               json::field("target", &R::target), json::field("current_provider", &R::current_provider),
                               json::field("target_provider", &R::target_provider),
                               json::field("auth_status", &R::auth_status),
                               json::field("running_processes", &R::running_processes),
                               json::field("can_migrate", &R::can_migrate),
                               json::field("blocking_reason", &R::blocking_reason));
    }
};

struct OfficialSwitchResult {
    bool login_required = false;
    bool state_saved = true;

    static auto json_record() {
        using R = OfficialSwitchResult;
        return json::record<R>("OfficialSwitchResult", json::lenient,
                               json::field("login_required", &R::login_required),
                               json::field("state_saved", &R::state_saved));
    }
};

// What the switch to the official account would do, asked before it runs:
// whether it applies at all (Codex is on another provider now, or this
// program routes it), which file changes and how (the settings it decides,
// and the user's own lines it keeps), whether a ChatGPT sign-in is still to
// come, and whether the restore of the originals would give back this very
// file (the program never wrote it before).
struct OfficialSwitchPreview {
    bool applies = false;
    std::filesystem::path config_path;
    std::optional<std::string> current_provider;
    std::vector<codex::RouteSetting> changes;
    std::vector<codex::RouteSetting> kept;
    bool login_required = false;
    bool first_change = false;
    std::vector<std::string> running_processes;
    std::optional<std::string> blocking_reason;

    static auto json_record() {
        using R = OfficialSwitchPreview;
        return json::record<R>("OfficialSwitchPreview", json::lenient, json::field("applies", &R::applies),
                               json::field("config_path", &R::config_path),
                               json::field("current_provider", &R::current_provider),
                               json::field("changes", &R::changes), json::field("kept", &R::kept),
                               json::field("login_required", &R::login_required),
                               json::field("first_change", &R::first_change),
                               json::field("running_processes", &R::running_processes),
                               json::field("blocking_reason", &R::blocking_reason));
    }
};

// What the way back of a move to the site would do now (asked by the
// confirmations of disconnect, restore and the revert before an uninstall).
struct MoveBackProvider {
    std::string provider;
    std::uint64_t threads = 0;

    static auto json_record() {
        using R = MoveBackProvider;
        return json::record<R>("MoveBackProvider", json::lenient, json::field("provider", &R::provider),
                               json::field("threads", &R::threads));
    }
};
struct MoveBackStatus {
    std::uint64_t threads = 0;                // recorded and still where the move put them
    std::vector<MoveBackProvider> providers;  // where they go back to
    std::vector<std::string> from;            // the providers they are on now
    std::uint64_t staying = 0;                // no move put them there (begun there, or there before): they stay
    std::vector<std::string> running_processes;
    // The record of where they came from, when it cannot be read: nothing can
    // go back by it, and the move back sets it aside.
    std::optional<std::string> damaged_record;

    static auto json_record() {
        using R = MoveBackStatus;
        return json::record<R>("MoveBackStatus", json::lenient, json::field("threads", &R::threads),
                               json::field("providers", &R::providers), json::field("from", &R::from),
                               json::field("staying", &R::staying),
                               json::field("running_processes", &R::running_processes),
                               json::field("damaged_record", &R::damaged_record).omit_when_none());
    }
};

// What the commands reach of the machine; the real ones by default.
struct TransitionCommandEnv {
    migrate::ProcessLister processes = migrate::system_processes;
    std::function<std::filesystem::path()> codex_home;  // default: the Codex home of the environment
    AccessTokens tokens = session_access_token;
    // The process environment as (name, value); default: this process's.
    std::function<std::vector<std::pair<std::string, std::string>>()> environment;
    migrate::RecoveryEnv recovery;
};

// A passed check: what the move takes, and for the site the saved binding
// with the key it holds.
struct CheckedTransition {
    migrate::TransitionContext context;
    std::optional<settings::AppliedBinding> binding;
    std::optional<SecretString> saved_key;
};

// `lines`: whose model lines the official switch finds (for_official_switch only).
async::Task<Result<CheckedTransition>> check_conversation_transition(
    app::App& app, const TransitionCommandEnv& env, boost::asio::thread_pool& pool, MigrationTarget target,
    bool for_official_switch, codex::OfficialModelLines lines = codex::OfficialModelLines::Removed);

void add_transition_commands(CommandBodies& bodies, TransitionCommandEnv env = {});

// A start-up step: the thread group a crash interrupted is settled before
// Codex starts on it, and so is a legacy repair (skipped while Codex runs);
// `vault` is the App's, for the repair's config.toml record. Blocking.
void settle_interrupted_at_start(const TransitionCommandEnv& env, std::shared_ptr<const Vault> vault);
// The same on the blocking pool, as the program starts.
void settle_interrupted_recovery(async::Runtime& runtime, std::shared_ptr<const Vault> vault,
                                 TransitionCommandEnv env = {});

}  // namespace kavex::commands
