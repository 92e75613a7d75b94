#pragma once
// Readers of the client session files: Codex rollouts and Claude Code
// transcripts (JSON Lines, streamed), and Gemini CLI sessions (one document or
// a replayed log). Nothing here writes to a client's files.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions {

inline constexpr std::uint64_t kSessionFileMaxBytes = 536'870'912;  // 512 MiB
inline constexpr std::size_t kRecordMaxBytes = 33'554'432;          // 32 MiB with its line feed
inline constexpr std::uint64_t kPageTextBudget = 33'554'432;
inline constexpr std::uint64_t kGeminiMaxBytes = 33'554'432;
inline constexpr std::size_t kGeminiMaxMessages = 20'000;

// The one entry for every client file; Gemini files go to read_gemini_file.
// Items n with offset <= n < offset + limit make the page (limit 0: none).
Result<SessionDetail> read_file_session(const SessionFile& file, std::uint64_t offset, std::uint64_t limit);

// Every item of a Codex or Claude Code file handed to `each` in one pass, with
// its text (`event_stream` marks Codex's event copies, which count only when
// the file has no response items); the detail comes back without a page.
using ItemSink = std::function<void(bool event_stream, const SessionMessage& item)>;
Result<SessionDetail> read_file_items(const SessionFile& file, std::uint64_t offset, std::uint64_t limit,
                                      const ItemSink& each);

// One Codex "response_item" record as a transcript item (without `with_text`,
// its blocks keep only their kinds).
std::optional<SessionMessage> codex_response_item(const json::Value& record, bool with_text = true);

// One Codex "event_msg" copy of a user or assistant message as a transcript
// item; Codex's files count these only when they hold no response items.
std::optional<SessionMessage> codex_event_item(const json::Value& record);

Result<SessionDetail> read_gemini_file(const SessionFile& file, std::uint64_t offset, std::uint64_t limit);
// One JSON object, or a replayed JSON Lines log; none when no line is an object.
std::optional<json::Value> parse_gemini_document(std::string_view text);
std::optional<std::string> gemini_title(const json::Value& messages);
bool gemini_log_damaged(std::string_view text);
std::vector<SessionBlock> gemini_content_blocks(const json::Value& content);
std::optional<std::string> read_project_root(const fs::path& path);

}  // namespace kavex::sessions
