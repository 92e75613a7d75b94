/*
 * Pins the JSON forms of the baseline and generation records, the rules for baseline ids, and the
 * names of vault entries. The record tests feed tables of cases to a shared helper. A case pairs
 * an input with the compact text expected after reading, or with "ERR " and the exact message and
 * position.
 */
#include <gtest/gtest.h>

#include <set>

#include "binding/baselines.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::binding;
using kavex::testing::RecordCase;

// Records are accepted as objects or as arrays in field order, but are written as objects. Clients
// come out in byte order, so "Zed" precedes "zed" although it was read second.
TEST(ClientBaselines, ReadingCases) {
    const RecordCase store[] = {
        {R"({})", "ERR missing field `clients` at line 1 column 2"},
        {R"({"clients":{}})", R"({"clients":{}})"},
        {R"({"clients":{"zed":["p","r","d","1-2-3",["a"]],"Zed":{"provider_id":"q","revision":"7","digest":"e",)"
         R"("baseline_id":"b","labels":[]}}})",
         R"({"clients":{"Zed":{"provider_id":"q","revision":"7","digest":"e","baseline_id":"b","labels":[]},)"
         R"("zed":{"provider_id":"p","revision":"r","digest":"d","baseline_id":"1-2-3","labels":["a"]}}})"},
        {R"({"clients":{"c":["p","r","d","b"]}})",
         "ERR invalid length 4, expected struct Binding with 5 elements at line 1 column 33"},
        {R"({"clients":[]})", "ERR invalid type: sequence, expected a map at line 1 column 11"},
    };
    kavex::testing::expect_cases<ClientBaselineStore>(store);

    // An object may leave out content, which becomes null, but not label.
    const RecordCase baseline[] = {
        {R"({"files":[{"label":"config"},["auth","{}"]]})",
         R"({"files":[{"label":"config","content":null},{"label":"auth","content":"{}"}]})"},
        {R"({"files":[{"content":"x"}]})", "ERR missing field `label` at line 1 column 25"},
        {R"([])", "ERR invalid length 0, expected struct Baseline with 1 element at line 1 column 2"},
    };
    kavex::testing::expect_cases<Baseline>(baseline);
}

TEST(GenerationBindings, ReadingCases) {
    // The trailing model may be missing from an array: six elements pass and give a null model,
    // while five fail. The message still counts all seven.
    const RecordCase applied[] = {
        {R"(["g","p","r","codex:h",null,"text"])",
         R"({"generation":"g","provider_id":"p","revision":"r","path_hash":"codex:h","before":null,)"
         R"("applied":"text","model":null})"},
        {R"(["g","p","r","codex:h",null])",
         "ERR invalid length 5, expected struct Binding with 7 elements at line 1 column 28"},
        {R"({"generation":"g","provider_id":"p","revision":"r","path_hash":"h","applied":"a","model":"m"})",
         R"({"generation":"g","provider_id":"p","revision":"r","path_hash":"h","before":null,"applied":"a",)"
         R"("model":"m"})"},
        {R"({"generation":"g","provider_id":"p","revision":"r","path_hash":"h"})",
         "ERR missing field `applied` at line 1 column 67"},
    };
    kavex::testing::expect_cases<AppliedGenerationBinding>(applied);

    // The input lists "web" before "home" and the output reverses them, because the files are
    // sorted by name.
    const RecordCase files[] = {
        {R"({"generation":"g","provider_id":"p","revision":"r","files":{"web":["h2",null,"w"],)"
         R"("home":{"path_hash":"h1","before":"old","applied":"new"}}})",
         R"({"generation":"g","provider_id":"p","revision":"r","files":{"home":{"path_hash":"h1","before":"old",)"
         R"("applied":"new"},"web":{"path_hash":"h2","before":null,"applied":"w"}}})"},
        {R"({"generation":"g","provider_id":"p","revision":"r","files":{"web":["h2"]}})",
         "ERR invalid length 1, expected struct Snapshot with 3 elements at line 1 column 72"},
    };
    kavex::testing::expect_cases<GenerationFilesBinding>(files);
}

// Ids take letters, digits and hyphens, 1 to 100 characters. Dots are refused, so an accepted id
// cannot contain a ".." path step.
TEST(ClientBaselines, IdsAndEntryNames) {
    EXPECT_TRUE(is_valid_baseline_id("1767225600000000-4242-1"));
    EXPECT_TRUE(is_valid_baseline_id(std::string(100, 'a')));
    EXPECT_FALSE(is_valid_baseline_id(std::string(101, 'a')));
    EXPECT_FALSE(is_valid_baseline_id(""));
    EXPECT_FALSE(is_valid_baseline_id("a_b"));
    EXPECT_FALSE(is_valid_baseline_id("a.b"));
    EXPECT_FALSE(is_valid_baseline_id("../x"));

    // The id starts with the time in whole microseconds: 1767225600 seconds and 123456789
    // nanoseconds give 1767225600123456, with the last 789 nanoseconds dropped.
    ManualClock clock(make_utc_time(2026, 1, 1, 0, 0, 0, 123456789));
    std::set<std::string> seen;
    // The test does not advance the clock between calls, so the three ids can differ only in what
    // follows the time.
    for (int i = 0; i < 3; ++i) {
        auto id = make_unique_suffix(clock);
        EXPECT_TRUE(is_valid_baseline_id(id)) << id;
        EXPECT_EQ(id.rfind("1767225600123456-", 0), 0u) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 3u);

    // The names are compared literally because a changed name would leave entries already stored
    // under the old one unfound.
    EXPECT_EQ(client_index_entry("workbuddy"), "community-provider-workbuddy-index");
    EXPECT_EQ(client_journal_entry("workbuddy"), "community-provider-workbuddy-journal");
}
