#pragma once
// Codex homes that an older release of the assistant left behind, for the
// legacy repair's tests: config.toml connected to the verified relay, rollout
// heads recorded under "openai" or "OpenAI" (written from literals), the
// state indexes with their threads and catalog rows, and a snapshot of what
// a repair may change, to prove it back byte for byte.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "../../migrate/tests/config_owner.hpp"
#include "chat_home.hpp"
#include "repair/legacy_repair.hpp"

namespace kavex::repair::test {

inline const std::string kRelayKey = "sk-legacy-0123456789abcdef";

inline LegacyRepairContext legacy_context() {
    return LegacyRepairContext{"morvane", "morvane", "https://www.morvane.example", SecretString(kRelayKey)};
}

// config.toml as the assistant writes it for the verified relay.
inline std::string connected_config(std::string_view extra = "") {
    return "model = \"gpt-6-astra\"\nmodel_provider = \"morvane\"\n\n[model_providers.morvane]\n"
           "name = \"morvane\"\nbase_url = \"https://www.morvane.example/v1\"\nwire_api = \"responses\"\n"
           "experimental_bearer_token = \"" +
           kRelayKey + "\"\nrequires_openai_auth = false\n" + std::string(extra);
}

// A session_meta first line whose payload records `provider` (the JSON text as written).
inline std::string legacy_head(std::string_view id, std::string_view provider = R"("model_provider":"openai")",
                               std::string_view end = "\n") {
    return std::string(R"({"timestamp":"2025-06-01T08:00:00.000Z","type":"session_meta","payload":{"id":")") +
           std::string(id) + R"(","cwd":"/w",)" + std::string(provider) + R"(,"cli_version":"0.20.0"}})" +
           std::string(end);
}
inline std::string later_line(std::string_view text = "hello") {
    return std::string(R"({"type":"event_msg","payload":{"type":"user_message","message":")") + std::string(text) +
           "\"}}\n";
}

inline LegacyRepairEnv quiet_env() {
    LegacyRepairEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>(); };
    return migrate::test::with_config_owner(env);
}

// Rows of the index tables as text, each table in rowid order.
inline std::string index_rows(const fs::path& db) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return "<unreadable>";
    }
    std::string out;
    for (const char* table : {"threads", "local_thread_catalog"}) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(h, (std::string("SELECT * FROM ") + table + " ORDER BY rowid").c_str(), -1, &stmt,
                               nullptr) != SQLITE_OK)
            continue;
        out += table;
        out += ":";
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                out += text ? reinterpret_cast<const char*>(text) : "NULL";
                out += "|";
            }
            out += ";";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(h);
    return out;
}

// A Codex home connected to the relay, with no conversations yet.
struct LegacyHome : ChatHome {
    LegacyHome() { write_file(home / "config.toml", connected_config()); }
    [[nodiscard]] fs::path canonical() const { return fs::canonical(home); }

    // threads(id, rollout_path, model_provider[, host_id]) and
    // local_thread_catalog(thread_id, host_id, model_provider) in `name`.
    void index(std::string_view name, std::string_view inserts, bool threads_host = true) {
        exec_sql(home / std::string(name),
                 std::string("CREATE TABLE IF NOT EXISTS threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT") +
                     (threads_host ? ", host_id TEXT" : "") +
                     ");CREATE TABLE IF NOT EXISTS local_thread_catalog(thread_id TEXT, host_id TEXT, model_provider TEXT);" +
                     std::string(inserts));
    }

    // What a repair may change: the bytes of every file outside its backups
    // (its own and those of the migration that moves the threads on) and
    // lock, and the rows of every index.
    [[nodiscard]] std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path rel = fs::relative(it->path(), home);
            if (*rel.begin() == "kavex_401_backups" || *rel.begin() == "provider_migration_backups") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file() || rel == ".kavex-401-repair.lock") continue;
            const std::string name = rel.string();
            if (name.ends_with(".sqlite") || name.ends_with(".db")) out[name] = index_rows(it->path());
            else if (!name.ends_with("-journal") && !name.ends_with("-wal") && !name.ends_with("-shm"))
                out[name] = read_file(it->path());
        }
        return out;
    }
    [[nodiscard]] fs::path backups() const { return home / "kavex_401_backups" / "morvane"; }
};

inline std::string legacy_token(const fs::path& home, const LegacyRepairEnv& env = quiet_env()) {
    auto scan = scan_legacy_repair(home, legacy_context(), env);
    EXPECT_TRUE(scan) << (scan ? "" : scan.error().message());
    return scan ? scan->scan_token : "";
}

}  // namespace kavex::repair::test
