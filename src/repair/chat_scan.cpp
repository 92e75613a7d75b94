/*
 * Scans the chat histories below two folders, finds tool records without a call_id and prepares
 * line edits of unchanged length for them, writing nothing itself. Walker collects the candidate
 * paths, take_in reads each through FileReader and checks that it held still meanwhile, and
 * merge_classification combines the results with classify_chat_contexts and withdraws the edits of
 * damaged history chains. The index check comes last and adds only findings. Trouble within one
 * file mostly becomes a finding in the shared report and the scan goes on, while an exceeded
 * overall limit or certain I/O errors end it.
 */
#include "repair/chat_scan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "migrate/index_db.hpp"
#include "migrate/rollout.hpp"
#include "platform/file.hpp"
#include "repair/chat_context.hpp"
#include "repair/chat_paths.hpp"
#include "repair/record_checks.hpp"
#include "repair/rollout_io.hpp"

namespace kavex::repair {

namespace {

constexpr std::string_view kRootLink = "聊天目录链接无法读取。";
constexpr std::string_view kEntryLink = "不支持的文件链接，未修改。";
constexpr std::string_view kWalkFailed = "目录循环或读取失败，部分历史未扫描。";
constexpr std::string_view kTooDeep = "目录层级超过扫描范围。";
constexpr std::string_view kFileTooLarge = "单份历史过大，未自动修复。";
constexpr std::string_view kContentTooLarge = "未压缩历史超过诊断限制，未修改。";
constexpr std::string_view kUndecodable = "压缩历史无法解码，未修改。";
constexpr std::string_view kReadFailed = "历史读取或解压失败，未修改。";
constexpr std::string_view kInvalidLine = "历史记录无法解析，保留原文件。";
constexpr std::string_view kDuplicateKeys = "记录存在重复字段，关联不明确，保留原文件。";
constexpr std::string_view kNoSessionMeta = "缺少有效会话头，保留原文件。";
constexpr std::string_view kIdMismatch = "文件名与会话身份不一致，未修改。";
constexpr std::string_view kChanged = "聊天或目录链接正在变化，请退出 Codex 后重新检测。";
constexpr std::string_view kNotification = "已确认跨聊天合成输入无对应调用，可恢复为普通用户消息。";
constexpr std::string_view kAssociationUncertain = "存在可能对应的调用或嵌套记录，未推测关联。";
constexpr std::string_view kMissingCallId = "工具记录缺少 call_id，来源不明或无法保持字节偏移，未自动修改。";
constexpr std::string_view kNumbersNotKept = "工具记录缺少 call_id，且记录中的数字无法按原样写回，未自动修改。";
constexpr std::string_view kArchivedError = "归档聊天的旧失败已保留；不据此判断当前连接故障。";
constexpr std::string_view kIncomplete = "历史扫描不完整，未自动修改。";
constexpr std::string_view kChainIncomplete =
    "同一对话链中有历史文件无法完整确认，此记录暂不修改；修好或移走那个文件后重新检测即可修复。";
constexpr std::string_view kHalfWrittenLine = "最后一行没有写完（可能是 Codex 写入时中断），保留原文件；其他历史照常检测。";
constexpr std::string_view kMissingHistory = "索引存在但原历史文件缺失，未删除聊天。";
constexpr std::string_view kIndexUnavailable = "会话索引无法读取，缺失历史检查未完成。";

// What one file's reading leaves for the merge.
struct FileScan {
    // Keyed by line number, counted from 1, so that merge_classification can match an edit with
    // the lines the classifier names.
    std::map<std::uint64_t, ChatRepairEdit> edits;
    std::set<std::uint64_t> numbers_refused;  // candidates whose numbers would not come back as written
    ChatFileContext context;
};

// ---------------------------------------------------------------------------
// The walk

struct WalkState {
    const fs::path& home;
    ChatScanReport& report;
    std::vector<fs::path> candidates;
    // Resolved paths already taken, whereas candidates holds paths relative to home. Both roots
    // share this state, so a file reachable from each of them through links is listed once, under
    // the path met first.
    std::set<fs::path> seen;
};

// Device and inode name a folder whatever path led to it, which lets the walk notice a link back
// to a folder it is already inside.
struct DirId {
    std::uint64_t device, inode;
    bool operator==(const DirId&) const = default;
};

// Walks one root depth first: run starts it, visit decides about a single item, and list goes
// through a folder's entries and calls visit again for them.
class Walker {
public:
    Walker(WalkState& state, std::string root) : s_(state), root_(std::move(root)) {}

    Status run() {
        const fs::path joined = s_.home / root_;
        auto info = platform::stat_follow(joined);
        if (!info) return {};  // no such folder, or a broken link: nothing to scan
        if (!resolve_chat_path(s_.home, root_)) {
            push_chat_issue(s_.report, root_, 0, "UNSAFE_PATH", kRootLink, false);
            return {};
        }
        std::vector<DirId> ancestors;
        return visit(joined, fs::path(root_), 0, *info, ancestors);
    }

private:
    // The finding names the root, not the entry that failed. No scanned file has that path, so
    // files_held_back withholds the edits of all files.
    void walk_error() { push_chat_issue(s_.report, root_, 0, "SCAN_INCOMPLETE", kWalkFailed, false); }

    // One yielded item: a folder (also through a link) or anything else.
    Status visit(const fs::path& path, const fs::path& relative, std::size_t depth, const platform::FileInfo& info,
                 std::vector<DirId>& ancestors) {
        // Tested for each item entered, so the refusal comes with the first item after the limit
        // is reached, whatever its kind, and it ends the whole scan.
        if (s_.candidates.size() >= kMaxCandidates) return refuse(kTooManyFiles, RefusalReason::too_large);
        auto resolved = resolve_chat_path(s_.home, relative);
        if (!resolved) {
            push_chat_issue(s_.report, relative, 0, "UNSAFE_PATH", kEntryLink, false);
            return {};
        }
        if (info.kind == platform::FileKind::directory) {
            if (depth >= kMaxWalkDepth) return check_too_deep(path, relative);
            const DirId id{info.device, info.inode};
            // Holds only the folders on the way down to this one. A folder reached by two separate
            // paths is therefore walked twice, and seen then drops its repeated files.
            ancestors.push_back(id);
            Status listed = list(path, relative, depth, ancestors);
            ancestors.pop_back();
            return listed;
        }
        if (info.kind != platform::FileKind::regular) return {};
        if (!is_rollout_file_name(relative)) return {};
        if (!s_.seen.insert(*resolved).second) return {};
        s_.candidates.push_back(relative);
        return {};
    }

    // A folder at the depth limit is opened only to see whether it has entries; an empty one hides
    // nothing and gives no finding. Failing to open it ends the scan with an error, whereas list
    // turns the same trouble into a finding.
    Status check_too_deep(const fs::path& path, const fs::path& relative) {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) return fail(io_error(ec));
        if (it != fs::directory_iterator())
            push_chat_issue(s_.report, relative, 0, "SCAN_INCOMPLETE", kTooDeep, false);
        return {};
    }

    Status list(const fs::path& dir, const fs::path& relative, std::size_t depth, std::vector<DirId>& ancestors) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            walk_error();
            return {};
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            const fs::path child = relative / path.filename();
            // An entry is looked at without following it, and a link then through its target, so
            // visit gets the target's kind and walks a linked folder like a real one. With
            // sessions/a/b linked to sessions/a, b shows the device and inode of a, which is in
            // ancestors, and the entry is skipped.
            auto link = platform::stat_nofollow(path);
            if (!link) {
                walk_error();
                continue;
            }
            platform::FileInfo info = *link;
            if (link->kind == platform::FileKind::symlink) {
                auto target = platform::stat_follow(path);
                if (!target) {
                    walk_error();  // a broken link
                    continue;
                }
                info = *target;
                if (info.kind == platform::FileKind::directory &&
                    std::find(ancestors.begin(), ancestors.end(), DirId{info.device, info.inode}) != ancestors.end()) {
                    walk_error();  // a loop through links
                    continue;
                }
            }
            TRY(visit(path, child, depth + 1, info, ancestors));
        }
        // A failed increment ends the loop just as the end of the folder does, so the error has to
        // be looked at here. Entries seen before it stay candidates.
        if (ec) walk_error();
        return {};
    }

    WalkState& s_;
    std::string root_;
};

// ---------------------------------------------------------------------------
// Records

std::string_view type_of(const json::Value& record) {
    // A missing or wrongly typed step gives an empty view, which matches no type name. The view
    // points into the record and must not outlive it.
    const auto* o = record.if_object();
    const auto* t = o ? o->find("type") : nullptr;
    const auto* s = t ? t->if_string() : nullptr;
    return s ? s->view() : std::string_view();
}

const json::Value* payload_of(const json::Value& record) {
    const auto* o = record.if_object();
    return o ? o->find("payload") : nullptr;
}

// Establishes the narrow shape that replacement_text relies on: an object whose output is a string
// holding both delegation tags. Missing members and members that are not strings fail the
// comparisons, because text gives no value for them.
bool notification_candidate(const json::Value& payload) {
    const auto* p = payload.if_object();
    if (!p) return false;
    auto text = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto* v = p->find(key);
        const auto* s = v ? v->if_string() : nullptr;
        if (!s) return std::nullopt;
        return s->view();
    };
    if (text("type") != "function_call_output" || text("name") != "send_message_to_thread" ||
        text("namespace") != "codex_app")
        return false;
    // An absent, null or blank call_id counts as missing; "call_1" or a number rejects the record.
    if (const auto* id = p->find("call_id")) {
        if (!id->is_null() && !(id->if_string() && trim_unicode_space(*id->if_string()).empty())) return false;
    }
    // replacement_text builds a new payload and would silently drop a member it does not know, so
    // a single unlisted name rules the record out.
    if (has_unlisted_member(*p, {"type", "id", "call_id", "name", "namespace", "output", "status",
                                 "internal_chat_message_metadata_passthrough"}))
        return false;
    auto output = text("output");
    return output && output->find("<codex_delegation>") != std::string_view::npos &&
           output->find("</codex_delegation>") != std::string_view::npos;
}

// The record with its payload made an ordinary user message, as compact JSON.
std::string replacement_text(const json::Object& record) {
    // Precondition, not tested here: payload is an object and its output a string, as
    // notification_candidate has established.
    const json::Object& old = *record.find("payload")->if_object();
    json::Object payload;
    payload.insert_or_assign("type", json::Value("message"));
    payload.insert_or_assign("role", json::Value("user"));
    json::Object part;
    part.insert_or_assign("type", json::Value("input_text"));
    part.insert_or_assign("text", json::Value(std::string(kNotificationSource) + old.find("output")->if_string()->str()));
    json::Array content;
    content.push_back(json::Value(std::move(part)));
    payload.insert_or_assign("content", json::Value(std::move(content)));
    // These two are carried over when present; id, call_id, name and namespace are left out of the
    // new message.
    for (std::string_view kept : {"internal_chat_message_metadata_passthrough", "status"})
        if (const auto* v = old.find(kept)) payload.insert_or_assign(json::String(kept), *v);
    json::Object rewritten;
    for (const auto& [key, value] : record) {
        if (key == "payload") rewritten.insert_or_assign(key, json::Value(payload));
        else rewritten.insert_or_assign(key, value);
    }
    return json::compact_text(json::Value(std::move(rewritten)));
}

// ---------------------------------------------------------------------------
// One file

class FileReader {
public:
    FileReader(ChatScanReport& report, const fs::path& relative, FileScan& out)
        : report_(report), relative_(relative), out_(out) {}

    // Set by a finding that must keep this file's edits from being used. take_in adds the results
    // of its own checks to it.
    bool problem = false;
    std::optional<std::string> identity;
    std::optional<std::string> referenced;
    // Position in the uncompressed content behind the last line taken in, with line endings and a
    // byte order mark counted. take_in stores it as logical_size.
    std::uint64_t offset = 0;

    Status read(RolloutReader& reader) {
        migrate::LineReader lines([&reader](char* buffer, std::size_t size) { return reader.read(buffer, size); },
                                  kMaxLineBytes);
        std::uint64_t n = 0;
        for (;;) {
            auto next = lines.next();
            if (!next) {
                push_chat_issue(report_, relative_, n, "INVALID_ZSTD", kReadFailed, false);
                problem = true;
                return {};
            }
            if (!*next) return {};
            const std::string_view line = **next;
            ++n;
            // Both limits are tested before offset moves on, so logical_size stays within
            // kMaxRolloutBytes even when a small compressed file expands enormously.
            if (line.size() > kMaxLineBytes || offset + line.size() > kMaxRolloutBytes) {
                push_chat_issue(report_, relative_, n, "FILE_TOO_LARGE", kContentTooLarge, false);
                problem = true;
                return {};
            }
            const std::uint64_t start = offset;
            const std::uint64_t end = offset + line.size();
            std::string_view parsed = line;
            // The mark is hidden from the parser only. line still counts its three bytes, so start
            // and end remain true offsets.
            if (n == 1 && migrate::starts_with_bom(parsed)) parsed.remove_prefix(3);
            auto record = json::parse_json_value(parsed);
            if (!record) {
                // A line without its ending is the file's last: a write cut short.
                const bool cut_short = migrate::line_end(line).empty();
                push_chat_issue(report_, relative_, n, "INVALID_JSONL", cut_short ? kHalfWrittenLine : kInvalidLine, false);
                // Reading goes on after a bad line: later lines are still numbered and summarized,
                // but the file loses its edits.
                problem = true;
            } else {
                analyse(*record, n, start, end, line, parsed);
            }
            offset = end;
        }
    }

private:
    void analyse(const json::Value& record, std::uint64_t n, std::uint64_t start, std::uint64_t end,
                 std::string_view raw, std::string_view parsed) {
        const std::string_view type = type_of(record);
        static const json::Value kNull;
        const json::Value* found = payload_of(record);
        const json::Value& payload = found ? *found : kNull;
        // Only the first line can give the identity. An empty id counts as none, which take_in
        // reports as INVALID_SESSION_META.
        if (n == 1 && type == "session_meta") {
            if (const auto* p = payload.if_object()) {
                const auto* id = p->find("id");
                if (id && id->if_string() && !id->if_string()->empty()) identity = id->if_string()->str();
                const auto* base = p->find("history_base");
                const auto* base_object = base ? base->if_object() : nullptr;
                const auto* thread = base_object ? base_object->find("thread_id") : nullptr;
                if (thread && thread->if_string()) referenced = thread->if_string()->str();
            }
        }
        // Summarized before the checks below, because the classifier works on each parsed record
        // and not just on the candidates for an edit.
        out_.context.records.push_back(summarize_chat_record(record, n, end));
        const bool tool_without_id = type == "response_item" && tool_call_id_missing(payload);
        // Only session_meta, compacted and tool records without a call_id go on to the duplicate
        // check. In these a repeated member would leave open which value counts for the identity,
        // a history base or an edit.
        if (type != "session_meta" && type != "compacted" && !tool_without_id) return;
        if (!duplicate_json_member_failure(parsed).empty()) {
            push_chat_issue(report_, relative_, n, "DUPLICATE_JSON_KEYS", kDuplicateKeys, false);
            problem = true;
            return;
        }
        if (!tool_without_id || !notification_candidate(payload)) return;
        // Every number the record keeps must be written back as it stands.
        const std::string original = json::compact_text(record);
        // The parsed line is written out again and its number spellings are compared with the
        // source. If the writer turned 1.0 into 1, the line would get no edit, and numbers_refused
        // lets merge_classification tell this reason from the others.
        if (number_lexemes(parsed) != number_lexemes(original)) {
            out_.numbers_refused.insert(n);
            return;
        }
        std::string text = replacement_text(*record.if_object());
        const std::string_view ending = migrate::line_end(raw);
        // The new line must fit into the old one; without room there is no edit, and the record
        // can only be reported. Otherwise spaces fill the gap before the ending: a 400-byte line
        // with a one-byte ending and 380 bytes of new text gets 19 spaces and stays 400 bytes
        // long, so the offsets of later lines hold.
        if (text.size() + ending.size() > raw.size()) return;
        text.append(raw.size() - ending.size() - text.size(), ' ');
        text += ending;
        // start and end are offsets in the uncompressed content, end exclusive: a 400-byte line
        // that follows one of 120 bytes gives 120 and 520.
        out_.edits.emplace(n, ChatRepairEdit{start, end, std::string(raw), std::move(text)});
    }

    ChatScanReport& report_;
    const fs::path& relative_;
    FileScan& out_;
};

// The session id a rollout's name carries, in lower case.
std::optional<std::string> name_id_of(const fs::path& relative) {
    std::string name = relative.filename().native();
    if (!json::valid_utf8(name)) return std::nullopt;
    if (name.ends_with(".zst")) name.resize(name.size() - 4);
    if (!name.ends_with(".jsonl") || !name.starts_with("rollout-") || name.size() < 50) return std::nullopt;
    // The id is the 36 bytes before the 6 of ".jsonl". The shortest name, 50 bytes, gives position
    // 8, right behind "rollout-"; a 70-byte name gives 28, and the text in between is ignored.
    const std::size_t at = name.size() - 6 - 36;
    // A continuation byte would start the 36 inside a character.
    if ((static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) return std::nullopt;
    const std::string id = name.substr(at, 36);
    if (!is_uuid_text(id)) return std::nullopt;
    return ascii_lower(id);
}

// What take_in hands back. A blocked file still has its info: it is listed and its records take
// part in the classification, but its edits are gone.
struct Intake {
    std::optional<ChatFileInfo> info;  // none: the file got no record
    FileScan scan;
    bool blocked = false;
};

// The ways to give up differ in reach. Returning without info leaves the file out of the report's
// list, and since the finding's path then belongs to no scanned file, files_held_back withholds
// all repairs. A returned error or refusal ends the whole scan.
Result<Intake> take_in(const fs::path& home, const fs::path& relative, ChatScanReport& report,
                       std::uint64_t& total, const AfterRead& after_read) {
    Intake out;
    const fs::path resolved = TRY(resolve_chat_path(home, relative));
    platform::File file = TRY(open_shared_for_read(resolved));
    const std::string identity = TRY(chat_file_identity(file));
    auto meta = platform::stat_open(file);
    if (!meta) return fail(io_error(meta.error()));
    if (meta->size > kMaxRolloutBytes) {
        push_chat_issue(report, relative, 0, "FILE_TOO_LARGE", kFileTooLarge, false);
        return out;
    }
    const bool compressed = is_compressed_rollout_name(relative);
    Sha256 digest;
    auto reader = open_rollout_reader(std::move(file), compressed, &digest);
    if (!reader) {
        push_chat_issue(report, relative, 0, "INVALID_ZSTD", kUndecodable, false);
        return out;
    }
    FileReader lines(report, relative, out.scan);
    TRY(lines.read(*reader));
    // The file's bytes are hashed as they are read; what reading left is hashed now.
    TRY(reader->drain_raw());
    if (reader->raw_bytes() > kMaxRolloutBytes) return refuse(kBackupReadLimit, RefusalReason::too_large);
    ChatFileInfo info;
    info.path = relative;
    info.resolved = resolved;
    info.file_identity = identity;
    info.compressed = compressed;
    info.logical_size = lines.offset;
    // The digest may be finished only after drain_raw; otherwise a file whose reading stopped
    // early would be stored with the digest of its beginning.
    info.sha256 = encode_hex(digest.finish());
    // This is the size from before the reading. The comparison with the second hash below
    // therefore also catches a file that grew in between.
    info.size = meta->size;
    info.identity = lines.identity;
    info.referenced = lines.referenced;

    // Counts uncompressed bytes over all files so far, so many small compressed files can reach
    // the limit together.
    total += info.logical_size;
    if (total > kMaxTotalContent) return refuse(kTotalTooLarge, RefusalReason::too_large);

    bool problem = lines.problem;
    if (!info.identity) {
        push_chat_issue(report, relative, 1, "INVALID_SESSION_META", kNoSessionMeta, false);
        problem = true;
    }
    out.scan.context.identity = info.identity.value_or("");
    out.scan.context.name_id = name_id_of(relative);
    // A name with an underscore is not compared, nor is a file that lacks one of the two ids.
    // SESSION_ID_MISMATCH is not among the codes of blocks_repairs, so it costs only this file its
    // edits.
    if (relative.filename().native().find('_') == std::string::npos && out.scan.context.name_id && info.identity &&
        *out.scan.context.name_id != *info.identity) {
        push_chat_issue(report, relative, 1, "SESSION_ID_MISMATCH", kIdMismatch, false);
        problem = true;
    }

    // The hook runs between the reading and the second look, so a change made from it is noticed
    // like one made by another program.
    if (after_read) after_read(resolved);
    // Stability: the same place, the same bytes, the same file.
    bool changed = false;
    auto again = resolve_chat_path(home, relative);
    if (!again || !same_path(*again, resolved)) changed = true;
    if (!changed) {
        auto rehashed = hash_chat_file(resolved);
        if (!rehashed || rehashed->sha256 != info.sha256 || rehashed->size != info.size) changed = true;
    }
    // Equal bytes are not enough: a file swapped for an exact copy in the same place shows only by
    // its identity.
    if (!changed) {
        platform::File reopened = TRY(open_shared_for_read(resolved));
        auto id = chat_file_identity(reopened);
        if (!id || *id != identity) changed = true;
    }
    if (changed) push_chat_issue(report, relative, 0, "CHANGED_DURING_SCAN", kChanged, false);
    out.blocked = changed || problem;
    if (out.blocked) out.scan.edits.clear();
    out.info = std::move(info);
    return out;
}

// ---------------------------------------------------------------------------
// The index

std::optional<std::uint32_t> state_number(std::string_view name) {
    if (name.size() < 14 || !name.starts_with("state_") || !name.ends_with(".sqlite")) return std::nullopt;
    // "state_" takes 6 characters and ".sqlite" 7, and what lies between must be the number. The
    // shortest name let through above, such as state_5.sqlite, has 14.
    std::string_view digits = name.substr(6, name.size() - 6 - 7);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so n fits 32 bits whenever it is multiplied and cannot wrap in
        // its 64.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

Result<std::optional<std::string>> latest_state_database(const fs::path& home) {
    std::error_code ec;
    fs::directory_iterator it(home, ec);
    if (ec) return fail(io_error(ec));
    std::optional<std::pair<std::uint32_t, std::string>> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!json::valid_utf8(name)) continue;
        auto n = state_number(name);
        if (!n) continue;
        // Compared as numbers, so state_10 beats state_9, which an order by name would get wrong.
        // Equal numbers, as in state_5 and state_05, go to the one listed later.
        if (!best || *n >= best->first) best = std::pair{*n, name};
    }
    if (!best) return std::optional<std::string>();
    return std::optional<std::string>(best->second);
}

struct IndexRow {
    std::string id;
    std::string rollout_path;
};

// Every row, or none when the index cannot be read.
std::optional<std::vector<IndexRow>> read_index_rows(const fs::path& home, const std::string& name) {
    auto resolved = resolve_chat_path(home, name);
    if (!resolved || !json::valid_utf8(resolved->native())) return std::nullopt;
    auto db = migrate::open_index_read_only(*resolved);
    if (!db || !db->busy_timeout(250)) return std::nullopt;
    auto stmt = db->prepare("SELECT id,rollout_path FROM threads LIMIT 20001");
    if (!stmt || stmt->parameter_count() != 0) return std::nullopt;
    std::vector<IndexRow> rows;
    auto read = migrate::for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        IndexRow r{TRY(migrate::column_text(row, 0)), TRY(migrate::column_text(row, 1))};
        rows.push_back(std::move(r));
        return {};
    });
    // One unreadable row discards the rows already read, so the caller reports the index as
    // unavailable instead of checking a partial list.
    if (!read) return std::nullopt;
    return rows;
}

// Runs after the edits are settled, and neither of its codes is in blocks_repairs, so nothing
// found here takes a repair away. A home without a state database passes without a finding.
Status cross_check_index(ChatScanReport& report) {
    auto name = TRY(latest_state_database(report.home));
    if (!name) return {};
    auto rows = read_index_rows(report.home, *name);
    if (!rows) {
        push_chat_issue(report, *name, 0, "INDEX_SCAN_UNAVAILABLE", kIndexUnavailable, false);
        return {};
    }
    std::set<std::string, std::less<>> covered;
    for (const auto& f : report.files)
        if (f.identity) covered.insert(*f.identity);
    for (const auto& row : *rows) {
        if (covered.contains(row.id)) continue;
        // A file that exists but was not scanned, for instance one outside both roots, is not
        // missing.
        auto info = platform::stat_follow(row.rollout_path);
        if (info && info->kind == platform::FileKind::regular) continue;
        push_chat_issue(report, row.rollout_path, 0, "MISSING_HISTORY", kMissingHistory, false);
    }
    return {};
}

// ---------------------------------------------------------------------------
// The merge

bool blocks_repairs(std::string_view code) {
    // Codes outside this list, such as MISSING_CALL_ID, remain a matter of their own file or line.
    // A new finding that puts the links between histories in doubt must be added here, or related
    // files would still be repaired.
    static constexpr std::string_view kCodes[] = {
        "UNSAFE_PATH",           "INVALID_ZSTD",           "INVALID_JSONL",          "FILE_TOO_LARGE",
        "SCAN_INCOMPLETE",       "CHANGED_DURING_SCAN",    "DUPLICATE_JSON_KEYS",    "INVALID_SESSION_META",
        "MISSING_HISTORY_BASE",  "AMBIGUOUS_HISTORY_BASE", "HISTORY_REFERENCE_CYCLE", "INVALID_HISTORY_BOUNDARY",
        "HISTORY_CONTEXT_UNCERTAIN"};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool under_archive(const fs::path& relative) {
    auto it = relative.begin();
    return it != relative.end() && it->native() == "archived_sessions";
}

// The thread ids a file's history bases name, and whether they are all
// known (a head that could not be read, or a base without its thread,
// could name any other file).
struct BaseLinks {
    std::vector<std::string> ids;
    bool known = true;
};

// A valid base gives its thread id, and so does a loose_base; a malformed base that yields neither
// makes the links unknown. An id found elsewhere in the file does not make up for that.
BaseLinks base_links(const ChatFileInfo& file, const ChatFileContext& context) {
    BaseLinks out;
    out.known = file.identity.has_value();
    if (file.referenced) out.ids.push_back(*file.referenced);
    for (const auto& r : context.records) {
        if (r.base_state == ChatRecordSummary::Base::valid) out.ids.push_back(r.base.thread_id);
        else if (r.loose_base) out.ids.push_back(r.loose_base->thread_id);
        else if (r.base_state == ChatRecordSummary::Base::malformed) out.known = false;
    }
    return out;
}

// Which files a finding that blocks repairs holds back: every file of its
// history chain (the files joined to it by history bases, either way), or
// every file when the finding belongs to no scanned file or to one whose
// bases are not known. Files outside a damaged chain are repaired as usual.
struct HeldBack {
    std::vector<bool> files;
    bool everywhere = false;
    std::map<fs::path, std::size_t> by_path;  // each scanned file's place in the report
};

// Groups the files by union-find, joining a file to those that carry an id from its bases, then
// marks the groups that have a blocking finding. Say B builds on A while C stands alone: with A's
// links known, a broken line in A holds back A and B, and C keeps its edits.
HeldBack files_held_back(const ChatScanReport& report, const std::vector<ChatFileContext>& contexts) {
    const std::size_t n = report.files.size();
    std::vector<std::size_t> root(n);
    for (std::size_t i = 0; i < n; ++i) root[i] = i;
    const auto find = [&root](std::size_t i) {
        while (root[i] != i) i = root[i] = root[root[i]];
        return i;
    };
    // The files a thread id names, by the name's id or the head's.
    std::map<std::string, std::vector<std::size_t>> named;
    // Several files can carry one id, and a file whose name and header differ is entered under
    // both, so a base joins it to all that might be meant. Lower case on both sides lets
    // differently written ids meet.
    for (std::size_t g = 0; g < n; ++g) {
        if (contexts[g].name_id) named[ascii_lower(*contexts[g].name_id)].push_back(g);
        if (!contexts[g].identity.empty()) named[ascii_lower(contexts[g].identity)].push_back(g);
    }
    std::vector<bool> known(n, true);
    for (std::size_t f = 0; f < n; ++f) {
        const BaseLinks links = base_links(report.files[f], contexts[f]);
        known[f] = links.known;
        // An id that no scanned file carries joins nothing.
        for (const auto& id : links.ids)
            if (auto it = named.find(ascii_lower(id)); it != named.end())
                for (std::size_t g : it->second) root[find(f)] = find(g);
    }
    HeldBack out{std::vector<bool>(n, false), false, {}};
    for (std::size_t i = 0; i < n; ++i) out.by_path.emplace(report.files[i].path, i);
    std::vector<bool> damaged_chain(n, false);
    for (const auto& issue : report.issues) {
        if (!blocks_repairs(issue.code)) continue;
        const auto file = out.by_path.find(issue.subject);
        // A file that changed while it was read may not have the bases it was read with.
        if (file == out.by_path.end() || !known[file->second] || issue.code == "CHANGED_DURING_SCAN")
            out.everywhere = true;
        else damaged_chain[find(file->second)] = true;
    }
    for (std::size_t i = 0; i < n; ++i) out.files[i] = out.everywhere || damaged_chain[find(i)];
    return out;
}

// Index i means the same file in report.files, scans and blocked, and also in the contexts and
// outcomes made here. The function fills the edits and findings of each file first and withdraws
// those of held-back files at the end.
void merge_classification(ChatScanReport& report, std::vector<FileScan>& scans, const std::vector<bool>& blocked) {
    std::vector<ChatFileContext> contexts;
    contexts.reserve(scans.size());
    // Only the context leaves each scan; edits and numbers_refused are still needed below.
    for (auto& s : scans) contexts.push_back(std::move(s.context));
    const auto outcomes = classify_chat_contexts(contexts);
    for (std::size_t i = 0; i < report.files.size(); ++i) {
        ChatFileInfo& file = report.files[i];
        const auto& outcome = outcomes[i];
        for (const auto& finding : outcome.findings) {
            if (under_archive(file.path) && finding.code.size() >= 8 &&
                (finding.code.starts_with("CURRENT_") || finding.code == "COMPACTION_INTERRUPTED"))
                push_chat_issue(report, file.path, finding.line, "ARCHIVED_HISTORY_ERROR", kArchivedError, false);
            else
                push_chat_issue(report, file.path, finding.line, finding.code, finding.message, false);
        }
        auto& edits = scans[i].edits;
        for (std::uint64_t line : outcome.context_lines) {
            std::optional<ChatRepairEdit> edit;
            if (auto it = edits.find(line); it != edits.end()) {
                edit = std::move(it->second);
                edits.erase(it);
            }
            // The order of these tests decides the answer. A blocked file or an uncertain outcome
            // adds nothing here, a possible match with a call outranks a prepared edit, and only a
            // line that has an edit and no such match becomes repairable.
            if (blocked[i] || outcome.uncertain) continue;
            if (outcome.associated_lines.contains(line)) {
                push_chat_issue(report, file.path, line, "CALL_ASSOCIATION_UNCERTAIN", kAssociationUncertain, false);
            } else if (!edit) {
                const bool numbers = scans[i].numbers_refused.contains(line);
                push_chat_issue(report, file.path, line, "MISSING_CALL_ID", numbers ? kNumbersNotKept : kMissingCallId,
                                false);
            } else {
                file.edits.push_back(std::move(*edit));
                push_chat_issue(report, file.path, line, "NOTIFICATION_AS_TOOL_OUTPUT", kNotification, true);
            }
        }
        std::stable_sort(file.edits.begin(), file.edits.end(),
                         [](const ChatRepairEdit& a, const ChatRepairEdit& b) { return a.start < b.start; });
    }
    // This has to follow the loop, because the classifier's findings, added there, count as damage
    // too.
    const HeldBack held = files_held_back(report, contexts);
    for (std::size_t i = 0; i < report.files.size(); ++i)
        if (held.files[i]) report.files[i].edits.clear();
    // Findings must follow the edits: a file whose edits were just cleared may not go on offering
    // a repair, so its repairable findings are rewritten with the reason.
    for (auto& issue : report.issues) {
        if (!issue.repairable) continue;
        const auto file = held.by_path.find(issue.subject);
        if (file == held.by_path.end() || !held.files[file->second]) continue;
        issue.code = "INCOMPLETE_HISTORY_GRAPH";
        issue.message = std::string(held.everywhere ? kIncomplete : kChainIncomplete);
        issue.repairable = false;
        issue.informational = false;
    }
}

}  // namespace

Result<ChatScanReport> scan_chat_histories(const fs::path& codex_home, std::string_view site_id,
                                           const AfterRead& after_read) {
    TRY(validate_site_id(site_id));
    ChatScanReport report;
    report.home = TRY(resolve_chat_home(codex_home));
    report.site = std::string(site_id);

    WalkState walk{report.home, report, {}, {}};
    for (const char* root : {"sessions", "archived_sessions"}) TRY(Walker(walk, root).run());
    // Directory order is up to the file system. Sorting gives the files the same order in each
    // scan of an unchanged home.
    std::sort(walk.candidates.begin(), walk.candidates.end());

    std::vector<FileScan> scans;
    std::vector<bool> blocked;
    std::uint64_t total = 0;
    for (const auto& relative : walk.candidates) {
        Intake intake = TRY(take_in(report.home, relative, report, total, after_read));
        if (!intake.info) continue;
        // These three lists grow together or not at all, since merge_classification pairs them by
        // index.
        report.files.push_back(std::move(*intake.info));
        scans.push_back(std::move(intake.scan));
        blocked.push_back(intake.blocked);
    }
    merge_classification(report, scans, blocked);
    TRY(cross_check_index(report));
    // Counted last, over the findings of all steps. Too many refuse the whole report instead of
    // cutting it short.
    if (report.issues.size() > kMaxIssues) return refuse(kTooManyIssues, RefusalReason::too_large);
    return report;
}

}  // namespace kavex::repair
