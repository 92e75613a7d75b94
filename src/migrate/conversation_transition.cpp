/*
 * Switches Codex to another provider together with its conversations, and sends moved
 * conversations back. The forward move compares the files on disk with the bytes its check saw,
 * writes the new config.toml, then runs thread recovery; a recovery that fails or achieves nothing
 * leads to the put-back. The way back has two halves: a plan that takes the lock and tests the
 * indexes, and a move that relies on that lock still being held. Both directions end in
 * recover_threads and differ in the request they hand it. The summary takes no lock and only
 * counts.
 */
#include "migrate/conversation_transition.hpp"

#include <algorithm>
#include <set>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/index_db.hpp"
#include "migrate/recovery_index.hpp"
#include "migrate/thread_origins.hpp"

namespace kavex::migrate {

namespace {

// Inclusive, and counted in bytes rather than characters: 128 bytes pass, 129 are refused.
constexpr std::size_t kProviderMaxBytes = 128;

bool present_text(const json::Value* value) {
    return value && value->is_string() && !trim_unicode_space(value->as_str()).empty();
}

// Only a missing item means the default. An item that is there but is no string, is empty, too
// long or holds control characters is refused, so a broken setting is not mistaken for "openai".
Result<std::string> provider_text(const toml::Item* item) {
    if (!item) return std::string("openai");
    const toml::Value* value = item->as_value();
    const std::string* text = value ? value->as_string() : nullptr;
    if (!text || text->empty() || text->size() > kProviderMaxBytes || has_control_character(*text))
        return refuse(kCodexProviderInvalid);
    return *text;
}

// A missing file equals only a missing file: none and an empty string differ, so a file created
// empty since the check counts as a change.
bool same_bytes(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

Result<std::optional<std::string>> read_codex_file(const fs::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info) {
        // Absence alone gives none. Other stat errors, such as a denied permission, are failures,
        // so callers do not take an unreadable file for a missing one.
        if (info.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        return fail(io_error(info.error()));
    }
    if (info->kind != platform::FileKind::regular) return refuse(kCodexFileKind, RefusalReason::unsafe_path);
    return read_optional_file(path);
}

Result<std::string> effective_model_provider(const std::optional<std::string>& config) {
    // A missing config.toml is read as empty text, which has neither key and so ends at "openai".
    const std::string_view bytes = config ? std::string_view(*config) : std::string_view();
    if (!json::valid_utf8(bytes)) return refuse(kCodexConfigEncoding);
    auto doc = toml::parse_document(without_leading_boms(bytes));
    if (!doc) return refuse(kCodexConfigUnparsable);
    const toml::Table& root = doc->root();
    // A selected profile's own model_provider wins over the root's. With profile = "work", "a"
    // under profiles.work and "b" at the root, the result is "a"; if the profile names no
    // provider, it is "b".
    if (const toml::Item* profile = root.get("profile")) {
        const toml::Value* value = profile->as_value();
        const std::string* name = value ? value->as_string() : nullptr;
        const toml::Table* profiles = root.get_table_like("profiles");
        const toml::Table* entry = name && profiles ? profiles->get_table_like(*name) : nullptr;
        if (!entry) return refuse(kCodexProfileElsewhere);
        if (const toml::Item* own = entry->get("model_provider")) return provider_text(own);
    }
    return provider_text(root.get("model_provider"));
}

Status refuse_global_api_key_login(const std::optional<std::string>& auth) {
    if (!auth) return {};
    auto parsed = json::parse_json_value(*auth);
    if (!parsed) return refuse(kCodexLoginUnparsable);
    if (!parsed->is_object()) return refuse(kCodexLoginNotObject);
    const json::Value* key = parsed->get("OPENAI_API_KEY");
    // A null, empty or blank key counts as not signed in and passes. A value of another type, such
    // as a number, is refused like a real key.
    if (key && !key->is_null() && (!key->is_string() || present_text(key)))
        return refuse(kCodexGlobalApiKey, RefusalReason::step_first);
    return {};
}

Status ensure_codex_stopped_for_transition(const ProcessLister& processes) {
    if (!running_codex_processes(processes).empty()) return fail(ErrorCode::CODEX_RUNNING, std::string(kTransitionCodexRunning));
    return {};
}

Result<platform::FileLock> lock_conversation_transition(const fs::path& home) {
    // The content is dropped; the call is made for its refusals, so a link or folder under the
    // lock's name stops here before the lock is tried.
    const fs::path path = home / kTransitionLockName;
    (void)TRY(read_codex_file(path));
    auto lock = platform::try_lock_exclusive(path);
    if (!lock) {
        if (platform::lock_busy(lock.error())) return refuse(kTransitionLockBusy, RefusalReason::busy);
        return fail(io_error(lock.error()));
    }
    return std::move(*lock);
}

Status ensure_same_codex_home(const TransitionContext& context, const TransitionEnv& env, std::string_view changed) {
    auto now = platform::canonical_path(env.codex_home());
    if (!now) return fail(io_error(now.error()));
    // Each within the other means the same path. If the home was /a/x and is now /a/x/y, the first
    // test holds but the second fails, and the move is refused.
    if (!path_within(*now, context.home) || !path_within(context.home, *now))
        return refuse(changed, RefusalReason::changed_meanwhile);
    return {};
}

Status restore_transition_config(const TransitionContext& context, const ConfigPutBack& put_back) {
    const fs::path path = context.home / "config.toml";
    auto now = TRY(read_codex_file(path));
    // A deleted file is refused too: only the exact bytes the move wrote may be replaced, so an
    // edit made since then is kept.
    if (!now || *now != context.new_config) return refuse(kTransitionConfigTaken, RefusalReason::changed_meanwhile);
    if (!put_back) return fail(internal_error("config.toml's put-back has no owner to record it"));
    return put_back(path, context.new_config, context.config_before);
}

Result<RecoverReport> move_conversations_to_target(const TransitionContext& context, const TransitionEnv& env) {
    // Comes first because a written config.toml could not be undone without its put-back.
    TRY(require_config_owner(env.write_config, env.put_back_config));
    TRY(ensure_codex_stopped_for_transition(env.processes));
    TRY(ensure_same_codex_home(context, env, kTransitionHomeMoved));
    // Held until this function returns, so it covers the comparison, the write, the recovery and
    // any put-back.
    auto lock = TRY(lock_conversation_transition(context.home));
    if (env.check_projects) TRY(env.check_projects(context.home, context.config_before, context.official));
    const auto config = TRY(read_codex_file(context.home / "config.toml"));
    const auto auth = TRY(read_codex_file(context.home / "auth.json"));
    if (!same_bytes(config, context.config_before) || !same_bytes(auth, context.auth_before))
        return refuse(kTransitionFilesChanged, RefusalReason::changed_meanwhile);
    TRY(env.write_config(context.home / "config.toml", config, context.new_config));

    // The lambda catches the early returns of TRY: a failure after the write ends here as a value
    // and reaches the put-back below, instead of leaving the function with the new config.toml in
    // place.
    auto recovered = [&]() -> Result<RecoverReport> {
        // Codex may have been started since the first test.
        TRY(ensure_codex_stopped_for_transition(env.processes));
        RecoveryRequest request{context.home, context.target_provider, context.target_model,
                                [processes = env.processes] { return ensure_codex_not_running_for_recovery(processes); }};
        // The way back needs to know where each thread came from, whichever
        // way it moves: one moved to the site and then to the official
        // account still goes back to where it was before the first move.
        request.record_origins = true;
        return recover_threads(request, env.recovery);
    }();
    if (!recovered) {
        // If the put-back fails, its error is returned in place of the recovery's.
        TRY(restore_transition_config(context, env.put_back_config));
        return recovered;
    }
    // Nothing moved and nothing was in place already: the old provider stays.
    if (recovered->issue_count > 0 && recovered->threads_recovered == 0 && recovered->unchanged_threads == 0)
        TRY(restore_transition_config(context, env.put_back_config));
    // Partial success keeps the new config.toml: 3 issues, 0 recovered and 2 unchanged do not meet
    // the condition above.
    return recover_outcome(std::move(*recovered));
}

Result<MoveBackSummary> summarize_move_back(const fs::path& given) {
    MoveBackSummary out;
    auto home = platform::canonical_path(given);
    if (!home) return out;
    const auto origins = origins_by_thread(TRY(read_thread_origins(*home)));
    // Holds the destinations of both the last and the earlier move, so threads begun on either
    // provider can be counted as staying.
    std::set<std::string> moved_to;
    for (const auto& [_, origin] : origins) {
        moved_to.insert(origin.moved_to);
        if (origin.earlier) moved_to.insert(origin.earlier->moved_to);
    }
    RecoverReport unused;
    const LocalThreadCatalog catalog = TRY(read_local_thread_catalog(*home, unused));
    std::map<std::string, std::string> listed;  // by thread: the threads row, else the catalog row
    // The order sets the precedence: "threads" comes second and overwrites. Rows without a
    // provider are skipped, so they cannot erase one already found.
    for (std::string_view table : {std::string_view("local_thread_catalog"), std::string_view("threads")})
        for (const LocalThreadRow& row : catalog.rows)
            if (row.table == table && row.model_provider && !row.model_provider->empty())
                listed.insert_or_assign(row.id, *row.model_provider);
    for (const auto& [thread, provider] : listed) {
        const auto recorded = origins.find(thread);
        const auto origin = recorded == origins.end() ? std::nullopt : as_left_by(recorded->second, provider);
        // For a thread now on "b" whose origin is "a", threads and by_provider["a"] grow by one
        // and from gains "b" once, however many threads share it.
        if (origin && origin->provider != provider) {
            ++out.threads;
            ++out.by_provider[origin->provider];
            if (std::find(out.from.begin(), out.from.end(), provider) == out.from.end()) out.from.push_back(provider);
        } else if (moved_to.contains(provider)) {
            ++out.staying;
        }
    }
    return out;
}

namespace {

// Every index of the home that the move back writes, free for a write now:
// one another program holds would keep its conversations where they are.
Status refuse_held_indexes(const fs::path& home, int wait_ms) {
    std::vector<fs::path> indexes = TRY(discover_index_databases(home, IndexKind::State));
    for (fs::path& history : TRY(discover_index_databases(home, IndexKind::History))) indexes.push_back(std::move(history));
    for (const fs::path& index : indexes) {
        // Only a held index refuses the move; any other state lets the loop go on, while a failed
        // probe returns its error.
        if (TRY(index_hold(home, index, wait_ms)) != IndexHold::held) continue;
        const fs::path inside = index.lexically_relative(home);
        return refuse("Codex 的会话索引 " + utf8_lossy((inside.empty() ? index : inside).native()) +
                          " 正被其他程序占用，未做修改：现在移回会把其中的对话留在本站服务商下。请关闭占用它的程序（如仍在运行的 "
                          "Codex，或打开了它的数据库工具）后重试。",
                      RefusalReason::busy);
    }
    return {};
}

// Tells a damaged record, which the plan tolerates, from other read failures, which end it.
bool damaged_record(const KavexError& refused) {
    return refused.reason() == refusal_reason_name(RefusalReason::record_damaged);
}

}  // namespace

Result<MoveBackPlan> plan_move_back(const TransitionEnv& env) {
    TRY(ensure_codex_stopped_for_transition(env.processes));
    auto home = platform::canonical_path(env.codex_home());
    if (!home) return fail(io_error(home.error()));
    // The lock is taken before the record is read, and passes to the plan, so an early return
    // below gives it up.
    MoveBackPlan plan{*home, TRY(lock_conversation_transition(*home)), false};
    auto origins = read_thread_origins(plan.home);
    if (!origins) {
        if (!damaged_record(origins.error())) return fail(std::move(origins).error());
        plan.origins_damaged = true;
        return plan;
    }
    // With no recorded threads the indexes are not probed, so a busy one does not refuse a move
    // that has nothing to send back.
    if (!origins->threads.empty()) TRY(refuse_held_indexes(plan.home, env.recovery.index_wait_ms));
    return plan;
}

Result<RecoverReport> move_conversations_back(const MoveBackPlan& plan, const TransitionEnv& env) {
    // Time may have passed since the plan, and its lock does not keep Codex from starting.
    TRY(ensure_codex_stopped_for_transition(env.processes));
    // Provider and model stay empty because each thread's destination comes from the record, not
    // from the request.
    RecoveryRequest request{plan.home, {}, std::nullopt,
                            [processes = env.processes] { return ensure_codex_not_running_for_recovery(processes); }};
    request.move_back = true;
    return recover_threads(request, env.recovery);
}

Result<RecoverReport> move_conversations_back(const TransitionEnv& env) {
    // The named plan keeps the lock until the move has returned.
    const MoveBackPlan plan = TRY(plan_move_back(env));
    // The move's own read of the record refuses it as it is.
    return move_conversations_back(plan, env);
}

void add_assistant_state_issue(RecoverReport& report) {
    add_issue(report, {std::string(kAssistantStateItem), std::string(kAssistantStateCode),
                       std::string(kAssistantStateMessage)});
}

}  // namespace kavex::migrate
