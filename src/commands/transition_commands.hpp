#pragma once
// The conversation transition's commands: migration_recovery_status (whether
// Codex may move with its conversations to the site's provider or to the
// official account, and why not), migration_recover (the move) and
// codex_switch_official (Codex back to the official account, its
// conversations left as they are). All three start from one check of Codex's
// files, the saved site connection and the environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/user_key_commands.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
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

async::Task<Result<CheckedTransition>> check_conversation_transition(app::App& app, const TransitionCommandEnv& env,
                                                                     boost::asio::thread_pool& pool,
                                                                     MigrationTarget target, bool for_official_switch);

void add_transition_commands(CommandBodies& bodies, TransitionCommandEnv env = {});

// A start-up step: on the blocking pool, the thread group a crash interrupted
// is settled before Codex starts on it (skipped while Codex runs).
void settle_interrupted_recovery(async::Runtime& runtime, TransitionCommandEnv env = {});

}  // namespace kavex::commands
