/*
 * Runs the database wrapper against real SQLite databases, on disk where opening modes matter and
 * in memory for transactions. Calls return results that can hold an error, so tests assert success
 * before using a value.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace kavex::sqlite {
namespace {

TEST(Sqlite, BindsStepsAndReadsColumnsByExactType) {
    test::TempDir dir;
    auto db = Database::open(dir / "a.db", {.write = true, .create = true});
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t(id TEXT, n INTEGER, b BLOB);"));
    auto ins = db->prepare("INSERT INTO t VALUES(?1, ?2, ?3)");
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->parameter_count(), 3);
    // Bound as data, so the quote and the DROP stay plain text; the table is still there when read
    // back.
    ASSERT_TRUE(ins->bind(1, std::string_view("x'); DROP TABLE t; --")));
    ASSERT_TRUE(ins->bind(2, std::int64_t{-5}));
    // The explicit length keeps the zero byte and what follows; a plain literal would end after
    // "a".
    ASSERT_TRUE(ins->bind_blob(3, std::string_view("a\0b", 3)));
    ASSERT_TRUE(ins->step());
    EXPECT_EQ(db->changes(), 1);

    auto sel = db->prepare("SELECT id, n, b, NULL FROM t");
    ASSERT_TRUE(sel);
    auto row = sel->step();
    // Two layers: the outer one says the step did not fail, the inner one that a row is available.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(sel->text_column(0), "x'); DROP TABLE t; --");
    EXPECT_EQ(sel->integer_column(1), -5);
    // A text column asked for as an integer gives no value instead of SQLite's usual conversion.
    EXPECT_EQ(sel->integer_column(0), std::nullopt);
    EXPECT_EQ(sel->column_blob(2), std::string_view("a\0b", 3));
    EXPECT_EQ(sel->column_type(3), ColumnType::Null);
    EXPECT_EQ(sel->step(), false);
    EXPECT_EQ(table_exists(*db, "t"), true);
    EXPECT_EQ(table_exists(*db, "u"), false);
}

TEST(Sqlite, ReadOnlyOpenNeverCreatesAndRefusesWrites) {
    test::TempDir dir;
    EXPECT_FALSE(Database::open(dir / "missing.db", {}));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
    {
        // The block closes the writing connection before the read-only one opens.
        auto db = Database::open(dir / "a.db", {.write = true, .create = true});
        ASSERT_TRUE(db && db->exec("CREATE TABLE t(x)"));
    }
    auto ro = Database::open(dir / "a.db", {});
    ASSERT_TRUE(ro);
    auto w = ro->exec("INSERT INTO t VALUES(1)");
    ASSERT_FALSE(w);
    EXPECT_FALSE(w.error().message.empty());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db && db->exec("CREATE TABLE t(x)"));
    {
        auto tx = Transaction::begin(*db, "BEGIN IMMEDIATE");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
    }
    EXPECT_FALSE(db->in_transaction());
    {
        auto tx = Transaction::begin(*db);
        ASSERT_TRUE(tx && db->exec("INSERT INTO t VALUES(2)"));
        ASSERT_TRUE(tx->commit());
    }
    auto sel = db->prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(sel && sel->step());
    EXPECT_EQ(sel->column_text(0), "2");
    EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace kavex::sqlite
