#include "sessions/codex_summary.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "sessions/discovery.hpp"
#include "sessions/file_reader.hpp"

namespace kavex::sessions {

namespace {

// A cursor over the first members of one record as Codex writes them. It
// accepts only the plainest form (strings without escapes, known member
// order); anything else makes the caller parse the record in full.
class Prefix {
public:
    explicit Prefix(std::string_view line) : s_(line) {}

    // A literal of known length compares inline: this runs for every record.
    template <std::size_t N>
    bool take(const char (&literal)[N]) {
        constexpr std::size_t n = N - 1;
        if (s_.size() - pos_ < n || std::memcmp(s_.data() + pos_, literal, n) != 0) return false;
        pos_ += n;
        return true;
    }
    // A string without escapes; its content.
    std::optional<std::string_view> string() {
        if (!take("\"")) return std::nullopt;
        const std::size_t start = pos_;
        const void* quote = std::memchr(s_.data() + pos_, '"', s_.size() - pos_);
        if (!quote) return std::nullopt;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - s_.data());
        const std::string_view text = s_.substr(start, end - start);
        if (text.find('\\') != std::string_view::npos) return std::nullopt;
        pos_ = end + 1;
        return text;
    }
    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }
    // `"key":` and the key.
    std::optional<std::string_view> key() {
        auto k = string();
        if (!k || !take(":")) return std::nullopt;
        return k;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

struct Head {
    std::string_view type;   // the record's type
    std::string_view ptype;  // the payload's type
};

// {"timestamp":"…",["ordinal":N,]"type":"…","payload":{"type":"…"
std::optional<Head> read_head(Prefix& p) {
    if (!p.take("{\"timestamp\":") || !p.string() || !p.take(",")) return std::nullopt;
    if (p.take("\"ordinal\":")) {
        if (!p.digits() || !p.take(",")) return std::nullopt;
    }
    if (!p.take("\"type\":")) return std::nullopt;
    Head head;
    auto type = p.string();
    if (!type) return std::nullopt;
    head.type = *type;
    // Only these two carry what the row counts; the payload of any other
    // record is never looked at.
    if (head.type != "response_item" && head.type != "event_msg") return head;
    if (!p.take(",\"payload\":{\"type\":")) return std::nullopt;
    auto ptype = p.string();
    if (!ptype) return std::nullopt;
    head.ptype = *ptype;
    return head;
}

// The rest of a message or reasoning payload up to its content (or summary)
// array: string members only. Gives the role seen on the way and whether the
// array yields a block; none when the form is not the plain one.
struct Items {
    std::string_view role;
    bool any = false;
};
std::optional<Items> read_items(Prefix& p, std::string_view array_key) {
    Items out;
    while (p.take(",")) {
        auto k = p.key();
        if (!k) return std::nullopt;
        if (*k == array_key) {
            if (!p.take("[")) return std::nullopt;
            if (p.take("]")) return out;
            if (!p.take("{\"type\":")) return std::nullopt;
            auto t = p.string();
            if (!t) return std::nullopt;
            // The element kinds that always make a block (see convert_content_item).
            static constexpr std::string_view kKinds[] = {"text", "input_text", "output_text", "summary_text",
                                                          "thinking", "tool_use", "tool_result", "image",
                                                          "image_url", "input_image"};
            for (auto kind : kKinds)
                if (*t == kind) {
                    out.any = true;
                    return out;
                }
            return std::nullopt;
        }
        auto v = p.string();
        if (!v) return std::nullopt;
        if (*k == "role") out.role = *v;
    }
    return std::nullopt;
}

// The three members of a session_meta record the row needs (its type, the
// payload's id and cwd), read with the JSON reader's own checks but without
// building the rest, whose instructions run to many KiB. A repeated member
// takes its last value, as in a parsed value; a member that is no string
// reads as empty. None when the line is not JSON.
struct Meta {
    std::string type, id, cwd;
};
std::optional<Meta> read_meta(std::string_view line) {
    json::Reader r(line);
    Meta meta;
    auto string_or_skip = [&r](std::string& out) -> json::Expected<void> {
        if (r.skip_ws() != '"') {
            out.clear();
            return r.skip_value();
        }
        out = TRY(r.read_str());
        return {};
    };
    auto object = [&r](auto&& member) -> json::Expected<void> {
        r.eat();
        bool first = true;
        while (TRY(r.next_member(first))) {
            const std::string key(TRY(r.read_str()));
            TRY(r.expect_colon());
            TRY(member(key));
        }
        return r.end_object();
    };
    auto read = [&]() -> json::Expected<void> {
        if (r.skip_ws() != '{') return r.skip_value();
        TRY(object([&](const std::string& key) -> json::Expected<void> {
            if (key == "type") return string_or_skip(meta.type);
            if (key != "payload") return r.skip_value();
            meta.id.clear();
            meta.cwd.clear();
            if (r.skip_ws() != '{') return r.skip_value();
            return object([&](const std::string& inner) -> json::Expected<void> {
                if (inner == "id") return string_or_skip(meta.id);
                if (inner == "cwd") return string_or_skip(meta.cwd);
                return r.skip_value();
            });
        }));
        return r.finish();
    };
    if (!read()) return std::nullopt;
    return meta;
}

// A record cut off by a crash does not end its object.
bool looks_complete(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return !line.empty() && line.back() == '}';
}

struct Tally : CodexCounts {
    const TitleWanted* title_wanted = nullptr;

    void met_session(std::string id) {
        session_id = std::move(id);
        if (title_wanted && *title_wanted) titles = (*title_wanted)(session_id);
        skipped = skipped || !titles;
    }

    // The full reader's treatment of one record.
    void parsed(std::string_view line) {
        auto value = json::parse_json_value(line);
        if (!value) {
            ++unreadable;
            return;
        }
        const json::Value& record = *value;
        if (record["type"].as_str() == "session_meta") {
            met_session(string_field(record["payload"], "id"));
            project = string_field(record["payload"], "cwd");
        }
        if (auto event = codex_event_item(record)) {
            ++b;
            if (title_b.empty() && event->role == "user") title_b = user_item_title(*event);
        }
        if (auto item = codex_response_item(record, title.empty())) {
            ++a;
            if (title.empty() && item->role == "user") title = user_item_title(*item);
        }
    }

    void line(std::string_view line) {
        Prefix p(line);
        auto head = read_head(p);
        if (head && head->type == "session_meta") {
            auto meta = read_meta(line);
            if (!meta) {
                ++unreadable;
                return;
            }
            if (meta->type != "session_meta") return parsed(line);
            met_session(std::move(meta->id));
            project = std::move(meta->cwd);
            return;
        }
        if (!head || !looks_complete(line)) return parsed(line);
        if (head->type == "response_item") {
            const std::string_view t = head->ptype;
            if (t == "function_call" || t == "custom_tool_call" || t == "function_call_output" ||
                t == "custom_tool_call_output") {
                ++a;
                return;
            }
            if (t == "message" || t == "reasoning") {
                auto items = read_items(p, t == "message" ? "content" : "summary");
                if (!items ||
                    (titles && title.empty() && t == "message" && (items->role == "user" || items->role.empty())))
                    return parsed(line);
                if (items->any) ++a;
                return;
            }
            return;  // not a transcript item
        }
        if (head->type == "event_msg") {
            if (head->ptype == "user_message" && titles && title_b.empty()) return parsed(line);
            if (head->ptype == "user_message" || head->ptype == "agent_message") ++b;
            return;
        }
    }
};

constexpr std::size_t kChunk = 256 * 1024;

// Exactly `size` bytes from `offset` on, or none when the file has fewer.
std::optional<std::string> read_exactly(const platform::File& f, std::uint64_t offset, std::size_t size) {
    if (platform::seek_to(f, offset)) return std::nullopt;
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        auto n = platform::read_some(f, out.data() + got, size - got);
        if (!n || *n == 0) return std::nullopt;
        got += *n;
    }
    return out;
}

// The last bytes of what was read, to end the window a later read goes on from.
void keep_last(std::string& last, std::string_view chunk) {
    if (chunk.size() >= kProgressWindow) {
        last.assign(chunk.substr(chunk.size() - kProgressWindow));
        return;
    }
    last.append(chunk);
    if (last.size() > kProgressWindow) last.erase(0, last.size() - kProgressWindow);
}

}  // namespace

Result<FileSummary> summarise_codex_rollout(const SessionFile& file, const TitleWanted& title_wanted,
                                            const FileSummary* earlier) {
    // The open file's own metadata, before and after: no second look-up of the path.
    auto opened = platform::open_read(file.path, true);
    if (!opened) {
        if (opened.error() == std::errc::too_many_symbolic_link_levels)
            return fail(refusal_error("会话不是普通文件。", RefusalReason::unsafe_path));
        return fail(io_error(opened.error()));
    }
    auto info = platform::stat_open(*opened);
    if (!info) return fail(io_error(info.error()));
    if (info->kind == platform::FileKind::directory)
        return fail(refusal_error("会话不是普通文件。", RefusalReason::unsafe_path));
    if (info->size > kSessionFileMaxBytes)
        return fail(refusal_error("会话大于 512 MiB 安全上限，暂不读取；原文件保持不变。", RefusalReason::too_large));

    thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
    Tally tally;
    tally.title_wanted = &title_wanted;
    const bool regular = info->kind == platform::FileKind::regular;
    // The first and the last bytes read, for the digests of a later read
    // that goes on from here.
    std::string head, last;
    std::uint64_t start = 0;
    // Codex only appends: a rollout that grew since the earlier summary and
    // still begins and ends (at the earlier size) with the bytes read then
    // is that rollout with records added.
    if (earlier && earlier->progress && regular && earlier->read_from.device == info->device &&
        earlier->read_from.inode == info->inode && earlier->read_from.size > 0 &&
        earlier->read_from.size < info->size) {
        const std::uint64_t was = earlier->read_from.size;
        const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(was, kProgressWindow));
        auto first = read_exactly(*opened, 0, window);
        auto end = read_exactly(*opened, was - window, window);
        if (first && end && sha256_digest(*first) == earlier->progress->head &&
            sha256_digest(*end) == earlier->progress->tail) {
            static_cast<CodexCounts&>(tally) = earlier->progress->counts;
            head = std::move(*first);
            last = std::move(*end);
            start = was;
        } else {
            head.clear();
            last.clear();
        }
        if (auto ec = platform::seek_to(*opened, start)) return fail(io_error(ec));
    }
    thread_local std::string carry;  // a record that runs past the buffer
    carry.clear();
    bool over_long = false;
    // A regular file is read up to the size it had when opened: a file that
    // grew since fails the check below anyway, and no read is spent on
    // finding the end.
    std::uint64_t remaining = regular ? info->size - start : std::uint64_t{kSessionFileMaxBytes} + 1;
    for (;;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
        if (want == 0) break;
        auto n = platform::read_some(*opened, buffer.get(), want);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        remaining -= *n;
        std::string_view chunk(buffer.get(), *n);
        if (head.size() < kProgressWindow) head.append(chunk.substr(0, kProgressWindow - head.size()));
        keep_last(last, chunk);
        while (!chunk.empty()) {
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1
                                        : chunk.size();
            const std::string_view piece = chunk.substr(0, take);
            chunk.remove_prefix(take);
            if (!over_long && carry.size() + piece.size() > kRecordMaxBytes) {
                over_long = true;
                carry.clear();
            }
            if (!nl) {
                if (!over_long) carry.append(piece);
                continue;
            }
            if (over_long) {
                tally.warnings.emplace_back("已跳过超过 32 MiB 的会话记录；后续记录继续读取，内容不完整。");
                over_long = false;
            } else if (carry.empty()) {
                tally.line(piece);
            } else {
                carry.append(piece);
                tally.line(carry);
                carry.clear();
            }
        }
    }
    // Only a file that ends on a whole record goes on cleanly: a partial last
    // record is counted as it stands, and is counted again once completed.
    const bool resumable = regular && !over_long && carry.empty() && !last.empty() && last.back() == '\n';
    std::optional<CodexProgress> progress;
    if (resumable) progress.emplace(CodexProgress{tally, sha256_digest(head), sha256_digest(last)});
    if (over_long) tally.warnings.emplace_back("已跳过超过 32 MiB 的会话记录；后续记录继续读取，内容不完整。");
    else if (!carry.empty()) tally.line(carry);
    auto after = platform::stat_open(*opened);
    opened->close();

    if (tally.unreadable > 0) tally.warnings.push_back(fmt::format("已跳过 {} 行未完成或损坏的记录。", tally.unreadable));
    if (tally.session_id.empty())
        return fail(refusal_error("未识别到有效会话元数据。", RefusalReason::content_unsupported));
    if (!after) return fail(io_error(after.error()));
    if (after->size != info->size || after->mtime_ns != info->mtime_ns)
        return fail(refusal_error("会话正在被客户端更新，请稍后重新打开。", RefusalReason::changed_meanwhile));

    // A later session record may name a session whose title is wanted after
    // all: then the records passed over are read again, with the titles.
    if (tally.skipped && title_wanted(tally.session_id)) return summarise_codex_rollout(file);
    FileSummary out;
    SessionRow& row = out.row;
    std::string title = tally.a == 0 && tally.title.empty() ? tally.title_b : tally.title;
    if (tally.skipped) title.clear();
    else if (title.empty()) title = fmt::format("会话 {}", take_chars(tally.session_id, 12));
    out.titled = !tally.skipped;
    row.id = session_file_id(file);
    row.session_id = std::move(tally.session_id);
    row.title = std::move(title);
    row.project = std::move(tally.project);
    row.agent = "codex";
    row.updated_at = nanos_to_rfc3339(info->mtime_ns);
    row.archived = file.archived;
    row.message_count = tally.a > 0 ? tally.a : tally.b;
    row.storage = "file";
    out.warnings = std::move(tally.warnings);
    out.read_from = file_stamp(*info);
    out.progress = std::move(progress);
    return out;
}

}  // namespace kavex::sessions
