#pragma once
// What thread recovery works out for one rollout before anything is written:
// the new head and the edited later lines that carry the target provider, the
// body's digest and record ordinals in one pass, and the mapping of byte
// positions of the file as scanned to the rewritten file, so that offsets the
// indexes keep can follow. Every operation that reads the file again compares
// the head and the size with what was scanned and fails on a difference.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "migrate/rollout.hpp"
#include "migrate/thread_origins.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kPayloadMissing = "会话元数据缺少有效载荷。";
inline constexpr std::string_view kHeadProviderAmbiguous = "会话服务商字段存在歧义。";
inline constexpr std::string_view kHeadProviderType = "会话服务商标识类型无效。";
inline constexpr std::string_view kHeadChangeUnconfirmed = "会话元数据变更范围无法确认。";
inline constexpr std::string_view kRouteProviderType = "历史路由服务商标识类型无效。";
inline constexpr std::string_view kRouteFieldMissing = "历史路由字段无法确认。";
inline constexpr std::string_view kRouteFieldAmbiguous = "历史路由字段存在歧义。";
inline constexpr std::string_view kRouteChangeUnconfirmed = "历史路由变更范围无法确认。";
inline constexpr std::string_view kHeadChangedSinceScan = "会话元数据在扫描后发生变化。";
inline constexpr std::string_view kRolloutChangedDuringScan = "会话在扫描期间发生变化。";
inline constexpr std::string_view kOrdinalOutOfRange = "会话序号超出范围。";
inline constexpr std::string_view kPositionNotBoundary = "会话读取位置不是有效记录边界。";
inline constexpr std::string_view kPositionInsideEdit = "会话读取位置落在已修改记录内。";
inline constexpr std::string_view kPositionOutOfRange = "会话读取位置超出范围。";
inline constexpr std::string_view kEndOffsetAmbiguous = "分页引用位置不明确。";
inline constexpr std::string_view kEndOffsetUnconfirmed = "分页引用变更范围无法确认。";
inline constexpr std::string_view kMovedRecordMismatch =
    "某段对话的迁移记录与其会话文件不符（记录的行不在该会话中），无法按记录移回，它仍留在本站服务商下，迁移记录已保留。";

inline constexpr std::string_view kHeadProviderPointer = "/payload/model_provider";
inline constexpr std::string_view kSettingsProviderPointer = "/payload/thread_settings/model_provider_id";

// A copy of a parsed line whose member at `pointer` is the target text: the
// head's provider is appended to the payload when absent (kPayloadMissing when
// there is no payload object); any other member must exist (kRouteFieldMissing).
Result<json::Value> with_route_target(const json::Value& value, std::string_view pointer, std::string_view target);
// A text as a JSON string literal.
std::string json_quoted(std::string_view text);
// A line written anew: its byte order mark, the value in compact JSON, its own line end.
std::string compact_line(std::string_view old_line, const json::Value& value);

// The record types a well-formed rollout holds.
bool is_known_record_type(std::string_view type) noexcept;

struct RolloutBodyScan {
    std::uint64_t next_ordinal = 0;
    std::string body_sha256;  // every byte after the head
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> ordinal_spans;  // ordinal -> [start, end)
    std::uint64_t size = 0;
    bool well_formed = true;
};

// Which bytes a file holds, as far as its metadata tells: the same file, of
// the same size, last changed at the same moment. The change time too, which
// every write moves and no writer can put back as it can the modification time.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_of(const platform::FileInfo& info);

// How long before a read a file's last change must lie for its stamp to
// show every later write: more than the coarsest timestamps the file
// systems keep (two seconds), and the kernel's tick, and a small skew.
inline constexpr std::int64_t kStampSettledAgeNs = 3'000'000'000;
// Whether a file of this stamp, read at `read_at` (ns since 1970), was last
// changed long enough before for its stamp to show every later write.
bool stamp_settled_at(const FileStamp& stamp, std::int64_t read_at);

struct RolloutRewrite {
    fs::path path;
    std::string payload_id;                    // /payload/id of the head when text, else empty
    std::string old_head;                      // the head as read, with its line end
    std::string new_head;                      // the head to write
    std::vector<json::Value> later_metas;      // later session_meta lines with a history base or subagent start
    std::optional<std::string> file_thread_id;  // rollout_thread_id of the name
    json::Value head_value;                    // the old head's parts (parse_session_head)
    std::uint64_t size = 0;                    // the file's size when scanned
    // Changed later lines by the position where each starts in the file as scanned.
    std::map<std::uint64_t, std::pair<std::string, std::string>> edits;
    // Set by the planners: the file's lines, and those of its changed lines
    // (the head's included) whose provider value was replaced in place.
    std::uint64_t lines = 0;
    std::vector<MovedLine> moved_lines;
    // Set by the planners of a rollout that goes somewhere, from the same
    // read: its body scan, the digest its body has once rewritten, and its
    // stamp then (the scan sets the stamp of its read of the head, which the
    // planners' read then starts behind). `stamp_settled`: its last change lay
    // well before that read, so any later write shows in the stamp, and the
    // steps after the plan compare stamps instead of reading the file again.
    std::optional<RolloutBodyScan> scan;
    std::string new_body_sha256;
    FileStamp stamp;
    bool stamp_settled = false;
    // Where the old head's provider text stands (head_provider_token), when
    // the scan looked: none inside when it holds none.
    std::optional<std::optional<FieldSpan>> head_token;
};

// The planned rollout as the steps after the plan take it: all of it but
// what only the plan reads, its parsed metadata lines and its body scan's
// positions (the caller's files keep those, for a group that goes again).
RolloutRewrite copy_for_apply(const RolloutRewrite& planned);

// Whether the rollout is still the file the plan read, by its stamp alone;
// false also when the stamp cannot tell (then the caller reads it).
bool still_as_planned(const RolloutRewrite& rewrite);

// None when the file is no session file (an empty head, or a head of another
// type); else the rewrite with the head moved to `target` (no padding).
Result<std::optional<RolloutRewrite>> scan_session_file(const fs::path& path, std::string_view target);

// The line with the provider field at `pointer` (kHeadProviderPointer or
// kSettingsProviderPointer) set to `target`, keeping every other byte: the
// value is replaced in place and padded with spaces to its old length, so no
// position behind it moves unless the target is longer. `value_token`: where
// the field's text stands in the line when a reader found it already (a
// replacement there needs no parse to show that it reads as wanted).
// `value_whole`: false where `value` holds a session head's parts alone
// (parse_session_head); the line is then parsed whole where that is needed.
Result<std::string> rewrite_route_field(std::string_view line, const json::Value& value, std::string_view pointer,
                                        std::string_view target, std::optional<FieldSpan> value_token = std::nullopt,
                                        bool value_whole = true);
// Where a session_meta line's /payload/model_provider text stands in it
// (quotes included), by a reader that builds no value; none when it holds no text.
std::optional<FieldSpan> head_provider_token(std::string_view line);

// Where `after` is `before` with the value of one `key` field replaced (and
// padding behind it), that replacement as line `line`; none when more of the
// line differs.
std::optional<MovedLine> moved_value(std::uint64_t line, std::string_view before, std::string_view after,
                                     std::string_view key);
// `line` with `moved` undone: its `before` back where its `after` stands as
// the value of the field at `pointer`, when the result reads as the line's
// value with that field as it was; none when the line no longer holds what
// the move wrote there.
// `known_token`: the line's provider text (head_provider_token) when a reader found it already.
// `value_whole` as for rewrite_route_field.
std::optional<std::string> undo_moved_value(std::string_view line, const json::Value& value, std::string_view pointer,
                                            const MovedLine& moved,
                                            std::optional<std::optional<FieldSpan>> known_token = std::nullopt,
                                            bool value_whole = true);

// Sets the rewrite's new head and fills `edits` and `later_metas` from the
// later lines (the file is read again).
Status plan_route_rewrite(RolloutRewrite& rewrite, std::string_view target);
// The way back of a rollout a move recorded: each line it changed gets its
// own bytes back (one changed since is routed to `target`), every other line
// it found stays as it is, and the lines written since are routed to `target`.
// A record that does not fit the file (a line it names is not there, or
// holds no provider) is refused with kMovedRecordMismatch.
Status plan_route_back(RolloutRewrite& rewrite, std::string_view target, const MovedRollout& moved);
// The same read for a rollout that is to stay as it is: no change planned,
// its later metadata read for the lineage of the groups that do change.
Status plan_unchanged_route(RolloutRewrite& rewrite);

// One pass over the file: body digest, ordinal spans, well-formedness.
Result<RolloutBodyScan> scan_body(const RolloutRewrite& rewrite);

// The position in the rewritten file of byte position `position` of the file as scanned.
Result<std::uint64_t> translate_offset(const RolloutRewrite& rewrite, std::uint64_t position);
// Whether any position moves at all.
bool positions_shift(const RolloutRewrite& rewrite);
// The ids of `thread_ids` (in their order, once each) any of whose rewrites
// moves positions; every id has an entry in `rewrites`.
std::vector<std::string> select_threads_with_moved_positions(
    const std::vector<std::string>& thread_ids,
    const std::map<std::string, std::vector<const RolloutRewrite*>>& rewrites);

// Sets /payload/history_base/end_byte_offset of the new head to `value`.
Status set_history_end_byte_offset(RolloutRewrite& rewrite, std::uint64_t value);

}  // namespace kavex::migrate
