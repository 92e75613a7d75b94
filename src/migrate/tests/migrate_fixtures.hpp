#pragma once
// Codex homes for the migration's tests, written from literals: rollouts
// (byte order mark, CRLF, a missing final line feed, any head size), state
// and history indexes with the columns Codex keeps, and a copy of the home
// that Codex CLI 0.177.3 wrote itself. Also the digest of a whole home (every
// rollout's bytes and every index row), to show that a restore gives back
// exactly what was there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "migrate/route_rewrite.hpp"
#include "platform/file.hpp"

namespace kavex::migrate::test {

namespace fs = std::filesystem;

// The home Codex CLI 0.177.3 wrote, kept in the source tree (indexes as dumps).
inline const fs::path kFixtureHome = "src/sessions/tests/fixtures/codex-0.177.3-home";
inline constexpr std::string_view kFixtureLive = "01a2875e-e681-7a70-9535-53644e574072";
inline constexpr std::string_view kFixtureArchived = "01a2875e-f0d5-7f61-a5c9-95aa41e93355";
inline constexpr std::string_view kFixtureOther = "01a2875e-fb3c-74e0-b2bf-c04cffc00083";

inline void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline sqlite::Database open_db(const fs::path& p, bool create = false) {
    auto db = sqlite::Database::open(p, {.write = true, .create = create});
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
}

inline void exec(const fs::path& db_path, std::string_view sql, bool create = false) {
    auto db = open_db(db_path, create);
    // Fixtures need no flush to the device; the code under test keeps its own settings.
    (void)db.exec("PRAGMA synchronous=OFF");
    if (auto r = db.exec(sql); !r) throw std::runtime_error(r.error().message + ": " + std::string(sql));
}

template <class R>
void expect_refusal(const R& r, std::string_view message, ErrorCode code = ErrorCode::CONFIG_AMBIGUOUS) {
    ASSERT_FALSE(r) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), code) << r.error().message();
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kavex-migrate-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// A session_meta head: `provider` is the JSON text of the value ("\"old\"",
// "null") or none for no member; `extra` is spliced into the payload.
inline std::string meta_line(std::string_view id, std::optional<std::string_view> provider,
                             std::string_view extra = "", std::uint64_t ordinal = 0) {
    std::string line = R"({"timestamp":"2026-01-02T03:04:05.000Z","ordinal":)" + std::to_string(ordinal) +
                       R"(,"type":"session_meta","payload":{"id":")" + std::string(id) +
                       R"(","cwd":"/work/项目","source":"cli")";
    if (provider) line += R"(,"model_provider":)" + std::string(*provider);
    line += extra;
    line += "}}\n";
    return line;
}

inline std::string record_line(std::uint64_t ordinal, std::string_view text, std::size_t padding = 0) {
    return R"({"timestamp":"2026-01-02T03:04:06.000Z","ordinal":)" + std::to_string(ordinal) +
           R"(,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
           std::string(text) + std::string(padding, 'x') + "\"}]}}\n";
}

struct RolloutOptions {
    bool bom = false;
    bool crlf = false;
    bool final_newline = true;
    std::size_t records = 3;
    std::size_t record_padding = 0;
};

struct Rollout {
    fs::path path;
    std::string head;
    std::vector<std::uint64_t> starts;  // where each line starts, the head's 0 included
    std::uint64_t size = 0;
};

inline std::string rollout_name(std::string_view id) {
    return "rollout-2026-01-02T03-04-05-" + std::string(id) + ".jsonl";
}

class CodexHome {
public:
    CodexHome() : home_(dir_.root() / "codex") { fs::create_directories(home_); }
    // The builders on a home that lives elsewhere (a test's client home).
    explicit CodexHome(fs::path home) : home_(std::move(home)) { fs::create_directories(home_); }
    [[nodiscard]] const fs::path& path() const { return home_; }
    [[nodiscard]] const fs::path& root() const { return dir_.root(); }

    // A rollout under `folder` (relative to the home) named after `id`, with
    // the given head and `records` body lines.
    Rollout rollout(std::string_view folder, std::string_view id, std::string head, const RolloutOptions& o = {}) {
        Rollout r;
        r.path = home_ / folder / rollout_name(id);
        auto ending = [&](std::string line, bool last) {
            if (line.ends_with('\n')) line.pop_back();
            if (o.crlf) line += "\r\n";
            else if (!last || o.final_newline) line += "\n";
            return line;
        };
        std::string bytes;
        if (o.bom) head = "\xEF\xBB\xBF" + head;
        r.head = ending(head, o.records == 0);
        bytes = r.head;
        r.starts.push_back(0);
        for (std::size_t i = 1; i <= o.records; ++i) {
            r.starts.push_back(bytes.size());
            bytes += ending(record_line(i, "第 " + std::to_string(i) + " 条", o.record_padding), i == o.records);
        }
        write_file(r.path, bytes);
        r.size = bytes.size();
        return r;
    }

    // A state index with Codex's two provider tables.
    fs::path state_index(std::string_view name = "state_5.sqlite", bool host_column = true) {
        const fs::path p = home_ / name;
        fs::create_directories(p.parent_path());
        exec(p,
             std::string("CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT, model TEXT, "
                         "reasoning_effort TEXT") +
                 (host_column ? ", host_id TEXT DEFAULT 'local'" : "") +
                 ");"
                 "CREATE TABLE local_thread_catalog(thread_id TEXT, host_id TEXT, model_provider TEXT);",
             true);
        return p;
    }
    void thread(const fs::path& index, std::string_view id, std::optional<std::string_view> provider,
                const fs::path& rollout = {}) {
        exec(index, "INSERT INTO threads(id, rollout_path, model_provider) VALUES('" + std::string(id) + "'," +
                        (rollout.empty() ? std::string("NULL") : "'" + rollout.string() + "'") + "," +
                        (provider ? "'" + std::string(*provider) + "'" : std::string("NULL")) + ")");
    }

    // A history index with Codex's offset tables.
    fs::path history_index(std::string_view name = "thread_history_1.sqlite") {
        const fs::path p = home_ / name;
        exec(p,
             "CREATE TABLE thread_turns(thread_id TEXT NOT NULL, turn_id TEXT NOT NULL, rollout_ordinal INTEGER, "
             "rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER, rollout_end_byte_offset INTEGER);"
             "CREATE TABLE thread_history_projection_state(thread_id TEXT PRIMARY KEY, next_rollout_byte_offset "
             "INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL);",
             true);
        return p;
    }
    // One turn of the thread covering lines [first, last] of the rollout, and
    // the projection state behind its last line.
    void turn(const fs::path& index, std::string_view thread, const Rollout& r, std::size_t first, std::size_t last) {
        const auto end = last + 1 < r.starts.size() ? r.starts[last + 1] : r.size;
        exec(index, "INSERT INTO thread_turns VALUES('" + std::string(thread) + "','t" + std::to_string(first) + "'," +
                        std::to_string(first) + "," + std::to_string(r.starts[first]) + "," + std::to_string(last) +
                        "," + std::to_string(end) + ");"
                        "INSERT OR REPLACE INTO thread_history_projection_state VALUES('" +
                        std::string(thread) + "'," + std::to_string(end) + "," + std::to_string(last + 1) + ")");
    }

    // The fixture home copied here, its indexes built from their dumps and
    // the stored rollout paths naming this copy.
    void copy_fixture() {
        fs::copy(kFixtureHome / "sessions", home_ / "sessions", fs::copy_options::recursive);
        fs::copy(kFixtureHome / "archived_sessions", home_ / "archived_sessions", fs::copy_options::recursive);
        for (auto name : {"state_5", "thread_history_1"})
            exec(home_ / (std::string(name) + ".sqlite"), read_file(kFixtureHome / (std::string(name) + ".sql")), true);
        exec(home_ / "state_5.sqlite",
             "UPDATE threads SET rollout_path=replace(rollout_path,'/home/user/.codex','" + home_.string() + "')");
        write_file(home_ / "config.toml", "model = \"fake-model\"\nmodel_provider = \"fake\"\n");
    }

private:
    TempDir dir_;
    fs::path home_;
};

// Every index row of the file as text, table by table in name order.
inline std::string index_rows(const fs::path& db_path) {
    auto db = open_db(db_path);
    std::vector<std::string> tables;
    auto list = db.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (list && *list->step()) tables.emplace_back(list->column_text(0));
    std::string out;
    for (const auto& table : tables) {
        out += "[" + table + "]\n";
        auto rows = db.prepare("SELECT * FROM " + sqlite::quote_identifier(table) + " ORDER BY rowid");
        if (!rows) continue;  // a table without rowid
        while (*rows->step()) {
            for (int c = 0; c < rows->column_count(); ++c) {
                switch (rows->column_type(c)) {
                    case sqlite::ColumnType::Null: out += "NULL"; break;
                    case sqlite::ColumnType::Integer: out += std::to_string(rows->column_int64(c)); break;
                    default: out += "'" + std::string(rows->column_text(c)) + "'"; break;
                }
                out += c + 1 < rows->column_count() ? "|" : "\n";
            }
        }
    }
    return out;
}

// Digests of every rollout and every index of the home, by path relative to it.
inline std::map<std::string, std::string> home_state(const fs::path& home) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), home).string();
        if (rel.starts_with("provider_migration_backups") || rel.starts_with(".kavex-")) continue;
        const std::string name = e.path().filename().string();
        if (name.ends_with(".sqlite")) out[rel] = sha256_hex(index_rows(e.path()));
        else if (!name.ends_with("-wal") && !name.ends_with("-shm") && !name.ends_with("-journal"))
            out[rel] = sha256_hex(read_file(e.path()));
    }
    return out;
}

// The first value of a query as text: "NULL" for NULL, "<none>" without a row.
inline std::string single_text(const fs::path& db, const std::string& sql) {
    auto conn = open_db(db);
    auto stmt = conn.prepare(sql);
    if (!stmt || !*stmt->step()) return "<none>";
    if (stmt->column_type(0) == sqlite::ColumnType::Null) return "NULL";
    return std::string(stmt->column_text(0));
}

// Every rollout under these homes last written a day ago, as most a move
// finds are: the recovery then tells a later change by each file's stamp
// alone. A change time cannot be set back, so this waits (once for all the
// homes) until their last change lies as far back as a stamp needs.
inline void age_rollouts(const std::vector<fs::path>& homes) {
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::int64_t newest = 0;
    for (const fs::path& home : homes)
        for (const auto& e : fs::recursive_directory_iterator(home)) {
            if (e.path().extension() != ".jsonl") continue;
            fs::last_write_time(e.path(), day_ago);
            auto info = platform::stat_nofollow(e.path());
            ASSERT_TRUE(info);
            newest = std::max(newest, info->ctime_ns);
        }
    const auto settled = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(newest + kStampSettledAgeNs + 100'000'000)));
    while (std::chrono::system_clock::now() < settled) std::this_thread::sleep_until(settled);
}
inline void age_rollouts(const fs::path& home) { age_rollouts(std::vector<fs::path>{home}); }

// One byte of the rollout's last record changed in place (its time stamp, a
// millisecond on), the size kept and the modification time put back, as a
// writer that hides its write would: only the change time tells.
inline void change_hiding_the_time(const fs::path& rollout) {
    struct stat before {};
    ASSERT_EQ(::stat(rollout.c_str(), &before), 0);
    std::string bytes;
    {
        std::ifstream in(rollout, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = bytes.rfind("06.000Z");
    ASSERT_NE(at, std::string::npos) << rollout;
    {
        std::fstream over(rollout, std::ios::in | std::ios::out | std::ios::binary);
        over.seekp(static_cast<std::streamoff>(at + 5));
        over.put('1');
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, rollout.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(rollout.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
}

inline std::string provider_of(const fs::path& state, std::string_view id) {
    return single_text(state, "SELECT model_provider FROM threads WHERE id='" + std::string(id) + "'");
}

// The stored offsets of the thread name the starts and ends of its lines in
// the rollout as it is now (the projection's next offset: the end of the file).
inline void expect_offsets_agree(const fs::path& history, std::string_view thread, const fs::path& rollout) {
    SCOPED_TRACE(std::string(thread));
    const std::string bytes = read_file(rollout);
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> spans;
    std::int64_t last = -1;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end + 1;
        auto value = json::parse_json_value(std::string_view(bytes).substr(at, end - at));
        if (value && value->get("ordinal")) {
            last = (*value)["ordinal"].as_i64().value_or(-1);
            spans[last] = {at, end};
        }
        at = end;
    }
    auto db = open_db(history);
    auto turns = db.prepare("SELECT rollout_ordinal, rollout_byte_offset, rollout_end_ordinal, rollout_end_byte_offset "
                            "FROM thread_turns WHERE thread_id=?1");
    ASSERT_TRUE(turns && turns->bind(1, thread));
    int rows = 0;
    while (*turns->step()) {
        ++rows;
        EXPECT_EQ(static_cast<std::uint64_t>(turns->column_int64(1)), spans[turns->column_int64(0)].first);
        EXPECT_EQ(static_cast<std::uint64_t>(turns->column_int64(3)), spans[turns->column_int64(2)].second);
    }
    auto next = db.prepare("SELECT next_rollout_ordinal, next_rollout_byte_offset FROM thread_history_projection_state "
                           "WHERE thread_id=?1");
    ASSERT_TRUE(next && next->bind(1, thread));
    if (*next->step()) {
        const std::int64_t ordinal = next->column_int64(0);
        const std::uint64_t expected = ordinal == last + 1 ? bytes.size() : spans[ordinal].first;
        EXPECT_EQ(static_cast<std::uint64_t>(next->column_int64(1)), expected);
    }
    EXPECT_GT(rows, 0);
}

}  // namespace kavex::migrate::test
