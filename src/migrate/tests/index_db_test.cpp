/*
 * Exercises the index database helpers and the path check against real SQLite files in a temporary
 * home: which files count as an index, how several are attached to one connection and written in
 * one transaction, how rows are read, and which paths count as below the home. Each test that
 * needs files builds its own home, which goes away with the test, so no state passes between
 * tests. Refusals are compared by exact message, so a case that fails for another reason does not
 * pass.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "migrate/contained_path.hpp"
#include "migrate/index_db.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;

namespace {

class Home {
public:
    Home() {
        // mkdtemp writes the unique suffix over the X's in place, so it needs a mutable string,
        // not a temporary path's text.
        std::string tmpl = (fs::temp_directory_path() / "kavex-index-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
    }
    ~Home() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // A database with one table t(id, v) and a row ('a', 1).
    fs::path db(const std::string& name) const {
        const fs::path p = root_ / name;
        // SQLite creates a missing file but not its folder, so a name such as "sqlite/a.db" needs
        // this first.
        fs::create_directories(p.parent_path());
        auto db = sqlite::Database::open(p, {.write = true, .create = true});
        EXPECT_TRUE(db && db->exec("CREATE TABLE t(id TEXT, v INTEGER); INSERT INTO t VALUES('a',1)"));
        return p;
    }
    // The single byte is no database: enough for discovery, which these tests expect to go by name
    // and file kind alone.
    void file(const std::string& name) const {
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name) << "x";
    }

private:
    fs::path root_;
};

// Keeps the order of the input, so comparing the result also checks the sorting. The prefix is cut
// as text, without resolving links.
std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
    return out;
}

using kavex::migrate::test::expect_refusal;

TEST(IndexDiscovery, NamesFoldersAndLinks) {
    Home home;
    for (auto n : {"state_.sqlite", "state_5.sqlite", "STATE_1.SQLITE", "state_1.sqlite-wal", "state_1.db",
                   "thread_history_1.sqlite", "sqlite/x.db", "sqlite/y.sqlite", "sqlite/x.DB", "sqlite/.db",
                   "goals_1.sqlite", "other.sqlite"})
        home.file(n);
    auto state = discover_index_databases(home.root(), IndexKind::State);
    ASSERT_TRUE(state);
    // Matching is case-sensitive, and .db counts only inside sqlite/: STATE_1.SQLITE, sqlite/x.DB
    // and the top-level state_1.db stay out. Nothing need follow the underscore, and '.' sorts
    // before '5'.
    EXPECT_EQ(names(*state, home.root()),
              (std::vector<std::string>{"sqlite/.db", "sqlite/x.db", "sqlite/y.sqlite", "state_.sqlite", "state_5.sqlite"}));
    auto history = discover_index_databases(home.root(), IndexKind::History);
    EXPECT_EQ(names(*history, home.root()), std::vector<std::string>{"thread_history_1.sqlite"});
    EXPECT_EQ(names(*discover_home_databases(home.root(), "goals_"), home.root()),
              std::vector<std::string>{"goals_1.sqlite"});

    // A folder with a matching name stops the discovery instead of being skipped. It must go again
    // before the last State lookup below, which would otherwise be refused too.
    fs::create_directory(home.root() / "state_x.sqlite");
    expect_refusal(discover_index_databases(home.root(), IndexKind::State), kIndexNotRegular);
    fs::remove(home.root() / "state_x.sqlite");
    // The link's target is a regular file in the same home, yet the link itself is refused.
    fs::create_symlink(home.root() / "state_5.sqlite", home.root() / "thread_history_2.sqlite");
    expect_refusal(discover_index_databases(home.root(), IndexKind::History), kTargetThroughLink);
    fs::remove_all(home.root() / "sqlite");
    fs::remove(home.root() / "thread_history_2.sqlite");
    // A missing sqlite folder is no error: state_.sqlite and state_5.sqlite remain.
    EXPECT_EQ(discover_index_databases(home.root(), IndexKind::State)->size(), 2u);
}

TEST(IndexConnection, AttachesInPathOrderThroughEncodedUris) {
    Home home;
    const fs::path a = home.db("sqlite/a.db"), s4 = home.db("state_4.sqlite"), odd = home.db("state_ %?.sqlite");
    // Passed out of order on purpose: aliases follow the sorted paths, where "sqlite/" comes
    // before "state_" and a space before '4'.
    auto index = open_index_connection(home.root(), {s4, odd, a});
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->aliases.at(a), "d0");
    EXPECT_EQ(index->aliases.at(odd), "d1");
    EXPECT_EQ(index->aliases.at(s4), "d2");
    // Unescaped, the '?' would end the path and the '%' would start an escape. With mode=rw SQLite
    // opens an existing file but never creates one.
    EXPECT_EQ(*index_file_uri(odd), "file://" + home.root().string() + "/state_%20%25%3F.sqlite?mode=rw");

    // One write transaction over every file; a rollback leaves them as they were.
    ASSERT_TRUE(begin_index_transaction(*index));
    ASSERT_TRUE(index->connection.exec("UPDATE d0.t SET v=2; UPDATE d2.t SET v=2"));
    rollback_index_transaction(*index);
    ASSERT_TRUE(begin_index_transaction(*index));
    ASSERT_TRUE(index->connection.exec("UPDATE d1.t SET v=3"));
    ASSERT_TRUE(commit_index_transaction(*index));
    auto stmt = index->connection.prepare("SELECT (SELECT v FROM d0.t)+(SELECT v FROM d1.t)*10+(SELECT v FROM d2.t)*100");
    ASSERT_TRUE(stmt);
    // Each file has its own decimal digit: 1 + 3*10 + 1*100 = 131. Had the rolled back updates
    // stayed, it would be 2 + 30 + 200 = 232.
    EXPECT_EQ(*read_single_integer(*stmt), 131);

    EXPECT_EQ(*attached_table_columns(index->connection, "d0", "t"), (std::set<std::string, std::less<>>{"id", "v"}));

    // A name that reads as URI parameters is still the file: a write lands in it, not in memory.
    const fs::path crafted = home.db("state_?mode=memory&cache=shared.sqlite");
    auto tricked = open_index_connection(home.root(), {crafted});
    ASSERT_TRUE(tricked) << tricked.error().message();
    ASSERT_TRUE(begin_index_transaction(*tricked));
    ASSERT_TRUE(tricked->connection.exec("UPDATE d0.t SET v=7"));
    ASSERT_TRUE(commit_index_transaction(*tricked));
    // Reads through a second connection opened by plain path, so the value must have reached the
    // file itself.
    auto direct = sqlite::Database::open(crafted, {});
    auto seven = direct->prepare("SELECT v FROM t");
    EXPECT_EQ(*read_single_integer(*seven), 7);
    // An unknown table gives an empty set, not an error; likewise an empty path list gives a
    // connection without aliases.
    EXPECT_TRUE(attached_table_columns(index->connection, "d0", "no_such_table")->empty());
    EXPECT_TRUE(open_index_connection(home.root(), {})->aliases.empty());
}

TEST(IndexConnection, RefusesMissingForeignAndUnnamablePaths) {
    Home home;
    const fs::path gone = home.db("state_1.sqlite");
    fs::remove(gone);
    expect_refusal(open_index_connection(home.root(), {gone}), kIndexMoved);
    expect_refusal(open_index_connection(home.root(), {fs::path("/etc/passwd")}), kTargetOutsideHome);
    // The byte 0xFF never occurs in valid UTF-8.
    expect_refusal(index_file_uri(home.root() / "state_\xff.sqlite"), kIndexPathUnusable);
    // SQLite would end the path at '#': such a name is never attached.
    expect_refusal(open_index_connection(home.root(), {home.db("state_#.sqlite")}), kIndexPathUnusable);
    expect_refusal(index_file_uri("state_1.sqlite"), kIndexPathUnusable);
    // A file that is not a database fails when attached, never created anew.
    std::ofstream(home.root() / "state_2.sqlite") << std::string(4096, 'x');
    expect_refusal(open_index_connection(home.root(), {home.root() / "state_2.sqlite"}), kIndexUnavailable);
}

TEST(IndexRows, PredicatesAndStrictConversions) {
    EXPECT_EQ(build_key_predicates({{"id", std::string("a")}, {"host_id", SqliteValue{}}}),
              R"("id" IS ?1 AND "host_id" IS ?2)");
    // The 2 counts placeholders already taken, so numbering starts at ?3. A quote inside a column
    // name is doubled, and the values keep the order of the items.
    auto [items, values] = build_equality_predicates({{"id", std::string("a")}, {"we\"ird", std::int64_t{1}}}, 2);
    EXPECT_EQ(items, (std::vector<std::string>{R"("id"=?3)", R"("we""ird"=?4)"}));
    EXPECT_EQ(values.at(1), SqliteValue{std::int64_t{1}});

    auto db = *sqlite::Database::open_memory();
    // The cast stores the byte 0xFF as text unchecked, which gives a text cell that is not UTF-8.
    ASSERT_TRUE(db.exec("CREATE TABLE k(a, b); INSERT INTO k VALUES(NULL, 1), ('x', 2), (CAST(x'ff' AS TEXT), 3)"));
    // A NULL key matches the NULL cell.
    auto stmt = db.prepare("SELECT b FROM k WHERE " + build_key_predicates({{"a", SqliteValue{}}}));
    // With "=" a comparison to NULL is never true and no row would come back; IS makes the bound
    // NULL match.
    ASSERT_TRUE(stmt && bind_value(*stmt, 1, SqliteValue{}));
    EXPECT_EQ(*read_single_integer(*stmt), 1);

    auto rows = db.prepare("SELECT a, b, 2.5, x'00' FROM k ORDER BY b");
    ASSERT_TRUE(rows);
    std::vector<std::optional<std::string>> texts;
    auto collected = for_each_row(*rows, [&](const sqlite::Statement& row) -> Status {
        // On the third row TRY returns the error from the callback before push_back runs, so texts
        // keeps two entries.
        texts.push_back(TRY(column_optional_text(row, 0)));
        EXPECT_FALSE(column_text(row, 1));           // no coercion of an integer
        EXPECT_FALSE(column_integer(row, 2));        // nor of a real
        EXPECT_EQ(*column_value(row, 2), SqliteValue{2.5});
        EXPECT_EQ(*column_value(row, 3), SqliteValue{Blob{std::string(1, '\0')}});
        EXPECT_FALSE(column_value(row, 9));          // past the columns
        return {};
    });
    // The third row's text is not UTF-8: the collection stops there.
    expect_refusal(collected, kIndexUnavailable);
    EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{std::nullopt, "x"}));
}

TEST(ContainedPath, PlainNamesBelowTheHomeWithoutLinks) {
    Home home;
    fs::create_directories(home.root() / "sessions");
    fs::create_directory_symlink(home.root() / "sessions", home.root() / "linked");
    // Only sessions exists: the folders and the file below it need not be there for the path to
    // resolve.
    EXPECT_EQ(*resolve_contained_path(home.root(), home.root() / "sessions/2026/01/r.jsonl"),
              home.root() / "sessions/2026/01/r.jsonl");
    expect_refusal(resolve_contained_path(home.root(), "/etc/passwd"), kTargetOutsideHome);
    expect_refusal(resolve_contained_path(home.root(), home.root() / "sessions/../../x"), kTargetPathInvalid);
    // The link points inside the home and the rest of the path does not exist, but the linked
    // component alone is enough to refuse.
    expect_refusal(resolve_contained_path(home.root(), home.root() / "linked/missing/r.jsonl"), kTargetThroughLink);
}

}  // namespace
