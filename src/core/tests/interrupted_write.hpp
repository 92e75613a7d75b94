#pragma once
// What a writer killed inside its transaction leaves in a rollback-journal
// SQLite file: a real child changes enough rows of a table of its own ("pad")
// that SQLite writes pages into the file, then SIGKILL. The journal is hot:
// only a writable connection rolls it back, and until then a read-only one
// reads nothing. Shared by the tests of everything that reads Codex's indexes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kavex::test {

// `also` runs inside the cut-off transaction too (say, an UPDATE of the
// table the test reads, whose change must not survive the rollback).
inline void leave_interrupted_write(const std::filesystem::path& db, const std::string& also = "") {
    sqlite3* setup = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &setup), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(setup,
                           "CREATE TABLE pad(x TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                           " INSERT INTO pad SELECT printf('%.300c', 'a') FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(setup);
    const pid_t child = ::fork();
    if (child == 0) {
        sqlite3* h = nullptr;
        if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
            const std::string sql = "PRAGMA cache_size=4; BEGIN IMMEDIATE; UPDATE pad SET x = printf('%.300c', 'b');" + also;
            sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(std::filesystem::exists(db.string() + "-journal"));
}

}  // namespace kavex::test
