#pragma once
// The rollout Codex CLI 0.177.3 wrote (a test fixture) as the template of the
// benchmarks' generated Codex homes: its lines, and its thread id to replace.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::bench {

inline const std::filesystem::path kTemplate =
    std::filesystem::path(KAVEX_SOURCE_DIR) /
    "src/sessions/tests/fixtures/codex-0.177.3-home/sessions/2026/12/18/"
    "rollout-2026-12-18T04-17-53-01a2875e-e681-7a70-9535-53644e574072.jsonl";
inline constexpr std::string_view kTemplateId = "01a2875e-e681-7a70-9535-53644e574072";

// The tables of the history index that hold byte offsets into rollouts, as
// Codex keeps them, with their rows found by thread.
inline constexpr std::string_view kHistoryOffsetTables =
    "CREATE TABLE thread_turns(thread_id TEXT NOT NULL, turn_id TEXT NOT NULL,"
    " rollout_ordinal INTEGER, rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER,"
    " rollout_end_byte_offset INTEGER);"
    " CREATE INDEX turns_by_thread ON thread_turns(thread_id);"
    " CREATE TABLE thread_history_projection_state(thread_id TEXT PRIMARY KEY,"
    " next_rollout_byte_offset INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL);";

// Each line with its line feed.
inline std::vector<std::string> template_lines() {
    std::ifstream in(kTemplate, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line + "\n");
    return out;
}

inline void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace kavex::bench
