#pragma once
// A small Codex home for the harnesses of the chat-store readers, written by
// hand as Codex 0.177 writes one: a rollout whose provider a recovery moved
// from "openai" to "morvane" (the new form in place, the original beside it
// as the recovery's side copy), and the state and history indexes with the
// thread's rows and offsets as they were before.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "fuzz/scratch_home.hpp"

namespace kavex::fuzz::codex_home {

namespace fs = std::filesystem;

inline constexpr std::string_view kRollout =
    "sessions/2026/01/01/rollout-2026-01-01T00-00-00-01a2875e-0000-7000-8000-000000000001.jsonl";
inline constexpr std::string_view kOldHead =
    R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"01a2875e-0000-7000-8000-000000000001","model_provider":"openai"}})";
inline constexpr std::string_view kNewHead =
    R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"01a2875e-0000-7000-8000-000000000001","model_provider":"morvane"}})";
inline constexpr std::string_view kBody =
    "\n{\"timestamp\":\"2026-01-01T00:00:01.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\","
    "\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"hello\"}]}}\n";

inline fs::path side(std::string_view suffix) {
    const fs::path rollout(kRollout);
    return rollout.parent_path() / ("." + rollout.filename().string() + ".kavex-recover-4242-0" + std::string(suffix));
}

inline bool exec(const fs::path& db, std::string_view sql) {
    auto opened = sqlite::Database::open(db, {.write = true, .create = true});
    return opened && opened->exec(sql).has_value();
}

// The home laid out afresh in the scratch folder.
inline bool lay_out(const ScratchHome& scratch) {
    const fs::path& home = scratch.home();
    const std::string state = R"sql(
        CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT, model TEXT,
                             reasoning_effort TEXT, host_id TEXT DEFAULT 'local');
        CREATE TABLE local_thread_catalog(thread_id TEXT, host_id TEXT, model_provider TEXT);
        INSERT INTO threads(id, rollout_path, model_provider) VALUES('01a2875e-0000-7000-8000-000000000001', ')sql" +
                              (home / kRollout).string() + R"sql(', 'openai');
        INSERT INTO local_thread_catalog VALUES('01a2875e-0000-7000-8000-000000000001', 'local', 'openai');)sql";
    const std::string history = R"sql(
        CREATE TABLE thread_turns(thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, rollout_ordinal INTEGER,
                                  rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER, rollout_end_byte_offset INTEGER);
        CREATE TABLE thread_history_projection_state(thread_id TEXT PRIMARY KEY, next_rollout_byte_offset INTEGER NOT NULL,
                                                     next_rollout_ordinal INTEGER NOT NULL);
        INSERT INTO thread_turns VALUES('01a2875e-0000-7000-8000-000000000001', 't1', 1, 141, 1, 260);
        INSERT INTO thread_history_projection_state VALUES('01a2875e-0000-7000-8000-000000000001', 260, 2);)sql";
    return scratch.reset() && scratch.put(home / kRollout, std::string(kNewHead) + std::string(kBody)) &&
           scratch.put(home / side(".bak"), std::string(kOldHead) + std::string(kBody)) &&
           exec(home / "state_5.sqlite", state) && exec(home / "thread_history_1.sqlite", history);
}

}  // namespace kavex::fuzz::codex_home
