/*
 * Pins how backup JSON is read and written, without any encryption. Tables pair an input with
 * either its rewritten text or ERR and the exact message with its position, and a shared helper
 * runs them for the envelope and for the archive. Further checks read an archive directly to look
 * at repeated providers and at the counting of library entries. A changed member, member order or
 * error text shows up here as a string difference.
 */
#include <gtest/gtest.h>

#include "backup/archive.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::backup;
using kavex::testing::RecordCase;

namespace {

// Also the expected rewrite of the first row below, whose input names the same members in reverse:
// reading goes by name, writing by this fixed order.
constexpr const char* kEnvelope =
    R"({"format":"kavex-resource-backup","version":1,"kdf":"PBKDF2-SHA256/AES-256-GCM","iterations":210000,)"
    R"("salt":"c2FsdA==","nonce":"bm9uY2U=","ciphertext":"Y2lwaGVy"})";

constexpr const char* kProvider =
    R"({"profile":{"api_format":"","id":"p1","revision":"3","agent":"codex","name":"P","base_url":"https://x.example",)"
    R"("model":"m","masked_key":"sk-abc…wxyz","vault_handle":"h"},"key":"sk-abcdefghwxyz"})";

}  // namespace

TEST(BackupEnvelope, ReadingCases) {
    // Reading judges only shape and types. The positional row with version 2, one iteration and a
    // salt that is not base64 is therefore accepted here; a wrong version or salt is refused
    // later, on decryption. A short array reports the column of its closing bracket: ["f",1,"k"]
    // has 11 characters, hence column 11.
    const RecordCase rows[] = {
        {R"({"ciphertext":"Y2lwaGVy","nonce":"bm9uY2U=","salt":"c2FsdA==","iterations":210000,)"
         R"("kdf":"PBKDF2-SHA256/AES-256-GCM","version":1,"format":"kavex-resource-backup"})",
         kEnvelope},
        {R"(["kavex-resource-backup",2,"k",1,"not base64!","n","c"])",
         R"({"format":"kavex-resource-backup","version":2,"kdf":"k","iterations":1,"salt":"not base64!","nonce":"n",)"
         R"("ciphertext":"c"})"},
        {R"(["f",1,"k"])", "ERR invalid length 3, expected struct Envelope with 7 elements at line 1 column 11"},
        {R"({"format":"f","version":1,"kdf":"k","iterations":1,"salt":"s","nonce":"n","ciphertext":"c","x":0})",
         "ERR unknown field `x`, expected one of `format`, `version`, `kdf`, `iterations`, `salt`, `nonce`, "
         "`ciphertext` at line 1 column 94"},
        {R"({"format":"f","version":1,"kdf":null})", "ERR invalid type: null, expected a string at line 1 column 36"},
        {R"({"format":"f","iterations":2.5})",
         "ERR invalid type: floating point `2.5`, expected u32 at line 1 column 30"},
        {R"({"format":"f","iterations":-1})", "ERR invalid value: integer `-1`, expected u32 at line 1 column 29"},
        {R"({"salt":"a","salt":"b"})", "ERR duplicate field `salt` at line 1 column 18", "SKIP"},
        {R"(null)", "ERR invalid type: null, expected struct Envelope at line 1 column 4"},
    };
    kavex::testing::expect_cases<BackupEnvelope>(rows);
}

TEST(BackupArchive, ReadingCases) {
    // Mixes both notations: the gateway is positional, the provider an object with names. The
    // executable list goes in as s/b, s/a, s/a and comes out as s/a, s/b, sorted and without the
    // duplicate.
    const std::string full = std::string(R"({"version":1,"created_at":"t","providers":{"p1":)") + kProvider +
                             R"(},"gateways":{"g":["g","1","G",{"codex":"p1"}]},"stores":{"mcp/servers.json":null,)"
                             R"("x":[1]},"skills":{"s":{"SKILL.md":"IyBz"}},"executable":["s/b","s/a","s/a"]})";
    const std::string full_written =
        std::string(R"({"version":1,"created_at":"t","providers":{"p1":)") + kProvider +
        R"(},"gateways":{"g":{"id":"g","revision":"1","name":"G","profiles":{"codex":"p1"}}},)"
        R"("stores":{"mcp/servers.json":null,"x":[1]},"skills":{"s":{"SKILL.md":"IyBz"}},"executable":["s/a","s/b"]})";
    // An array of six values passes because executable, the last member, may be absent and then
    // reads as an empty list; five values fail because skills has no such default. An explicit
    // null is not absence and is refused.
    const RecordCase rows[] = {
        {full.c_str(), full_written.c_str()},
        {R"([1,"t",{},{},{},{}])",
         R"({"version":1,"created_at":"t","providers":{},"gateways":{},"stores":{},"skills":{},"executable":[]})"},
        {R"([1,"t",{},{},{}])", "ERR invalid length 5, expected struct Archive with 7 elements at line 1 column 16"},
        {R"({"version":1,"created_at":"t","providers":{},"gateways":{},"stores":{},"skills":{},"executable":null})",
         "ERR invalid type: null, expected a sequence at line 1 column 100"},
        {R"({"version":1,"created_at":"t","providers":{},"gateways":{},"stores":{},"skills":{},"extra":1})",
         "ERR unknown field `extra`, expected one of `version`, `created_at`, `providers`, `gateways`, `stores`, "
         "`skills`, `executable` at line 1 column 90"},
        {R"({"version":1,"created_at":"t","providers":{"p":{"key":null}},"gateways":{}})",
         "ERR invalid type: null, expected a string at line 1 column 58"},
        {R"({"version":1,"created_at":"t","providers":{"p":{"key":"k"}},"gateways":{}})",
         "ERR missing field `profile` at line 1 column 58"},
        {R"({"version":1,"created_at":"t","providers":{"p":{"key":"k","note":1}}})",
         "ERR unknown field `note`, expected `profile` or `key` at line 1 column 64"},
        {R"({"version":1,"created_at":"t","providers":{"p":["k"]}})",
         "ERR invalid type: string \"k\", expected struct LocalProvider at line 1 column 51"},
    };
    kavex::testing::expect_cases<Archive>(rows);

    // A repeated provider keeps the later entry.
    auto twice = parse_backup_archive_json(std::string(R"({"version":1,"created_at":"t","providers":{"p":)") +
                                           kProvider + R"(,"p":)" + kProvider +
                                           R"(},"gateways":{},"stores":{},"skills":{}})")
                     .value();
    EXPECT_EQ(twice.providers.size(), 1u);
    EXPECT_EQ(twice.providers.at("p").key, "sk-abcdefghwxyz");
    kavex::testing::expect_round_trip(parse_backup_archive_json(full).value());
}

TEST(BackupArchive, CountsLibraryEntries) {
    auto archive = parse_backup_archive_json(
                       R"({"version":1,"created_at":"t","providers":{},"gateways":{},"skills":{},"stores":{)"
                       R"("mcp/servers.json":{"servers":{"a":{},"b":{}}},)"
                       R"("prompt-library/prompts.json":{"prompts":{"a":1,"b":2,"c":3}},)"
                       R"("project-library/projects.json":{"projects":{"h":null}}}})")
                       .value();
    // Two servers, three prompts and one project make six. The project counts although its value
    // is null, because keys are counted and the records are not judged.
    EXPECT_EQ(count_archive_library_entries(archive), 6u);
    archive.stores["prompt-library/prompts.json"] = json::parse_json_value(R"({"prompts":[1,2,3]})").value();
    // Prompts held in an array count as none, leaving 2 + 0 + 1 = 3.
    EXPECT_EQ(count_archive_library_entries(archive), 3u);
    archive.stores.erase("mcp/servers.json");
    archive.stores["project-library/projects.json"] = json::Value(7);
    // The changes add up: one store is now missing, one holds an array and one a plain number, and
    // each of these counts as zero instead of failing.
    EXPECT_EQ(count_archive_library_entries(archive), 0u);
}
