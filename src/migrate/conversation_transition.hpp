#pragma once
// Moving Codex with all its conversations to another provider: the site's
// managed one, or back to the official account. The checks read Codex's own
// files (config.toml, auth.json) the way Codex does; the move, under a lock of
// its own in the Codex home, writes the config.toml the check computed, runs
// thread recovery, and puts the previous config.toml back when the recovery
// failed or moved nothing. What the check reads of the assistant (the site,
// the saved connection, the vault) is the command layer's.
//
// Lock order: the App's operation lock, the transition lock
// ".kavex-conversation-transition.lock", the repair lock of the recovery.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "migrate/codex_process.hpp"
#include "migrate/migration_journal.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/thread_recovery.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kTransitionLockName = ".kavex-conversation-transition.lock";

inline constexpr std::string_view kCodexFileKind = "Codex 配置文件类型异常，请检查文件位置。";
inline constexpr std::string_view kCodexConfigEncoding = "Codex 配置编码无效。";
inline constexpr std::string_view kCodexConfigUnparsable = "Codex 配置无法解析，请先修正配置文件。";
inline constexpr std::string_view kCodexProfileElsewhere = "当前 Codex 配置档不在主配置文件中，请先切回默认配置档。";
inline constexpr std::string_view kCodexProviderInvalid = "Codex 服务商标识无效。";
inline constexpr std::string_view kCodexLoginUnparsable = "Codex 登录文件无法解析，请先在 Codex 中检查登录状态。";
inline constexpr std::string_view kCodexLoginNotObject = "Codex 登录文件格式无效，请先检查。";
inline constexpr std::string_view kCodexGlobalApiKey =
    "当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。";
inline constexpr std::string_view kTransitionCodexRunning = "请先保存工作并完全退出 Codex，再迁移对话。";
inline constexpr std::string_view kTransitionLockBusy = "另一个助手正在迁移 Codex 对话，请稍后重试。";
inline constexpr std::string_view kTransitionHomeMoved = "Codex 数据目录在检查期间发生变化，请重试。";
inline constexpr std::string_view kTransitionFilesChanged = "Codex 目录、配置或登录状态在检查期间发生变化，请重试。";
inline constexpr std::string_view kTransitionConfigTaken = "迁移停止且 Codex 配置已被其他程序修改，请检查当前服务商设置。";
inline constexpr std::string_view kAssistantStateItem = "assistant-state";
inline constexpr std::string_view kAssistantStateCode = "ASSISTANT_STATE_SAVE_FAILED";
inline constexpr std::string_view kAssistantStateMessage = "对话和 Codex 配置已处理，但助手状态保存失败；请重新打开助手检查。";

// A file of Codex: none when it does not exist; a folder or a link there is refused.
Result<std::optional<std::string>> read_codex_file(const fs::path& path);
// The provider Codex uses by its config.toml ("openai" without one).
Result<std::string> effective_model_provider(const std::optional<std::string>& config);
// Refuses an auth.json that signs Codex in with a global API key.
Status refuse_global_api_key_login(const std::optional<std::string>& auth);

// What a passed check hands to the move.
struct TransitionContext {
    fs::path home;  // canonical
    std::string new_config;
    std::string target_provider;
    std::optional<std::string> target_model;  // the site's saved model; none for the official account
    std::optional<std::string> config_before;
    std::optional<std::string> auth_before;
    bool official = false;
};

// What the move reaches of the machine.
struct TransitionEnv {
    ProcessLister processes = system_processes;
    std::function<fs::path()> codex_home;  // the Codex home as the environment names it now
    // Refuses a project configuration that would take over the provider (the
    // Codex home, config.toml before the move, whether the target is official).
    std::function<Status(const fs::path&, const std::optional<std::string>&, bool)> check_projects;
    // config.toml's write and its put-back when the move gives up (migration_journal.hpp).
    ConfigWrite write_config;
    ConfigPutBack put_back_config;
    RecoveryEnv recovery;
};

Status ensure_codex_stopped_for_transition(const ProcessLister& processes);
Result<platform::FileLock> lock_conversation_transition(const fs::path& home);
// The canonical Codex home of the environment, which must still be the one checked.
Status ensure_same_codex_home(const TransitionContext& context, const TransitionEnv& env, std::string_view changed);
// Puts back the config.toml the move found while the file holds what the move
// wrote (else kTransitionConfigTaken), through the owner's `put_back`.
Status restore_transition_config(const TransitionContext& context, const ConfigPutBack& put_back);
// Blocking: config.toml written, the threads moved, config.toml put back when
// nothing moved (then refused with the report as "migration_report"); an env
// without the owner's write and put-back is refused before anything changes.
Result<RecoverReport> move_conversations_to_target(const TransitionContext& context, const TransitionEnv& env);

// What the way back would do now: the recorded threads still where a move
// (to the site or to the official account) put them, by the provider each
// goes back to, and the threads on those providers that no move put there
// (begun there, or there before the move: they stay).
struct MoveBackSummary {
    std::uint64_t threads = 0;
    std::map<std::string, std::uint64_t> by_provider;
    std::vector<std::string> from;  // the providers they are on now
    std::uint64_t staying = 0;
};
// Reads only; a home that does not exist has nothing to move back.
Result<MoveBackSummary> summarize_move_back(const fs::path& home);

// The move back planned with nothing changed: Codex closed, the transition
// lock taken (held while the plan lives), the record of the moves read, and,
// when it names conversations, every index the move writes free for a write
// now: one another program holds (a transaction of its own) is refused,
// saying to close that program first, since the move would leave its
// conversations behind. A record that cannot be read is no refusal here:
// nothing goes back by it, and the caller says so.
struct MoveBackPlan {
    fs::path home;  // canonical
    platform::FileLock lock;
    bool origins_damaged = false;
};
Result<MoveBackPlan> plan_move_back(const TransitionEnv& env);

// Blocking: under the plan's lock, each recorded thread still where the move
// put it goes back to the provider and model it had before, group by group
// as the move went (thread_recovery.hpp); every other thread stays.
Result<RecoverReport> move_conversations_back(const MoveBackPlan& plan, const TransitionEnv& env);
// plan_move_back, then the move by it.
Result<RecoverReport> move_conversations_back(const TransitionEnv& env);

// The issue of an assistant state that could not be saved after a move.
void add_assistant_state_issue(RecoverReport& report);

}  // namespace kavex::migrate
