/*
 * Tests join the line builders' strings into one JSONL text, and ChatHome writes that text below a
 * temporary home under a name that ends in the chat's id. Paths come back relative to the home, so
 * a test reads a file again with read_file(home / rel) and compares bytes before and after a
 * repair. The builders splice their arguments in raw, so a caller passes text that is already
 * escaped for JSON. The SQLite helpers put the indexes beside the rollouts, whose ids and paths
 * the rows have to match.
 */
#pragma once
// Codex homes for the chat repair's tests: rollouts written from literals
// (plain or zstd-compressed), the state index, and the copy of the home that
// the real Codex CLI wrote.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "support/build_tree.hpp"

namespace kavex::repair::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncating an existing file keeps its inode; a test that needs a new one renames the old file
// away first.
inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ZSTD_compressBound gives the worst-case size, so a single call has room enough; the string is
// then cut to the frame's real length.
inline std::string zstd_frame(std::string_view text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    out.resize(n);
    return out;
}

// Decodes as a stream through a 64 KiB buffer, so the decoded size need not be known beforehand.
// Bad input returns a marker text that no expected chat equals.
inline std::string zstd_decode(std::string_view bytes) {
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_initDStream(d);
    std::string out;
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::vector<char> buf(65536);
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        const std::size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) {
            ZSTD_freeDStream(d);
            return "<bad zstd>";
        }
        out.append(buf.data(), o.pos);
    }
    ZSTD_freeDStream(d);
    return out;
}

inline void exec_sql(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    // ASSERT_EQ leaves just this helper, not the test that called it.
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
}

// Rollout lines.
inline std::string meta_line(std::string_view id, std::string_view extra = "") {
    // The extra text lands inside the payload after its last member, so it has to begin with a
    // comma.
    return std::string(R"({"timestamp":"2026-01-01T00:00:00.000Z","ordinal":0,"type":"session_meta","payload":{"id":")") +
           std::string(id) + R"(","cwd":"/w","model_provider":"fake")" + std::string(extra) + "}}\n";
}
inline std::string user_line(std::string_view text) {
    return std::string(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")") +
           std::string(text) + "\"}]}}\n";
}
// A cross-chat notification stored as a tool output without call id, padded so
// that its rewrite fits in place.
inline std::string notification_line(std::string_view body = "hello", std::size_t pad = 160) {
    return std::string(R"({"timestamp":"2026-01-01T00:00:01.000Z","type":"response_item","payload":{"type":"function_call_output","name":"send_message_to_thread","namespace":"codex_app","id":"item-)") +
           std::string(pad, 'x') + R"(","output":"<codex_delegation>)" + std::string(body) +
           R"(</codex_delegation>"}})" + "\n";
}
inline std::string event_line(std::string_view type, std::string_view message = "") {
    return std::string(R"({"type":"event_msg","payload":{"type":")") + std::string(type) + R"(","message":")" +
           std::string(message) + "\"}}\n";
}

// The number fills the last group, so uuid(7) ends in 000000000007; the 36 characters and the
// terminator fit the buffer.
inline std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "01a2875e-0000-7000-8000-%012d", n);
    return buf;
}
inline std::string rollout_name(int n) { return "rollout-2026-01-01T00-00-00-" + uuid(n) + ".jsonl"; }

// A fresh Codex home in a temporary folder, removed with the value.
struct ChatHome {
    // The parent of the home, where tests put things that must lie outside it, such as link
    // targets.
    fs::path dir;
    fs::path home;
    ChatHome() {
        dir = fs::temp_directory_path() / ("kavex-chat-" + random_alnum(10));
        home = dir / "codex";
        fs::create_directories(home);
    }
    ~ChatHome() {
        std::error_code ec;
        // Gives the owner full access to the folder first, so that it can be removed; the
        // error_code overloads keep the destructor from throwing.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // A copy's destructor would delete the folder while the other value still uses it.
    ChatHome(const ChatHome&) = delete;
    ChatHome& operator=(const ChatHome&) = delete;

    // sessions/2026/01/01/<name>; compressed ones get ".zst" and one zstd frame.
    fs::path rollout(int n, const std::string& content, bool compressed = false, std::string_view root = "sessions") {
        const fs::path rel = fs::path(std::string(root)) / "2026" / "01" / "01" /
                             (rollout_name(n) + (compressed ? ".zst" : ""));
        write_file(home / rel, compressed ? zstd_frame(content) : content);
        return rel;
    }
    // The state index, with one threads row per (id, rollout path).
    void state_index(const std::vector<std::pair<std::string, std::string>>& rows, std::string name = "state_5.sqlite") {
        // The table is created even for no rows, which gives a valid but empty index.
        std::string sql = "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT);";
        for (const auto& [id, path] : rows) sql += "INSERT INTO threads VALUES('" + id + "','" + path + "');";
        exec_sql(home / name, sql);
    }
};

// A copy of the home the real Codex CLI 0.177.3 wrote, its indexes built from their dumps.
inline void copy_codex_fixture(const fs::path& home) {
    const fs::path fixture = kavex::test::in_source(KAVEX_CODEX_FIXTURE_HOME);
    for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
        const fs::path rel = fs::relative(entry.path(), fixture);
        if (entry.is_directory()) fs::create_directories(home / rel);
        else if (rel.extension() == ".jsonl") write_file(home / rel, read_file(entry.path()));
    }
    for (const char* name : {"state_5", "thread_history_1"}) {
        exec_sql(home / (std::string(name) + ".sqlite"), read_file(fixture / (std::string(name) + ".sql")));
    }
    // The dump holds the paths of the machine that recorded it; they must point into this home for
    // the index and the files to agree.
    exec_sql(home / "state_5.sqlite",
             "UPDATE threads SET rollout_path=replace(rollout_path,'/home/user/.codex','" + home.string() + "')");
}

}  // namespace kavex::repair::test
