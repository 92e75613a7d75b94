/*
 * Pins the JSON forms of the records that recovery reads back: the restore marker, the journals
 * for one and for several files, and the backup ledger. Rows pair an input with either the text it
 * is written back as or "ERR " and the error, and expect_cases runs them for the record type named
 * in the call. Journals are compact, the ledger is indented. The error positions are part of the
 * expectation.
 */
#include <gtest/gtest.h>

#include "binding/journals.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::binding;
using kavex::testing::RecordCase;

TEST(RestoreMarker, ReadingCases) {
    // Unknown keys are dropped on reading, so "x" does not come back. Columns count from 1 and
    // point at the character where the error is noticed: for the missing transaction that is the
    // closing brace, the 13th character.
    const RecordCase rows[] = {
        {R"({"owner":"com.morvane.desktop:dsh","transaction":"1-2-3","x":1})",
         R"({"owner":"com.morvane.desktop:dsh","transaction":"1-2-3"})"},
        {R"(["o","t"])", R"({"owner":"o","transaction":"t"})"},
        {R"({"owner":"o"})", "ERR missing field `transaction` at line 1 column 13"},
        {R"(["o"])", "ERR invalid length 1, expected struct Marker with 2 elements at line 1 column 5"},
        {R"(__KAVEX__)", "ERR expected value at line 1 column 1", "BAD INPUT"},
    };
    kavex::testing::expect_cases<Marker>(rows);
}

TEST(VaultJournals, ReadingCases) {
    // An entry may be an object or an array. The object form may omit before and after, which then
    // read as null; the array form needs all four elements, so ["web","q"] fails at its closing
    // bracket in column 64. A missing changes list is an error, an empty one is accepted here and
    // left for recovery to judge.
    const RecordCase multi[] = {
        {R"({"transaction":"t","committed_digest":"d","changes":[{"label":"home","path_digest":"p"},)"
         R"(["web","q","old",null]]})",
         R"({"transaction":"t","committed_digest":"d","changes":[{"label":"home","path_digest":"p","before":null,)"
         R"("after":null},{"label":"web","path_digest":"q","before":"old","after":null}]})"},
        {R"({"transaction":"t","committed_digest":"d","changes":[]})",
         R"({"transaction":"t","committed_digest":"d","changes":[]})"},
        {R"({"transaction":"t","committed_digest":"d"})", "ERR missing field `changes` at line 1 column 42"},
        {R"({"transaction":"t","committed_digest":"d","changes":[["web","q"]]})",
         "ERR invalid length 2, expected struct MultiEntry with 4 elements at line 1 column 64"},
    };
    kavex::testing::expect_cases<MultiJournal>(multi);

    // The output order is fixed: transaction comes first in the first input and last in the
    // result. It may be left out of an object, but an array has to fill its place, so five
    // elements fail and six pass. A wrong type is reported at the value itself, column 41 for the
    // 1.
    const RecordCase single[] = {
        {R"({"transaction":null,"committed_digest":"c","label":"l","path_digest":"p"})",
         R"({"label":"l","path_digest":"p","before":null,"after":null,"committed_digest":"c","transaction":null})"},
        {R"(["l","p",null,"new","c"])",
         "ERR invalid length 5, expected struct Journal with 6 elements at line 1 column 24"},
        {R"(["l","p",null,"new","c","g"])",
         R"({"label":"l","path_digest":"p","before":null,"after":"new","committed_digest":"c","transaction":"g"})"},
        {R"({"label":"l","path_digest":"p","before":1,"committed_digest":"c"})",
         "ERR invalid type: integer `1`, expected a string at line 1 column 41"},
        {R"({"label":"l","path_digest":"p"})", "ERR missing field `committed_digest` at line 1 column 31"},
    };
    kavex::testing::expect_cases<ClientConfigJournal>(single);

    // Here before is absent and after holds a quote and a newline, so the round trip covers both
    // null and escaping.
    ClientConfigJournal j{"codex_config", std::string(64, 'a'), std::nullopt, "model = \"x\"\n", std::string(64, 'b'),
                          std::nullopt};
    kavex::testing::expect_round_trip(j);
    EXPECT_EQ(parse_client_journal_json(json::to_compact(j).value()).value(), j);
}

TEST(OperationBackup, PrettyLedgerWithNestedBackupRecords) {
    // The two records differ in original_exists, so the indented text shows that true and false
    // are both written out.
    OperationBackup ledger{"20260301-081530-1",
                           {BackupRecord{"/home/u/.codex/config.toml", "/data/connection-modes/x/0.backup",
                                         std::string(64, 'c'), "2026-03-01T08:15:30+00:00", false, true},
                            BackupRecord{"/home/u/.codex/auth.json", "/data/connection-modes/x/1.backup",
                                         std::string(64, 'd'), "2026-03-01T08:15:30+00:00", false, false}}};
    auto pretty = json::to_pretty(ledger).value();
    // Two spaces per level, no newline at the end, and an empty list stays on one line as [].
    EXPECT_EQ(pretty, R"({
  "id": "20260301-081530-1",
  "files": [
    {
      "original": "/home/u/.codex/config.toml",
      "backup": "/data/connection-modes/x/0.backup",
      "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
      "created_at": "2026-03-01T08:15:30+00:00",
      "pinned": false,
      "original_exists": true
    },
    {
      "original": "/home/u/.codex/auth.json",
      "backup": "/data/connection-modes/x/1.backup",
      "sha256": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
      "created_at": "2026-03-01T08:15:30+00:00",
      "pinned": false,
      "original_exists": false
    }
  ]
})");
    EXPECT_EQ(parse_operation_backup_json(pretty).value(), ledger);
    EXPECT_EQ(json::to_pretty(OperationBackup{"empty", {}}).value(), "{\n  \"id\": \"empty\",\n  \"files\": []\n}");

    // Only original_exists has a default: the array with five elements stops at pinned and reads
    // as true. Leaving out pinned is an error, as is a ledger without id.
    const RecordCase rows[] = {
        {R"({"id":"i","files":[["o","b","s","t",true]]})",
         R"({"id":"i","files":[{"original":"o","backup":"b","sha256":"s","created_at":"t","pinned":true,)"
         R"("original_exists":true}]})"},
        {R"({"id":"i","files":[{"original":"o","backup":"b","sha256":"s","created_at":"t"}]})",
         "ERR missing field `pinned` at line 1 column 78"},
        {R"({"files":[]})", "ERR missing field `id` at line 1 column 12"},
    };
    kavex::testing::expect_cases<OperationBackup>(rows);

    // A path with a non-UTF-8 byte fails the whole ledger, even in a single nested record.
    ledger.files[0].backup = std::filesystem::path(std::string("/data/\xff"));
    EXPECT_EQ(json::to_pretty(ledger).error().message, "path contains invalid UTF-8 characters");
}
