/*
 * Turns a client's session file into a SessionDetail: one page of transcript items plus totals,
 * token counts, warnings and a revision. Codex and Claude Code files are streamed record by record
 * through LineReader, and each record that yields an item goes through push_page_message, which
 * numbers it, tallies it and keeps it only if it falls on the page. A first paged pass over a
 * settled file leaves a PassIndex in a small mutex-guarded cache, so later pages seek to a marked
 * record instead of reading from the start. That works only while both passes turn the same
 * records into items. Gemini files are read whole, replayed into one document if they are logs,
 * and cut to a page at the end. Each reader stats the file before reading and again afterwards,
 * and refuses the result if size or time has moved.
 */
#include "sessions/file_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <functional>
#include <map>

#include "core/digest.hpp"
#include "core/file_error.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "sessions/discovery.hpp"

namespace kavex::sessions {

namespace {

// --- line reading -------------------------------------------------------------

// Lines of a file through an 8 KiB buffer, the whole stream capped.
class LineReader {
public:
    LineReader(const platform::File& file, std::uint64_t stream_cap) : file_(file), remaining_(stream_cap) {}

    // OverLong is reported only after the whole line has been consumed, so the next call starts on
    // a fresh record. End means that no byte was left to return.
    enum class Got { Line, OverLong, End };

    // Where in the stream the next line begins (from the point the reader started).
    [[nodiscard]] std::uint64_t position() const noexcept { return read_ - (len_ - pos_); }

    // A line of at most `max` bytes (line feed included) in `line`, or the
    // news that the line was longer (its rest already skipped).
    Result<Got> next(std::string& line, std::size_t max) {
        line.clear();
        bool over = false;
        for (;;) {
            // The buffer is refilled only once it is used up, so a line may be pieced together
            // from many fills; `line` and `over` carry the state across them.
            if (pos_ == len_) {
                auto n = fill();
                if (!n) return std::unexpected(std::move(n).error());
                if (*n == 0) {
                    if (over) return Got::OverLong;
                    // A last line without a line feed still counts as a line. Only an empty
                    // remainder is the end.
                    return line.empty() ? Got::End : Got::Line;
                }
            }
            const char* start = buffer_.data() + pos_;
            const std::size_t avail = len_ - pos_;
            const void* nl = std::memchr(start, '\n', avail);
            // The line feed is part of what is taken, so it counts towards `max` and ends up in
            // `line`.
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
            if (!over) {
                if (line.size() + take > max) {
                    // From here on the line's bytes are dropped as they arrive, which bounds the
                    // memory for one record by `max` however long the line runs. With a `max` of
                    // 10, a line of 9 bytes and its feed fits, one of 10 bytes and its feed does
                    // not.
                    over = true;
                    line.clear();
                } else {
                    line.append(start, take);
                }
            }
            pos_ += take;
            if (nl) return over ? Got::OverLong : Got::Line;
        }
    }

private:
    Result<std::size_t> fill() {
        // Resetting both ends first keeps position() right at the end of the stream too: nothing
        // is pending, so it equals read_.
        pos_ = len_ = 0;
        // A used-up cap looks to next() just like the end of the file.
        if (remaining_ == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
        auto n = platform::read_some(file_, buffer_.data(), want);
        if (!n) return fail(io_error(n.error()));
        len_ = *n;
        remaining_ -= *n;
        read_ += *n;
        return *n;
    }

    // Only a reference is held: the file must outlive the reader and stay open while lines are
    // read.
    const platform::File& file_;
    std::uint64_t remaining_;
    std::array<char, 8192> buffer_{};
    std::size_t pos_ = 0, len_ = 0;
    // Counts from where the reader started, not from the start of the file, so position() is a
    // file offset only for a reader that began at byte 0.
    std::uint64_t read_ = 0;
};

// --- paging -------------------------------------------------------------------

// A page read starts at the record of the nearest marked item before it.
constexpr std::uint64_t kMarkEvery = 64;

// The weight of an item against the page budget: names, texts and data URLs of its blocks. The
// sums saturate, so a huge item reads as too big and never wraps round to a small one.
std::uint64_t item_size(const SessionMessage& item) {
    std::uint64_t n = 0;
    for (const auto& b : item.blocks) {
        n = saturating_add(n, b.name.size());
        n = saturating_add(n, b.text.size());
        if (b.data_url) n = saturating_add(n, b.data_url->size());
    }
    return n;
}

// One numbered sequence of items. `number` is the number the next item will get and, after a whole
// pass, the total; it moves on for items off the page as well.
struct Stream {
    std::uint64_t number = 0;
    std::vector<SessionMessage> page;
    std::uint64_t page_bytes = 0;
    // Set once an item in range did not fit the budget; from then on the page takes nothing more.
    bool spent = false;
    SessionStatistics stats;
    std::function<void(const SessionMessage&)> each;  // hands every item on instead of keeping a page
    // Where the record of every kMarkEvery-th item begins, while an index is made.
    std::vector<std::uint64_t>* marks = nullptr;
    // The reading loop must set this before it reads the record, because the push happens when the
    // reader is already past it.
    std::uint64_t record_start = 0;
};

// Takes the item's number, then tallies it, then decides whether to keep it. Numbering and
// tallying come before the early returns so that totals and statistics cover the whole stream and
// not just the page.
void push_page_message(Stream& s, SessionMessage item, std::uint64_t offset, std::uint64_t limit) {
    // Has to run before the number moves on: items 0, 64 and 128 give marks[0], marks[1] and
    // marks[2]. A record yields at most one item per stream, so its start is enough to find the
    // item again.
    if (s.marks && s.number % kMarkEvery == 0) s.marks->push_back(s.record_start);
    const std::uint64_t n = s.number++;
    tally_message(s.stats, item);
    if (s.each) {
        s.each(item);
        return;
    }
    // Subtracting instead of comparing with offset + limit avoids overflow when the limit is huge;
    // the first test keeps the subtraction from wrapping. Offset 100 with limit 50 keeps items 100
    // to 149.
    if (n < offset || n - offset >= limit) return;
    if (s.spent) return;
    const std::uint64_t size = item_size(item);
    // The first item is taken whatever its size, so a page in range is never empty and a caller
    // paging by item count can get past a giant item.
    if (s.page.empty() || saturating_add(s.page_bytes, size) <= kPageTextBudget) {
        s.page_bytes = saturating_add(s.page_bytes, size);
        s.page.push_back(std::move(item));
    } else {
        // Stays set even if a later item would be small enough: skipping one and taking the next
        // would leave a gap, and the page must be an unbroken run of items.
        s.spent = true;
    }
}

// None for anything that is not held as an unsigned 64-bit number, which lets callers ignore a
// token count they cannot use.
std::optional<std::uint64_t> unsigned_of(const json::Value& v) {
    if (const auto* u = v.if_u64()) return *u;
    return std::nullopt;
}

constexpr std::string_view kCodexRoleUser = "user";

// Does not follow a symbolic link, so the caller sees the link itself and can refuse it.
Result<platform::FileInfo> checked_info(const fs::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(io_error(info.error()));
    return *info;
}

// Stats the path again, not the open handle, so a file put in place under the same name during the
// read is noticed too if its size or time differs.
Status unchanged_since(const fs::path& path, const platform::FileInfo& before, std::string_view message) {
    auto after = platform::stat_follow(path);
    if (!after) return fail(io_error(after.error()));
    if (after->size != before.size || after->mtime_ns != before.mtime_ns)
        return fail(refusal_error(message, RefusalReason::changed_meanwhile));
    return {};
}

}  // namespace

// Whether a record yields an item must not depend on `with_text`: the index pass and a later page
// read may parse the same record with different flags, and their item numbers have to agree.
std::optional<SessionMessage> codex_response_item(const json::Value& record, bool with_text) {
    if (record["type"].as_str() != "response_item" || !record["type"].is_string()) return std::nullopt;
    const auto& payload = record["payload"];
    const auto* kind = payload["type"].if_string();
    if (!kind) return std::nullopt;
    SessionMessage item;
    item.timestamp = string_field(record, "timestamp");
    if (*kind == "message") {
        item.role = string_field(payload, "role");
        item.blocks = content_blocks(payload["content"], with_text);
    } else if (*kind == "reasoning") {
        item.role = "assistant";
        item.blocks = content_blocks(payload["summary"], with_text);
        // Reasoning summaries go through the ordinary block parser, so the kind it assigned is
        // overwritten afterwards.
        for (auto& b : item.blocks) b.kind = "thinking";
    } else if (*kind == "function_call" || *kind == "custom_tool_call") {
        item.role = "assistant";
        // The call's input is looked up under "arguments" first and under "input" only when that
        // key is absent, whichever of the two call kinds the record has.
        const json::Value* args = payload.get("arguments");
        item.blocks.push_back(make_block("tool_call", string_field(payload, "name"),
                                         with_text ? json_value_to_text(args ? *args : payload["input"]) : ""));
    } else if (*kind == "function_call_output" || *kind == "custom_tool_call_output") {
        item.role = "tool";
        item.blocks.push_back(make_block("tool_result", string_field(payload, "call_id"),
                                         with_text ? json_value_to_text(payload["output"]) : ""));
    } else {
        return std::nullopt;
    }
    // A record without blocks gets no number, so it counts neither in the total nor towards the
    // offset.
    if (item.blocks.empty()) return std::nullopt;
    return item;
}

// There is no switch for leaving the text out, and the one text block is added even when the
// message is empty, so a matching record always counts as an item.
std::optional<SessionMessage> codex_event_item(const json::Value& record) {
    if (record["type"].as_str() != "event_msg") return std::nullopt;
    const auto& payload = record["payload"];
    const std::string_view ptype = payload["type"].as_str();
    if (ptype != "agent_message" && ptype != "user_message") return std::nullopt;
    SessionMessage item;
    item.role = ptype == "agent_message" ? "assistant" : "user";
    item.timestamp = string_field(record, "timestamp");
    item.blocks.push_back(make_block("text", "", string_field(payload, "message")));
    return item;
}

Result<SessionDetail> read_file_session(const SessionFile& file, std::uint64_t offset, std::uint64_t limit) {
    if (file.agent == "gemini") return read_gemini_file(file, offset, limit);
    // The empty sink is what makes read_file_items keep a page and, for a limit above zero, use
    // the index.
    return read_file_items(file, offset, limit, {});
}

namespace {

// One Claude Code "assistant" or "user" record as a transcript item.
std::optional<SessionMessage> claude_item(const json::Value& record, bool with_text) {
    const std::string_view type = record["type"].as_str();
    // The record's type only decides whether it is an item; the role shown is the one inside the
    // message.
    if (type != "assistant" && type != "user") return std::nullopt;
    const auto& message = record["message"];
    auto blocks = content_blocks(message["content"], with_text);
    if (blocks.empty()) return std::nullopt;
    return SessionMessage{string_field(message, "role"), string_field(record, "timestamp"), std::move(blocks)};
}

// What one whole pass over a file learnt, for the file as it was then: the
// detail without its page (and without the title a page would give), which
// stream makes the transcript, and where the records of its marked items
// begin. Later pages of that file read only their own records.
struct PassIndex {
    // The index is valid only as long as the file's stamp equals this one; its byte offsets mean
    // nothing for a changed file.
    FileStamp read_from;
    SessionDetail detail;
    bool events = false;  // Codex's event copies make the transcript
    std::vector<std::uint64_t> marks;
};

// A few files' indexes: one transcript is paged at a time.
constexpr std::size_t kIndexesKept = 4;
// Guards g_indexes only. An index is immutable once stored, so it is read without the lock.
std::mutex g_index_mutex;
// Shared ownership lets a page read finish with its index even if another thread evicts the entry
// meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<const PassIndex>>> g_indexes;  // newest last

// Agent and archive flag belong in the key because the stored detail carries both; the same path
// listed differently must not be answered with the other's row.
std::string index_key(const SessionFile& file) {
    return file.agent + (file.archived ? ":a:" : ":s:") + file.path.native();
}

std::shared_ptr<const PassIndex> find_index(const std::string& key, const platform::FileInfo& info) {
    std::lock_guard lock(g_index_mutex);
    for (auto it = g_indexes.begin(); it != g_indexes.end(); ++it) {
        if (it->first != key) continue;
        if (it->second->read_from != file_stamp(info)) {
            // A stale entry is dropped at once, and the whole pass that follows may store a new
            // one.
            g_indexes.erase(it);
            return nullptr;
        }
        // Must be copied before the rotation, after which `it` refers to a different entry.
        auto found = it->second;
        // Moves the hit to the end as the newest: with A, B, C, D and a hit on B the order becomes
        // A, C, D, B, and A is the next to go.
        std::rotate(it, it + 1, g_indexes.end());
        return found;
    }
    return nullptr;
}

void keep_index(std::string key, std::shared_ptr<const PassIndex> index) {
    std::lock_guard lock(g_index_mutex);
    // Removing an older entry of the same key first means that replacing an index never pushes out
    // another file's.
    std::erase_if(g_indexes, [&](const auto& e) { return e.first == key; });
    if (g_indexes.size() >= kIndexesKept) g_indexes.erase(g_indexes.begin());
    g_indexes.emplace_back(std::move(key), std::move(index));
}

// A file written within this long before its pass began may still change
// within the same tick of the file system's clock (size and time alike), so
// its pass leaves no index behind.
constexpr std::int64_t kSettledNanos = 100'000'000;

// The system clock, because the result is compared with file modification times.
std::int64_t wall_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The title a page gives when the pass found none, else the fallback.
void finish_title(std::string& title, const std::vector<SessionMessage>& page, std::string_view session_id) {
    if (title.empty()) {
        for (const auto& item : page)
            if (item.role == "user" && !item.blocks.empty()) {
                // May come back empty for a user item that gives no usable title, in which case
                // the search goes on to the next one.
                title = user_item_title(item);
                if (!title.empty()) break;
            }
    }
    // The last resort, built from the first 12 characters of the session id, so the title is never
    // left empty.
    if (title.empty()) title = fmt::format("会话 {}", take_chars(session_id, 12));
}

// A page read from the index: from the marked record before the page to its
// last item, each record parsed as the whole pass parses it.
Result<SessionDetail> page_from_index(const SessionFile& file, const PassIndex& index, const platform::FileInfo& info,
                                      std::uint64_t offset, std::uint64_t limit) {
    // A copy, since the index is shared; totals, statistics and warnings come from the whole pass
    // and are not worked out again here.
    SessionDetail detail = index.detail;
    Stream s;
    // An offset past the end or a limit of zero needs no file access: the answer is the detail
    // with an empty page.
    if (offset < detail.total && limit > 0) {
        auto opened = platform::open_read(file.path, true);
        if (!opened) return fail(io_error(opened.error()));
        // Offset 200 gives mark 3, the record of item 192; items 192 to 199 are then parsed only
        // to be counted. An index is stored only for a total above zero, so marks has an entry and
        // size() - 1 cannot wrap.
        const std::uint64_t mark = std::min<std::uint64_t>(offset / kMarkEvery, index.marks.size() - 1);
        const std::uint64_t from = index.marks[mark];
        if (auto ec = platform::seek_to(*opened, from)) return fail(io_error(ec));
        // Numbering resumes at the marked item's own number; without this the offset test would
        // pick the wrong items.
        s.number = mark * kMarkEvery;
        const bool codex = file.agent == "codex";
        // The cap shrinks by what the seek skipped, so reading ends at the same byte as in the
        // whole pass.
        LineReader reader(*opened, kSessionFileMaxBytes + 1 - from);
        std::string line;
        // Stops as soon as the page is full or its budget is spent. The first comparison also
        // keeps the subtraction from wrapping while the reader is still before the page.
        while (!s.spent && (s.number < offset || s.number - offset < limit)) {
            auto got = TRY(reader.next(line, kRecordMaxBytes));
            if (got == LineReader::Got::End) break;
            // Overlong and unparsable records are passed over exactly as in the whole pass, or the
            // numbers would shift. They add no warning because the copied detail already has them.
            if (got == LineReader::Got::OverLong) continue;
            auto parsed = json::parse_json_value(line);
            if (!parsed) continue;
            const bool wanted = s.number >= offset;
            // The parser must be the one whose items the pass numbered, as the marks belong to
            // that stream alone.
            auto item = !codex       ? claude_item(*parsed, wanted)
                        : index.events ? codex_event_item(*parsed)
                                       : codex_response_item(*parsed, wanted);
            if (item) push_page_message(s, std::move(*item), offset, limit);
        }
        opened->close();
    }
    TRY(unchanged_since(file.path, info, "会话正在被客户端更新，请稍后重新打开。"));
    finish_title(detail.session.title, s.page, detail.session.session_id);
    detail.messages = std::move(s.page);
    return detail;
}

}  // namespace

// Reads a whole Codex or Claude Code file in one pass, either for a page or for a sink. With a
// sink, items are handed over as they are read, so the call may still fail after some have been
// delivered.
Result<SessionDetail> read_file_items(const SessionFile& file, std::uint64_t offset, std::uint64_t limit,
                                      const ItemSink& each) {

    const auto info = TRY(checked_info(file.path));
    if (info.kind == platform::FileKind::directory || info.kind == platform::FileKind::symlink)
        return fail(refusal_error("会话不是普通文件。", RefusalReason::unsafe_path));
    if (info.size > kSessionFileMaxBytes)
        return fail(refusal_error("会话大于 512 MiB 安全上限，暂不读取；原文件保持不变。", RefusalReason::too_large));

    // Pages are what gets read again and again; a pass for the list or an
    // export leaves no index.
    const bool paging = !each && limit > 0;
    const std::string key = paging ? index_key(file) : std::string();
    if (paging)
        if (auto index = find_index(key, info)) return page_from_index(file, *index, info, offset, limit);
    // Taken before the file is opened, so the settling test further down measures the age of the
    // last write against the start of the pass.
    const std::int64_t pass_began = wall_nanos();

    auto opened = platform::open_read(file.path, true);
    if (!opened) return fail(io_error(opened.error()));

    const bool codex = file.agent == "codex";
    std::string session_id, title, title_b, project;
    Stream a, b;
    std::vector<std::uint64_t> marks_a, marks_b;
    if (paging) {
        a.marks = &marks_a;
        b.marks = &marks_b;
    }
    if (each) {
        a.each = [&each](const SessionMessage& item) { each(false, item); };
        b.each = [&each](const SessionMessage& item) { each(true, item); };
        // With this range wants_text holds for every item, which is how a sink gets full texts; no
        // page builds up because push_page_message returns right after the sink.
        offset = 0;
        limit = UINT64_MAX;
    }
    // Overwritten by each usable token_count record, so the last one in the file decides; the
    // values are running totals and must not be added up.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> codex_tokens;
    // Keyed by message id so that several records of one message count once, with the last values:
    // outputs of 5 and then 20 under one id make 20, not 25.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> claude_usage;
    std::uint64_t unreadable = 0;
    std::vector<std::string> warnings;

    auto enter_a = [&](SessionMessage item) {
        // The title is taken before the item is moved away, and from any user item, including
        // those outside the page.
        if (title.empty() && item.role == "user") title = user_item_title(item);
        push_page_message(a, std::move(item), offset, limit);
    };

    // Items that no page shows are only counted: their texts are needed only
    // while the title is still open.
    auto wants_text = [&](const Stream& s) {
        // Asked before the push, when s.number is still the number the coming item would get.
        return title.empty() || (s.number >= offset && s.number - offset < limit);
    };

    LineReader reader(*opened, kSessionFileMaxBytes + 1);
    std::string line;
    for (;;) {
        // Both streams get the same start, since one Codex record is offered to both. It must come
        // before next(), which moves the position on.
        a.record_start = b.record_start = reader.position();
        auto got = TRY(reader.next(line, kRecordMaxBytes));
        if (got == LineReader::Got::End) break;
        if (got == LineReader::Got::OverLong) {
            warnings.emplace_back("已跳过超过 32 MiB 的会话记录；后续记录继续读取，内容不完整。");
            continue;
        }
        auto parsed = json::parse_json_value(line);
        if (!parsed) {
            ++unreadable;
            continue;
        }
        const json::Value& record = *parsed;
        const std::string_view type = record["type"].as_str();
        if (codex) {
            const auto& payload = record["payload"];
            const std::string_view ptype = payload["type"].as_str();
            // Only the payload's type is looked at here. If either count is missing, the earlier
            // pair stays.
            if (ptype == "token_count") {
                const auto& usage = payload["info"]["total_token_usage"];
                auto in = unsigned_of(usage["input_tokens"]);
                auto out = unsigned_of(usage["output_tokens"]);
                if (in && out) codex_tokens = std::pair{*in, *out};
            }
            if (type == "session_meta") {
                session_id = string_field(payload, "id");
                project = string_field(payload, "cwd");
            }
            // Both streams are filled side by side because only the end of the file tells whether
            // there were response items; each keeps its own numbers, page and marks.
            if (auto item = codex_event_item(record)) {
                if (title_b.empty() && item->role == kCodexRoleUser) title_b = user_item_title(*item);
                push_page_message(b, std::move(*item), offset, limit);
            }
            if (auto item = codex_response_item(record, wants_text(a))) enter_a(std::move(*item));
        } else {
            // The first session id found is kept, whereas the project follows the last non-empty
            // directory.
            if (auto sid = string_field(record, "sessionId"); !sid.empty() && session_id.empty()) session_id = sid;
            if (auto cwd = string_field(record, "cwd"); !cwd.empty()) project = cwd;
            // Replaces a title taken from a user item, and a later custom title replaces this one.
            // If the result is empty, the title is open again and the next user item may fill it.
            if (type == "custom-title") title = title_from(string_field(record, "customTitle"));
            const auto& message = record["message"];
            if (message["usage"].is_object()) {
                const auto* id = message["id"].if_string();
                auto in = unsigned_of(message["usage"]["input_tokens"]);
                auto out = unsigned_of(message["usage"]["output_tokens"]);
                if (id && in && out) claude_usage.insert_or_assign(*id, std::pair{*in, *out});
            }
            if (auto item = claude_item(record, wants_text(a))) enter_a(std::move(*item));
        }
    }
    opened->close();

    if (unreadable > 0) warnings.push_back(fmt::format("已跳过 {} 行未完成或损坏的记录。", unreadable));
    // A single response item is enough to make the event copies irrelevant. For Claude Code files
    // the second stream stays empty.
    Stream& chosen = a.number > 0 ? a : b;
    if (a.number == 0 && title.empty()) title = title_b;
    // The title before a page had its say: what an index keeps.
    std::string title_of_pass = paging ? title : std::string();
    finish_title(title, chosen.page, session_id);
    if (session_id.empty()) return fail(refusal_error("未识别到有效会话元数据。", RefusalReason::content_unsupported));
    TRY(unchanged_since(file.path, info, "会话正在被客户端更新，请稍后重新打开。"));

    SessionDetail detail;
    // Derived from size and modification time, not from the content, so a file rewritten with the
    // same bytes gets a new revision.
    detail.revision = sha256_hex(fmt::format("{}:{}", info.size, info.mtime_ns));
    detail.resume_command = build_resume_command(file.agent, session_id);
    detail.statistics = chosen.stats;
    // Token counts found in the records replace those of the tally; if none were found, the
    // tally's values stand.
    if (codex) {
        if (codex_tokens) {
            detail.statistics.input_tokens = codex_tokens->first;
            detail.statistics.output_tokens = codex_tokens->second;
        }
    } else if (!claude_usage.empty()) {
        std::uint64_t in = 0, out = 0;
        for (const auto& [id, pair] : claude_usage) {
            in = saturating_add(in, pair.first);
            out = saturating_add(out, pair.second);
        }
        detail.statistics.input_tokens = in;
        detail.statistics.output_tokens = out;
    }
    detail.total = chosen.number;
    detail.warnings = std::move(warnings);
    SessionRow& row = detail.session;
    row.id = session_file_id(file);
    row.session_id = std::move(session_id);
    row.project = std::move(project);
    row.agent = file.agent;
    row.updated_at = nanos_to_rfc3339(info.mtime_ns);
    row.archived = file.archived;
    row.message_count = detail.total;
    row.storage = "file";
    // A file last written 50 ms before the pass began is not indexed, one written 200 ms before
    // is. Requiring a total above zero guarantees at least one mark.
    if (paging && detail.total > 0 && info.mtime_ns + kSettledNanos < pass_began) {
        auto index = std::make_shared<PassIndex>();
        index->read_from = file_stamp(info);
        // The copy is made before the title and the page are filled in below; moving those lines
        // up would store one page's messages for all later pages.
        index->detail = detail;
        // May be empty on purpose: finish_title then runs again for the page being asked for.
        index->detail.session.title = std::move(title_of_pass);
        index->events = a.number == 0;
        index->marks = std::move(a.number > 0 ? marks_a : marks_b);
        keep_index(key, std::move(index));
    }
    row.title = std::move(title);
    detail.messages = std::move(chosen.page);
    return detail;
}

// --- Gemini -------------------------------------------------------------------

namespace {

// Lines split at line feeds, a carriage return before one removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    // The comparison includes the end, so text ending in a line feed yields one more, empty line:
    // "a\nb\n" gives "a", "b" and "". Callers have to tolerate empty lines.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Only a carriage return right before a line feed goes; one at the very end of
        // unterminated text stays.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// State of a log replay. `index` maps a message id to its place in `messages`, so whatever
// reorders or shortens the list must update the map as well.
struct GeminiLog {
    json::Object document;
    json::Array messages;
    std::map<std::string, std::size_t, std::less<>> index;

    void upsert(json::Value message) {
        const auto* id = message["id"].if_string();
        // Without a string id a message could not be replaced or rewound to later, so it is left
        // out.
        if (!id) return;
        if (auto it = index.find(*id); it != index.end()) {
            // A newer version takes the old one's place, which keeps the conversation in its first
            // order.
            messages[it->second] = std::move(message);
            return;
        }
        // `id` points into the message, so the map entry has to be made before the message is
        // moved.
        index.emplace(*id, messages.size());
        messages.push_back(std::move(message));
    }
    void clear() {
        messages.clear();
        index.clear();
    }
};

// False for an unknown type, with `role` left untouched; the caller then skips the message.
bool gemini_role(const json::Value& message, std::string& role) {
    const std::string_view type = message["type"].as_str();
    if (!message["type"].is_string()) return false;
    if (type == "user") role = "user";
    else if (type == "gemini") role = "assistant";
    else if (type == "info" || type == "error") role = "system";
    else return false;
    return true;
}

}  // namespace

std::optional<json::Value> parse_gemini_document(std::string_view text) {
    // Text that is one JSON object is the document itself and is not replayed. Anything else is
    // taken line by line.
    if (auto whole = json::parse_json_value(text); whole && whole->is_object()) {
        json::Value doc = std::move(*whole);
        if (!doc.get("messages")) doc.as_object_mut().insert_or_assign("messages", json::Value::array());
        return doc;
    }
    GeminiLog log;
    bool any_object = false;
    for_each_line(text, [&](std::string_view line) {
        auto parsed = json::parse_json_value(line);
        if (!parsed || !parsed->is_object()) return;
        any_object = true;
        json::Object record = std::move(*parsed->if_object());
        if (const auto* rewind = record.find("$rewindTo"); rewind && rewind->is_string()) {
            // The named message goes too, with all after it: rewinding a, b, c to b gives a cut of
            // 1 and leaves a. An id that is not known leaves the cut at 0 and empties the list.
            std::size_t cut = 0;
            if (auto it = log.index.find(rewind->as_str()); it != log.index.end()) cut = it->second;
            log.messages.resize(std::min(cut, log.messages.size()));
            // Entries at or past the cut must go, otherwise a later message with such an id would
            // be written to a place that no longer exists or now holds another message.
            for (auto it = log.index.begin(); it != log.index.end();)
                it = it->second >= cut ? log.index.erase(it) : std::next(it);
            return;
        }
        if (const auto* id = record.find("id"); id && id->is_string()) {
            log.upsert(json::Value(std::move(record)));
            return;
        }
        if (const auto* set = record.find("$set")) {
            // Copied because removing the key from the record would leave `set` dangling.
            json::Value set_value = *set;
            record.shift_remove("$set");
            if (auto* set_obj = set_value.if_object()) {
                if (const auto* msgs = set_obj->find("messages")) {
                    if (const auto* arr = msgs->if_array()) {
                        // A message list inside "$set" replaces all messages so far, unlike the
                        // list in a "sessionId" record below, which is merged by id.
                        log.clear();
                        for (const auto& m : *arr) log.upsert(m);
                    }
                    // Taken out so that the loop below does not store the list as a plain document
                    // field.
                    set_obj->shift_remove("messages");
                }
                for (auto& [k, v] : *set_obj) log.document.insert_or_assign(k, std::move(v));
                return;
            }
        }
        if (const auto* sid = record.find("sessionId"); sid && sid->is_string()) {
            if (const auto* msgs = record.find("messages")) {
                if (const auto* arr = msgs->if_array())
                    for (const auto& m : *arr) log.upsert(m);
                record.shift_remove("messages");
            }
            for (auto& [k, v] : record) log.document.insert_or_assign(k, std::move(v));
        }
    });
    if (!any_object) return std::nullopt;
    // Written last so that the replayed list wins over any "messages" field gathered on the way.
    log.document.insert_or_assign("messages", json::Value(std::move(log.messages)));
    return json::Value(std::move(log.document));
}

// The first user message that is neither blank nor a command or context block, with its text parts
// joined by line feeds. The text is returned untrimmed and at full length; the caller shortens it.
std::optional<std::string> gemini_title(const json::Value& messages) {
    const auto* arr = messages.if_array();
    if (!arr) return std::nullopt;
    for (const auto& m : *arr) {
        if (m["type"].as_str() != "user" || !m["type"].is_string()) continue;
        std::string text;
        const auto& content = m["content"];
        if (const auto* s = content.if_string()) {
            text = *s;
        } else if (const auto* parts = content.if_array()) {
            bool first = true;
            for (const auto& p : *parts) {
                const auto* t = p["text"].if_string();
                if (!t) continue;
                if (!first) text += '\n';
                text += *t;
                first = false;
            }
        }
        const std::string_view trimmed = trim_unicode_space(text);
        if (trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with('?') ||
            trimmed.starts_with("<session_context>") || trimmed.starts_with("<hook_context>"))
            continue;
        return text;
    }
    return std::nullopt;
}

// Blank lines are no damage. After the first bad line the rest is still walked but not parsed.
bool gemini_log_damaged(std::string_view text) {
    bool damaged = false;
    for_each_line(text, [&](std::string_view line) {
        if (!damaged && !trim_unicode_space(line).empty() && !json::parse_json_value(line)) damaged = true;
    });
    return damaged;
}

std::vector<SessionBlock> gemini_content_blocks(const json::Value& content) {
    std::vector<SessionBlock> out;
    switch (content.kind()) {
        case json::Kind::Null: break;
        // A blank string gives no block, so a message holding nothing else is dropped from the
        // transcript.
        case json::Kind::String:
            if (!trim_unicode_space(content.as_str()).empty()) out.push_back(make_block("text", "", *content.if_string()));
            break;
        case json::Kind::Array:
            for (const auto& part : *content.if_array()) out.push_back(gemini_part_block(part));
            break;
        default: out.push_back(make_block("event", "Gemini 内容", json_value_to_text(content))); break;
    }
    return out;
}

// Every failure gives none instead of an error, because a missing project path must not stop a
// session from opening.
std::optional<std::string> read_project_root(const fs::path& path) {
    auto info = platform::stat_nofollow(path);
    if (!info || info->kind != platform::FileKind::regular || info->size > 4096) return std::nullopt;
    auto file = platform::open_read(path, true);
    if (!file) return std::nullopt;
    auto text = platform::read_to_end_limited(*file, 4096);
    if (!text || !json::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

Result<SessionDetail> read_gemini_file(const SessionFile& file, std::uint64_t offset, std::uint64_t limit) {
    const auto info = TRY(checked_info(file.path));
    // The information comes from a stat that does not follow links, so a symbolic link is refused
    // here as not regular.
    if (info.kind != platform::FileKind::regular || info.size > kGeminiMaxBytes)
        return fail(refusal_error("Gemini 会话需要 32 MiB 以内的普通文件。", RefusalReason::unsafe_path));
    auto opened = platform::open_read(file.path, true);
    if (!opened) return fail(file_error(file.path, FileStep::read, opened.error()));
    // One byte above the limit is allowed so that the size test below can tell a file that has
    // grown past the limit since the stat from one that fills it exactly.
    auto text_read = platform::read_to_end_limited(*opened, kGeminiMaxBytes + 1);
    if (!text_read) return fail(file_error(file.path, FileStep::read, text_read.error()));
    const std::string text = std::move(*text_read);
    if (!json::valid_utf8(text)) return fail(file_not_utf8(file.path));
    if (text.size() > kGeminiMaxBytes)
        return fail(refusal_error("Gemini 会话超出读取限制。", RefusalReason::too_large));

    auto document = parse_gemini_document(text);
    if (!document) return fail(refusal_error("Gemini 会话 JSON/JSONL 解析失败。", RefusalReason::content_unsupported));
    std::string session_id = string_field(*document, "sessionId");
    if (session_id.empty())
        return fail(refusal_error("Gemini 会话缺少 sessionId，已保留原文件。", RefusalReason::content_unsupported));
    // Points into `document`, which must therefore stay alive and unmodified until the walk is
    // done.
    const auto* messages = (*document)["messages"].if_array();
    if (!messages) return fail(refusal_error("Gemini 会话缺少消息数组。", RefusalReason::content_unsupported));

    std::vector<std::string> warnings;
    // Checked only for logs: a single document spread over several lines would look damaged when
    // its lines are parsed one by one.
    if (file.path.extension() == ".jsonl" && gemini_log_damaged(text))
        warnings.emplace_back("Gemini 会话中存在损坏行，部分记录未能读取。");
    if (messages->size() > kGeminiMaxMessages) warnings.emplace_back("Gemini 会话超过 20000 条消息，本次读取已截断。");

    auto title = gemini_title((*document)["messages"]);

    std::vector<SessionMessage> items;
    TokenTotals tokens;
    // The limit applies to raw messages, so those skipped for their type or for lack of blocks use
    // it up as well.
    const std::size_t walk = std::min(messages->size(), kGeminiMaxMessages);
    for (std::size_t i = 0; i < walk; ++i) {
        const json::Value& message = (*messages)[i];
        std::string role;
        if (!gemini_role(message, role)) continue;
        std::vector<SessionBlock> blocks;
        if (const auto* thoughts = message["thoughts"].if_array()) {
            for (const auto& t : *thoughts) {
                // A thought is either a plain string or an object; an object with neither subject
                // nor description leaves just a line feed and is dropped as blank.
                std::string thought = t.is_string()
                                          ? std::string(t.as_str())
                                          : fmt::format("{}\n{}", string_field(t, "subject"), string_field(t, "description"));
                if (trim_unicode_space(thought).empty()) continue;
                blocks.push_back(make_block("thinking", "", std::move(thought)));
            }
        }
        for (auto& block : gemini_content_blocks(message["content"])) blocks.push_back(std::move(block));
        if (const auto* calls = message["toolCalls"].if_array()) {
            for (const auto& call : *calls) {
                std::string name = string_field(call, "name");
                blocks.push_back(make_block("tool_call", name, json_value_to_text(call["args"])));
                // The display form of a result is preferred to the raw one, and a call with
                // neither gets no result block.
                const json::Value* shown = call.get("resultDisplay");
                if (!shown) shown = call.get("result");
                if (shown) blocks.push_back(make_block("tool_result", name, json_value_to_text(*shown)));
            }
        }
        // Added before the test for blocks, so a message that shows nothing still counts towards
        // the token totals.
        tokens.add(message["tokens"]);
        if (blocks.empty()) continue;
        items.push_back(SessionMessage{std::move(role), string_field(message, "timestamp"), std::move(blocks)});
    }

    std::string project;
    const fs::path chats = file.path.parent_path();
    // Guards against running out of parents. For p/chats/s.json the root file looked for is
    // p/.project_root.
    if (chats.has_relative_path() && chats.parent_path() != chats) {
        if (auto root = read_project_root(chats.parent_path() / ".project_root"))
            project = std::string(trim_unicode_space(*root));
    }
    // The session's own time goes first; the file's modification time stands in when there is
    // none.
    std::string updated_at = (*document)["lastUpdated"].is_string() ? string_field(*document, "lastUpdated")
                                                                     : nanos_to_rfc3339(info.mtime_ns);
    TRY(unchanged_since(file.path, info, "Gemini 会话正在更新，请稍后重新读取。"));

    SessionDetail detail;
    // Statistics and total must be taken before the items are moved into page_of, and they cover
    // all items, not just the page.
    detail.statistics = count_session_messages(items, tokens.pair());
    detail.revision = sha256_hex(text);
    detail.total = items.size();
    detail.resume_command = build_resume_command("gemini", session_id);
    detail.warnings = std::move(warnings);
    SessionRow& row = detail.session;
    row.id = session_file_id(file);
    row.session_id = std::move(session_id);
    row.title = take_chars(title ? *title : std::string("未命名 Gemini 会话"), kTitleChars);
    row.project = std::move(project);
    row.agent = "gemini";
    row.updated_at = std::move(updated_at);
    row.archived = false;
    row.message_count = detail.total;
    row.storage = "file";
    detail.messages = page_of(std::move(items), offset, limit);
    return detail;
}

}  // namespace kavex::sessions
