#pragma once
// The records every session operation shares: where the clients keep their
// sessions, the list row, the transcript of one session and its page, and the
// small helpers that turn stored JSON into transcript blocks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "migrate/codex_process.hpp"
#include "platform/file.hpp"

namespace kavex::sessions {

namespace fs = std::filesystem;

// Where each client keeps its sessions; resolved afresh for every command.
struct SessionRoots {
    fs::path codex_home;
    fs::path claude_dir;
    std::optional<fs::path> gemini_home;
    std::optional<fs::path> opencode_db;
    std::optional<fs::path> opencode_storage;
    // The processes a Codex change checks for a running Codex first.
    migrate::ProcessLister codex_processes = migrate::system_processes;
    // Our own file of the list rows already read, kept between runs (in the
    // data folder, never in a client's home); none keeps them in memory only.
    std::optional<fs::path> summary_cache;
};

// The roots as the environment names them now.
SessionRoots resolve_session_roots();

// Which file it was (device and inode) with the size and modification time
// it had when looked at. What was read from a file is kept only while a later
// look shows the same four (the list's rows, the reader's indexes).
struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp file_stamp(const platform::FileInfo& info) {
    return {info.mtime_ns, info.size, info.device, info.inode};
}

// One client session file (or a root folder to walk).
struct SessionFile {
    fs::path path;
    std::string agent;  // "codex", "claude" or "gemini"
    bool archived = false;
    FileStamp seen;  // as the walk saw it (its time orders the newest first)
};

struct SessionRow {
    std::string id;
    std::string session_id;
    std::string title;
    std::string project;
    std::string agent;
    std::string updated_at;
    bool archived = false;
    std::uint64_t message_count = 0;
    std::string storage;
    static auto json_record() {
        return json::record<SessionRow>(
            "SessionRow", json::lenient, json::field("id", &SessionRow::id),
            json::field("session_id", &SessionRow::session_id), json::field("title", &SessionRow::title),
            json::field("project", &SessionRow::project), json::field("agent", &SessionRow::agent),
            json::field("updated_at", &SessionRow::updated_at), json::field("archived", &SessionRow::archived),
            json::field("message_count", &SessionRow::message_count), json::field("storage", &SessionRow::storage));
    }
};

struct SessionList {
    std::vector<SessionRow> sessions;
    std::vector<std::string> warnings;
    static auto json_record() {
        return json::record<SessionList>("SessionList", json::lenient, json::field("sessions", &SessionList::sessions),
                                         json::field("warnings", &SessionList::warnings));
    }
};

struct SessionBlock {
    std::optional<std::string> data_url;
    std::string kind;
    std::string name;
    std::string text;
    static auto json_record() {
        return json::record<SessionBlock>("SessionBlock", json::lenient,
                                          json::field("data_url", &SessionBlock::data_url).omit_when_none(),
                                          json::field("kind", &SessionBlock::kind),
                                          json::field("name", &SessionBlock::name),
                                          json::field("text", &SessionBlock::text));
    }
};

struct SessionMessage {
    std::string role;
    std::string timestamp;
    std::vector<SessionBlock> blocks;
    static auto json_record() {
        return json::record<SessionMessage>("SessionMessage", json::lenient,
                                            json::field("role", &SessionMessage::role),
                                            json::field("timestamp", &SessionMessage::timestamp),
                                            json::field("blocks", &SessionMessage::blocks));
    }
};

struct SessionStatistics {
    std::uint64_t user_messages = 0;
    std::uint64_t assistant_messages = 0;
    std::uint64_t tool_calls = 0;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    static auto json_record() {
        return json::record<SessionStatistics>(
            "SessionStatistics", json::lenient, json::field("user_messages", &SessionStatistics::user_messages),
            json::field("assistant_messages", &SessionStatistics::assistant_messages),
            json::field("tool_calls", &SessionStatistics::tool_calls),
            json::field("input_tokens", &SessionStatistics::input_tokens),
            json::field("output_tokens", &SessionStatistics::output_tokens));
    }
};

struct SessionDetail {
    SessionStatistics statistics;
    std::string revision;
    SessionRow session;
    std::vector<SessionMessage> messages;
    std::uint64_t total = 0;
    std::optional<std::string> resume_command;
    std::vector<std::string> warnings;
    static auto json_record() {
        return json::record<SessionDetail>(
            "SessionDetail", json::lenient, json::field("statistics", &SessionDetail::statistics),
            json::field("revision", &SessionDetail::revision), json::field("session", &SessionDetail::session),
            json::field("messages", &SessionDetail::messages), json::field("total", &SessionDetail::total),
            json::field("resume_command", &SessionDetail::resume_command),
            json::field("warnings", &SessionDetail::warnings));
    }
};

// Codex session id -> title from session_index.jsonl.
using CodexTitleIndex = std::map<std::string, std::string, std::less<>>;

// --- shared helpers ---------------------------------------------------------

inline constexpr std::size_t kTitleChars = 160;
inline constexpr std::string_view kImageFallbackText = "图片记录（外部地址、未知格式或超过 512 KiB，未加载）";
inline constexpr std::string_view kImageEmbeddedText = "会话内嵌图片";

// A JSON string's text; any other value (null included) as compact JSON.
std::string json_value_to_text(const json::Value& v);
// The member's text when it is a string, else empty.
std::string string_field(const json::Value& v, std::string_view key);
SessionBlock make_block(std::string kind, std::string name, std::string text);
void tally_message(SessionStatistics& stats, const SessionMessage& item);
SessionStatistics count_session_messages(const std::vector<SessionMessage>& items,
                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens);
// Every line feed and carriage return becomes one space.
std::string flatten_line_breaks(std::string_view text);
// First n Unicode scalar values of flatten_line_breaks(text).
std::string title_from(std::string_view text);
// Context a client injects as a user message (its environment, the project's
// instructions): never what a session is about, so never its title.
bool is_injected_context(std::string_view text);
// The title a user item gives: its first text block that is not injected
// context (empty when it has none).
std::string user_item_title(const SessionMessage& item);
std::optional<std::string> build_resume_command(std::string_view agent, std::string_view session_id);
bool is_uuid_text(std::string_view text);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// An image element of any client; embedded only when checked.
SessionBlock image_block(const json::Value& element);
// One element of a Claude Code or Codex content array. Without `with_text`
// the block keeps only its kind: enough to count an item that no page shows.
std::optional<SessionBlock> convert_content_item(const json::Value& element, bool with_text = true);
// A content array (its elements), a string (one text block), anything else nothing.
std::vector<SessionBlock> content_blocks(const json::Value& content, bool with_text = true);
// One Gemini part, one block.
SessionBlock gemini_part_block(const json::Value& part);
// OpenCode message parts.
std::vector<SessionBlock> convert_opencode_parts(const std::vector<json::Value>& parts);

// Input and output totals over the messages whose `tokens` hold both counts
// as unsigned integers (Gemini, OpenCode); saturating.
struct TokenTotals {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    bool seen = false;
    void add(const json::Value& tokens);
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> pair() const;
};

// Clamped to 1..200 (0 reads as 1).
std::uint64_t clamp_page_limit(std::uint64_t limit);
// The page [min(offset,n), min(n, start+limit)) of already-read items.
std::vector<SessionMessage> page_of(std::vector<SessionMessage> items, std::uint64_t offset, std::uint64_t limit);

// Whole-file RFC 3339 "+00:00" text of nanoseconds since 1970.
std::string nanos_to_rfc3339(std::int64_t nanos);
// Milliseconds since 1970 as RFC 3339 with "+00:00"; empty out of range.
std::string millis_to_rfc3339(std::int64_t millis);

// Stable order by `updated_at` descending, then `id` ascending, both bytewise.
void sort_session_rows(std::vector<SessionRow>& rows);

}  // namespace kavex::sessions
