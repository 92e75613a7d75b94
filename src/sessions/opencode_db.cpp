/*
 * Lists, finds and reads OpenCode sessions from its SQLite tables, choosing between two table
 * layouts by which tables exist. An opened connection is passed to the other functions. Listing
 * maps SQL rows to SessionRow and gives them a hashed id; finding a session repeats that listing
 * and compares ids, and the row it returns is what the reader takes. The reader gathers JSON under
 * shared size limits, turns it into messages and hashes what it read into a revision. A failed
 * list or read query ends in one common refusal, while limits and damaged JSON met during a read
 * become warnings.
 */
#include "sessions/opencode_db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "sessions/discovery.hpp"

namespace kavex::sessions {

namespace {

constexpr std::string_view kLinkOnPath = "OpenCode 数据库路径经过链接或非常规文件，已停止操作。";

// Shared by prepare, bind, step and column failures, so the caller gets the same busy refusal
// whichever of them went wrong.
std::unexpected<KavexError> query_failed() { return fail(refusal_error(kOpencodeQueryFailed, RefusalReason::busy)); }

// Climbs from the database file through its parents, using a stat that does not follow links, so a
// link is seen as a link at whatever level it sits. A component that cannot be examined, such as a
// missing file, fails as an I/O error before SQLite is involved.
Status check_db_path(const fs::path& path) {
    fs::path current = path;
    bool first = true;
    for (;;) {
        auto info = platform::stat_nofollow(current);
        if (!info) return fail(io_error(info.error()));
        if (info->kind == platform::FileKind::symlink)
            return fail(refusal_error(kLinkOnPath, RefusalReason::unsafe_path));
        // The first round looks at the file itself, which must not be a directory; later rounds
        // look at its ancestors, which must be directories.
        if (first && info->kind == platform::FileKind::directory)
            return fail(refusal_error(kLinkOnPath, RefusalReason::unsafe_path));
        if (!first && info->kind != platform::FileKind::directory)
            return fail(refusal_error(kLinkOnPath, RefusalReason::unsafe_path));
        first = false;
        fs::path parent = current.parent_path();
        // A relative path runs out with an empty parent, while the filesystem root is its own
        // parent; without the second test an absolute path would loop forever.
        if (parent.empty() || parent == current) break;
        current = parent;
    }
    return {};
}

// The two-argument MAX is SQLite's scalar form and yields NULL if either side is NULL, so COALESCE
// covers sessions without messages. A session updated at 100 with messages at 90 and 120 sorts as
// 120. The limit is one above kOpencodeListMax, which lets the caller notice that there were more.
constexpr std::string_view kNewerList =
    "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), "
    "MAX(s.time_updated,COALESCE(MAX(m.time_updated),s.time_updated)), COUNT(m.id) FROM session_v2 s "
    "LEFT JOIN session_message m ON m.session_id=s.id GROUP BY s.id ORDER BY 4 DESC LIMIT 5001";
constexpr std::string_view kOlderList =
    "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), s.time_updated, "
    "(SELECT count(*) FROM message m WHERE m.session_id=s.id) FROM session s ORDER BY s.time_updated DESC LIMIT 5001";
// Picks up sessions still changed in the old table after the migration. Ids already in session_v2
// are left out, so joining both lists gives no session twice.
constexpr std::string_view kOlderAfterMigration =
    "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), s.time_updated, "
    "(SELECT count(*) FROM message m WHERE m.session_id=s.id) FROM session s WHERE s.time_updated>?1 AND NOT "
    "EXISTS(SELECT 1 FROM session_v2 n WHERE n.id=s.id) ORDER BY s.time_updated DESC LIMIT 5001";
// An aggregate without GROUP BY returns a row even if the key is absent; its value is then NULL.
constexpr std::string_view kMigrationTime =
    "SELECT max(coalesce(time_created,0),coalesce(time_updated,0)) FROM kv WHERE key='migration.v1-v2'";

// One row of a list statement; a column of another type ends the listing.
Result<SessionRow> map_opencode_session_row(const sqlite::Statement& stmt, const fs::path& db_path) {
    auto id = stmt.text_column(0);
    auto title = stmt.text_column(1);
    auto dir = stmt.text_column(2);
    auto time = stmt.integer_column(3);
    auto count = stmt.integer_column(4);
    if (!id || !title || !dir || !time || !count) return query_failed();
    SessionRow row;
    row.id = opencode_db_session_id(db_path, *id);
    row.session_id = std::string(*id);
    // The placeholder is for an empty title; one made of blanks is kept here.
    row.title = title->empty() ? std::string("未命名 OpenCode 会话") : take_chars(*title, kTitleChars);
    row.project = std::string(*dir);
    row.agent = "opencode";
    row.updated_at = millis_to_rfc3339(*time);
    row.archived = false;
    row.message_count = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
    row.storage = "database";
    return row;
}

// `newer` wins over `migrated_at`. One row that fails to step or map fails the whole listing, so a
// partial list is not returned.
Result<std::vector<SessionRow>> query_opencode_session_rows(sqlite::Database& db, const fs::path& db_path, bool newer,
                                                            std::optional<std::int64_t> migrated_at) {
    std::string_view sql = newer ? kNewerList : migrated_at ? kOlderAfterMigration : kOlderList;
    auto stmt = db.prepare(sql);
    if (!stmt) return query_failed();
    // kOlderAfterMigration is the one list statement with a parameter, hence the bind under the
    // same condition that selects it.
    if (!newer && migrated_at && !stmt->bind(1, *migrated_at)) return query_failed();
    std::vector<SessionRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return query_failed();
        if (!*more) break;
        rows.push_back(TRY(map_opencode_session_row(*stmt, db_path)));
    }
    return rows;
}

// Returns the first column of the first row. Failure and "no row" both become nullopt, and a
// statement with parameters is turned away because it would run with them unbound as NULL.
std::optional<std::int64_t> query_integer(sqlite::Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt || stmt->parameter_count() != 0) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->integer_column(0);
}

}  // namespace

// The path check has to come before the open, since opening would follow links. With no_mutex
// SQLite does not serialise use of the connection, so two threads must not use it at the same
// time.
Result<sqlite::Database> open_opencode_db(const fs::path& path, bool writable) {
    TRY(check_db_path(path));
    auto db = sqlite::Database::open(path, {.write = writable, .create = false, .no_mutex = true});
    if (!db) return query_failed();
    // Waits up to two seconds for another process's lock before a statement gives up as busy.
    if (!db->busy_timeout(2000) || !db->exec("PRAGMA trusted_schema=OFF;")) return query_failed();
    return std::move(*db);
}

// A failed lookup counts as "no such table", which steers callers to the other layout or to a
// refusal.
bool opencode_table_exists(sqlite::Database& db, std::string_view table) {
    auto exists = sqlite::table_exists(db, table);
    return exists && *exists;
}

// The length limits apply to the whole id, prefix included. The narrow alphabet leaves no spaces,
// quotes, dots or slashes, so an accepted id can stand in a command line or serve as a single
// folder name.
bool valid_opencode_id(std::string_view id, std::string_view prefix) {
    if (id.size() < 4 || id.size() > 160 || !id.starts_with(prefix)) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Depends on the path text as well as the session, so the same session in two databases gets two
// ids, and a database reached under another path text gives other ids. The length is 9 characters
// of prefix plus 64 hex digits, 73.
std::string opencode_db_session_id(const fs::path& db_path, std::string_view session_id) {
    return "opencode:" + sha256_hex(fmt::format("{}:{}", path_text(db_path), session_id));
}

// Prefers the newer tables and adds old-table sessions only when a positive migration time is
// recorded. Without both newer tables it needs `session`, or the database is refused as
// unsupported.
Result<RowsAndWarnings> list_opencode_db_sessions(sqlite::Database& db, const fs::path& db_path) {
    RowsAndWarnings out;
    if (opencode_table_exists(db, "session_v2") && opencode_table_exists(db, "session_message")) {
        out.rows = TRY(query_opencode_session_rows(db, db_path, true, std::nullopt));
        if (opencode_table_exists(db, "session") && opencode_table_exists(db, "kv")) {
            auto migrated_at = query_integer(db, kMigrationTime);
            if (migrated_at && *migrated_at > 0) {
                auto older = TRY(query_opencode_session_rows(db, db_path, false, migrated_at));
                for (auto& r : older) out.rows.push_back(std::move(r));
            }
        }
    } else {
        if (!opencode_table_exists(db, "session"))
            return fail(refusal_error("OpenCode 数据库没有受支持的会话表。", RefusalReason::content_unsupported));
        out.rows = TRY(query_opencode_session_rows(db, db_path, false, std::nullopt));
    }
    // Each list may bring 5001 rows, so the joined list can reach 10002. Sorting before the cut
    // matters because the older rows were simply appended; below the limit they stay behind the
    // newer ones.
    if (out.rows.size() > kOpencodeListMax) {
        std::stable_sort(out.rows.begin(), out.rows.end(),
                         [](const SessionRow& a, const SessionRow& b) { return a.updated_at > b.updated_at; });
        out.rows.resize(kOpencodeListMax);
        out.warnings.emplace_back("OpenCode 会话超过 5000 条，本次仅显示最近 5000 条。");
    }
    // Runs after the cut, so rows with unusable ids still count towards the 5000 and the result
    // may be shorter.
    std::erase_if(out.rows, [](const SessionRow& r) { return !valid_opencode_id(r.session_id, "ses_"); });
    return out;
}

namespace {

// The size test comes first, which keeps `begin() + prefix` inside the string as long as prefix
// does not exceed total.
bool hex_tail(std::string_view id, std::size_t prefix, std::size_t total) {
    if (id.size() != total) return false;
    return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix), id.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// The hash cannot be turned back into a session id, so the list is rebuilt and searched. A session
// that the listing cut off or filtered out is therefore not found either.
Result<SessionRow> find_opencode_db_session(sqlite::Database& db, const fs::path& db_path, std::string_view id) {
    if (!id.starts_with("opencode:") || !hex_tail(id, 9, 73))
        return fail(refusal_error("OpenCode 会话标识无效。", RefusalReason::not_found));
    auto listed = TRY(list_opencode_db_sessions(db, db_path));
    for (auto& row : listed.rows)
        if (row.id == id) return std::move(row);
    return fail(refusal_error("OpenCode 会话已移除或不在当前数据库中，请刷新列表。", RefusalReason::not_found));
}

// --- reading one session ---------------------------------------------------

namespace {

// The statements below fetch one item beyond these limits: substr takes 2097153 characters, and
// the LIMITs are 40001 parts and 20001 messages. The extra item shows that something was left out.
constexpr std::uint64_t kRowMaxBytes = 2'097'152;
constexpr std::uint64_t kReadMaxBytes = 33'554'432;
constexpr std::uint64_t kMaxParts = 40'000;
constexpr std::uint64_t kMaxMessages = 20'000;

// substr counts characters in text, so the BLOB length supplies the true byte size that the limits
// are checked against.
constexpr std::string_view kNewerMessages =
    "SELECT id,type,time_created,substr(data,1,2097153),length(CAST(data AS BLOB)) FROM session_message WHERE "
    "session_id=?1 ORDER BY seq ASC,rowid ASC LIMIT 20001";
// The empty second column stands in for `type`, giving both layouts the same column positions in
// the reading loop.
constexpr std::string_view kOlderMessages =
    "SELECT id,'',time_created,substr(data,1,2097153),length(CAST(data AS BLOB)) FROM message WHERE session_id=?1 "
    "ORDER BY time_created ASC,id ASC LIMIT 20001";
constexpr std::string_view kOlderParts =
    "SELECT message_id,substr(data,1,2097153),length(CAST(data AS BLOB)) FROM part WHERE session_id=?1 ORDER BY "
    "time_created ASC,id ASC LIMIT 40001";

// Wraps bare text in the shape of a stored part, so it can go through convert_opencode_parts like
// the others.
json::Value text_part(std::string text) {
    json::Object part;
    part.insert_or_assign("type", json::Value("text"));
    part.insert_or_assign("text", json::Value(std::move(text)));
    return json::Value(std::move(part));
}

}  // namespace

// The layout is chosen per session: an id present in session_v2 is read from session_message, and
// one that is absent, or whose probe fails, from the older tables.
Result<SessionDetail> read_opencode_db_session(sqlite::Database& db, SessionRow row) {
    bool newer = false;
    if (opencode_table_exists(db, "session_v2")) {
        if (auto probe = db.prepare("SELECT EXISTS(SELECT 1 FROM session_v2 WHERE id=?1)");
            probe && probe->bind(1, std::string_view(row.session_id))) {
            auto r = probe->step();
            newer = r && *r && probe->column_int64(0) != 0;
        }
    }
    auto messages = db.prepare(newer ? kNewerMessages : kOlderMessages);
    if (!messages || !messages->bind(1, std::string_view(row.session_id))) return query_failed();

    Sha256 revision;
    auto row_json = json::to_compact(row);
    if (!row_json) return fail(internal_error(row_json.error().display()));
    revision.update(*row_json);

    std::vector<std::string> warnings;
    // Bytes of parts and messages add up in this one total: 30 MiB of parts leave 2 MiB for
    // messages.
    std::uint64_t running = 0;
    std::map<std::string, std::vector<json::Value>, std::less<>> parts_of;
    if (!newer && opencode_table_exists(db, "part")) {
        auto parts = db.prepare(kOlderParts);
        if (!parts || !parts->bind(1, std::string_view(row.session_id))) return query_failed();
        for (std::uint64_t n = 0;; ++n) {
            auto more = parts->step();
            if (!more) return query_failed();
            if (!*more) break;
            auto message_id = parts->text_column(0);
            auto data = parts->text_column(1);
            auto length = parts->integer_column(2);
            if (!message_id || !data || !length) return query_failed();
            const std::uint64_t len = *length < 0 ? 0 : static_cast<std::uint64_t>(*length);
            running = saturating_add(running, len);
            // `n` counts from zero, so the 40001st part arrives with n = 40000 and stops the loop.
            // Parts gathered before it are kept.
            if (len > kRowMaxBytes || n >= kMaxParts || running > kReadMaxBytes) {
                warnings.emplace_back("OpenCode 会话部件超出读取限制，内容未完整加载。");
                break;
            }
            // Hashed before parsing, so a change inside a damaged part still changes the revision.
            revision.update(*data);
            auto parsed = json::parse_json_value(*data);
            if (!parsed) {
                warnings.emplace_back("OpenCode 会话包含损坏的消息部件。");
                continue;
            }
            parts_of[std::string(*message_id)].push_back(std::move(*parsed));
        }
    }

    std::vector<SessionMessage> items;
    TokenTotals tokens;
    for (std::uint64_t n = 0;; ++n) {
        auto more = messages->step();
        if (!more) return query_failed();
        if (!*more) break;
        auto id = messages->text_column(0);
        auto type = messages->text_column(1);
        auto created = messages->integer_column(2);
        auto data = messages->text_column(3);
        auto length = messages->integer_column(4);
        if (!id || !type || !created || !data || !length) return query_failed();
        const std::uint64_t len = *length < 0 ? 0 : static_cast<std::uint64_t>(*length);
        running = saturating_add(running, len);
        if (len > kRowMaxBytes || n >= kMaxMessages || running > kReadMaxBytes) {
            warnings.emplace_back("OpenCode 会话超出读取限制，内容未完整加载。");
            break;
        }
        revision.update(*id);
        revision.update(*type);
        revision.update(*data);
        auto parsed = json::parse_json_value(*data);
        if (!parsed) {
            warnings.emplace_back("OpenCode 会话包含损坏消息。");
            continue;
        }
        const json::Value& message = *parsed;
        std::string role;
        std::vector<json::Value> parts;
        if (newer) {
            role = std::string(*type);
            // For user and system rows text beats a content array; for other roles the array beats
            // text. A message matching none of these shapes is passed on whole as a single part.
            const auto* text = message["text"].if_string();
            if ((role == "user" || role == "system") && text) parts.push_back(text_part(*text));
            else if (const auto* arr = message["content"].if_array()) parts.assign(arr->begin(), arr->end());
            else if (text) parts.push_back(text_part(*text));
            else if (const auto* content = message["content"].if_string()) parts.push_back(text_part(*content));
            else parts.push_back(message);
        } else {
            role = message["role"].is_string() ? string_field(message, "role") : std::string("unknown");
            if (auto it = parts_of.find(*id); it != parts_of.end()) {
                parts = std::move(it->second);
                parts_of.erase(it);
            }
        }
        // Counted before the empty check, so a message that shows nothing still adds its tokens.
        tokens.add(message["tokens"]);
        auto blocks = convert_opencode_parts(parts);
        if (blocks.empty()) continue;
        items.push_back(SessionMessage{std::move(role), millis_to_rfc3339(*created), std::move(blocks)});
    }

    // std::unique drops only neighbouring duplicates, so the sort is needed to report a repeated
    // warning once.
    std::sort(warnings.begin(), warnings.end());
    warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());

    SessionDetail detail;
    detail.statistics = count_session_messages(items, tokens.pair());
    detail.revision = encode_hex(revision.finish());
    detail.total = items.size();
    detail.messages = std::move(items);
    // Must be built before `row` is moved into the detail below.
    if (valid_opencode_id(row.session_id, "ses_")) detail.resume_command = "opencode -s " + row.session_id;
    detail.session = std::move(row);
    detail.warnings = std::move(warnings);
    return detail;
}

}  // namespace kavex::sessions
