#pragma once
// The grammar of Codex's rollouts, shared by everything that reads or
// rewrites them (the provider migration, thread recovery, the chat repair):
// the file-name form, the capped read of the first line (the head), the
// streamed reading of the later lines, the parse of one line, and the scanner
// that finds a provider field in a line's text.
//
// A rollout is JSON Lines: each line one JSON object ended by "\n" (a line may
// end "\r\n", the last may lack its end); the head may begin with a byte order
// mark. Lines are parsed with the nesting limit of the JSON reader (128), so
// deep input is an unreadable line, never a deep recursion. The field scanner
// is a small matcher of its own, not a regular-expression engine, because
// heads reach megabytes and such engines recurse on them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kRecoveryHeadLimit = 1'048'576;  // with its line end
inline constexpr std::uint64_t kPlanHeadLimit = 4'194'304;
inline constexpr std::size_t kRolloutReadBlock = 8192;

inline constexpr std::string_view kRecoveryHeadTooLarge = "会话元数据过大。";
inline constexpr std::string_view kPlanHeadTooLarge = "会话首行过大，未迁移此目录。";
inline constexpr std::string_view kLineNotUtf8 = "会话元数据编码无效。";
inline constexpr std::string_view kLineNotJson = "会话元数据无法解析。";

// The thread id of a file named "rollout-" + "%Y-%m-%dT%H-%M-%S" + "-" + id +
// ".jsonl", the id being one UUID or two joined by "_" (then the second):
// lower-cased; none for any other name.
std::optional<std::string> rollout_thread_id(const fs::path& path);
// The first UUID of such a name, lower-cased.
std::optional<std::string> rollout_file_id(const fs::path& path);

// A rollout opened for reading, never through a final link.
Result<platform::File> open_rollout(const fs::path& path);
// The open file's length now.
Result<std::uint64_t> open_file_size(const platform::File& file);

// The first line with its "\n" (the whole file when it has none, empty for an
// empty file). A line longer than `limit` bytes fails with `too_large`.
Result<std::string> read_head_line(const fs::path& path, std::uint64_t limit, std::string_view too_large);
Result<std::string> read_head_line(const platform::File& file, std::uint64_t limit, std::string_view too_large);
// The same into `head`, whose room a caller reading many heads keeps.
Status read_head_line_into(const platform::File& file, std::uint64_t limit, std::string_view too_large,
                           std::string& head);
// Thread recovery's head (1 MiB) and the migration plan's (4 MiB).
Result<std::string> read_session_head(const fs::path& path);
Result<std::string> read_plan_head_line(const fs::path& path);

// The lines of an open file (or of any byte source, a decoder say) one at a
// time, each with its end bytes, through an 8 KiB buffer; memory holds one line.
class LineReader {
public:
    // Up to `size` bytes into `buffer`; 0 at the end.
    using Source = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
    explicit LineReader(const platform::File& file);
    // A line longer than `limit` bytes is handed out cut to limit + 1 bytes,
    // so that memory stays bounded; the caller stops there.
    LineReader(Source source, std::uint64_t limit);
    // The next line (valid until the next call), or none at the end of the file.
    Result<std::optional<std::string_view>> next();
    // Bytes of the lines handed out so far: the start of the next line.
    [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

private:
    Source source_;
    std::uint64_t limit_ = UINT64_MAX - 1;
    std::string buffer_;
    std::size_t begin_ = 0;   // unread bytes in buffer_ start here
    std::string line_;
    std::uint64_t position_ = 0;
    bool eof_ = false;
};

// How many lines the rollout holds (the last may lack its end).
Result<std::uint64_t> count_rollout_lines(const fs::path& path);

// One line as a JSON value: UTF-8, leading U+FEFF characters skipped, one
// value and at most white space after it.
Result<json::Value> parse_rollout_line(std::string_view bytes);
// The same line, checked as whole, built only as far as a session head is
// read past its scan: its "type" and "ordinal" and, of an object "payload",
// its "id", "model_provider", "history_base" and
// "subagent_history_start_ordinal", each the value the whole line's parse
// gives (read_session_head_parts). A line that is no object is built whole.
Result<json::Value> parse_session_head(std::string_view bytes);

// Where a field's value stands in a line's text: the bytes [begin, end).
struct FieldSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const FieldSpan&, const FieldSpan&) = default;
};

// What a line says of itself, read without building its value (a head
// carries tens of KiB of instructions nobody here looks at, and most later
// lines need no more than their type and ordinal). The text is accepted and
// refused exactly as parse_json_value takes it, nesting limit included, and a
// repeated member counts with its last value as it does there.
struct RolloutLineFields {
    std::optional<std::string> type;             // its "type" when a text
    std::optional<std::uint64_t> ordinal;        // its "ordinal" when a whole number from 0 (as_u64 gives)
    bool session_meta = false;                   // an object whose "type" is the text "session_meta"
    bool payload_object = false;                 // whose "payload" is an object, with:
    std::optional<std::string> provider;         // its "model_provider" when a text,
    FieldSpan provider_token;                    // standing there, quotes included,
    std::optional<std::string> id;               // its "id" when a text,
    bool thread_settings = false;                // and whether it has a "thread_settings" member
};
// `text` is a line without its byte order marks, in valid UTF-8.
json::Expected<RolloutLineFields> read_rollout_line_fields(std::string_view text);
// parse_session_head's value of `text`, given as for read_rollout_line_fields.
json::Expected<json::Value> read_session_head_parts(std::string_view text);
// Every non-overlapping place, left to right, where "<key>" is followed by
// white space, ":", white space and a JSON string literal or null: the spans
// of those literals. `key` is taken as it is.
std::vector<FieldSpan> find_provider_fields(std::string_view line, std::string_view key);
// The same for a run of ASCII digits after "<key>" and ":".
std::vector<FieldSpan> find_digit_fields(std::string_view line, std::string_view key);

// The line's end: "\r\n", "\n" or nothing.
std::string_view line_end(std::string_view line) noexcept;
bool starts_with_bom(std::string_view line) noexcept;

}  // namespace kavex::migrate
