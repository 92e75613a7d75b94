/*
 * Pins down how the library's records are read from JSON and written back: which fields may be
 * left out, what a bad input reports and how output is ordered. In the reading tests a table row
 * pairs an input with the normalized JSON expected from it, or with `ERR` and the full message,
 * and the type given to `expect_cases` picks the record to read. The writing test builds stores in
 * memory, compares their exact text and then checks the round trip. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include "resources/library_records.hpp"
#include "resources/skill_origin.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::resources;
using kavex::testing::RecordCase;

// A record may be an object or an array of its fields in order, and unknown object keys are
// dropped whatever they hold. A repeated key in the `servers` map replaces the earlier entry
// whole, so `k` ends as `b` with nothing of `a` left, while a repeated field inside a record is an
// error.
TEST(McpStore, ReadingCases) {
    // Columns count from 1 and show when reading stops: a wrong scalar is reported at its last
    // character (`null` in columns 36 to 39 gives 39), a wrong container before it is entered (`[`
    // at column 12 gives 11), a missing field at the closing bracket. For arrays the reported
    // length is the index of the first required element not found: `["a"]` gives 2, because
    // `source` at index 1 falls back to empty and `spec` at index 2 does not.
    const RecordCase rows[] = {
        {R"({"servers":{}})", R"({"servers":{}})"},
        {R"({"version":{"nested":[1,{"a":null}]},"servers":{}})", R"({"servers":{}})"},
        {R"({"other":1})", "ERR missing field `servers` at line 1 column 11"},
        {R"({"servers":[]})", "ERR invalid type: sequence, expected a map at line 1 column 11"},
        {R"([])", "ERR invalid length 0, expected struct Store with 1 element at line 1 column 2"},
        {R"({"servers":{"codex:a":{"id":"a","spec":null,"targets":{},"revision":"r"}}})",
         R"({"servers":{"codex:a":{"id":"a","source":"","spec":null,"targets":{},"revision":"r"}}})"},
        {R"({"servers":{"k":{"id":"a","spec":{"z":1,"a":[true,"x"]},"targets":{"codex":true,"claude":false},)"
         R"("revision":"r1"},"k":["b","claude",3,{},"r2"]}})",
         R"({"servers":{"k":{"id":"b","source":"claude","spec":3,"targets":{},"revision":"r2"}}})"},
        {R"({"servers":{"k":{"id":"a","source":null,"spec":1,"targets":{},"revision":"r"}}})",
         "ERR invalid type: null, expected a string at line 1 column 39"},
        {R"({"servers":{"k":{"id":"a","spec":1,"targets":{"codex":1},"revision":"r"}}})",
         "ERR invalid type: integer `1`, expected a boolean at line 1 column 55"},
        {R"({"servers":{"k":{"id":"a","spec":1,"spec":2,"targets":{},"revision":"r"}}})",
         "ERR duplicate field `spec` at line 1 column 41", "SKIP"},
        {R"({"servers":{"k":{"source":"codex","targets":{}}}})", "ERR missing field `id` at line 1 column 47"},
        {R"({"servers":{"k":["a"]}})",
         "ERR invalid length 2, expected struct ManagedServer with 5 elements at line 1 column 21"},
        {R"({"servers":{"k":[]}})",
         "ERR invalid length 0, expected struct ManagedServer with 5 elements at line 1 column 18"},
        {R"({"servers":{"k":["a","codex",null,{}]}})",
         "ERR invalid length 4, expected struct ManagedServer with 5 elements at line 1 column 37"},
    };
    kavex::testing::expect_cases<McpStore>(rows);
}

TEST(PromptAndProjectStores, ReadingCases) {
    // An object may omit `applied_revision` and `previous_content`, which then read as null, but
    // an array may not: seven elements end where `applied_revision` belongs, at index 7, and fail.
    // Of several missing fields the first in field order is named, so the row lacking both
    // `enabled` and `revision` reports `enabled`.
    const RecordCase prompts[] = {
        {R"({"prompts":{"codex:a":{"id":"a","client":"codex","name":"n","description":"","content":"c",)"
         R"("enabled":true,"revision":"r"}}})",
         R"({"prompts":{"codex:a":{"id":"a","client":"codex","name":"n","description":"","content":"c",)"
         R"("enabled":true,"revision":"r","applied_revision":null,"previous_content":null}}})"},
        {R"({"prompts":{"k":["a","codex","n","d","c",false,"r"]}})",
         "ERR invalid length 7, expected struct Record with 9 elements at line 1 column 51"},
        {R"({"prompts":{"k":["a","codex","n","d","c",false,"r",null,"old"]}})",
         R"({"prompts":{"k":{"id":"a","client":"codex","name":"n","description":"d","content":"c",)"
         R"("enabled":false,"revision":"r","applied_revision":null,"previous_content":"old"}}})"},
        {R"({"prompts":{"k":{"id":"a","client":"c","name":"n","description":"d","content":"c"}}})",
         "ERR missing field `enabled` at line 1 column 82"},
        {R"("prompts")", "ERR invalid type: string \"prompts\", expected struct Store at line 1 column 9"},
    };
    kavex::testing::expect_cases<PromptStore>(prompts);

    // Here the trailing `snapshot` may be missing from an array too: three elements read as a null
    // snapshot, while two fail at index 2, the path. Null and empty stay distinct, since `[]`
    // yields a snapshot with four empty collections.
    const RecordCase projects[] = {
        {R"({"projects":{"h":{"id":"h","name":"n","path":"/p","snapshot":null}}})",
         R"({"projects":{"h":{"id":"h","name":"n","path":"/p","snapshot":null}}})"},
        {R"({"projects":{"h":["h","n","/p"]}})",
         R"({"projects":{"h":{"id":"h","name":"n","path":"/p","snapshot":null}}})"},
        {R"({"projects":{"h":["h","n"]}})",
         "ERR invalid length 2, expected struct Record with 4 elements at line 1 column 26"},
        {R"({"projects":{"h":["h","n","/p",[]]}})",
         R"({"projects":{"h":{"id":"h","name":"n","path":"/p","snapshot":{"providers":{},"mcp":[],"skills":[],)"
         R"("prompts":[]}}}})"},
        {R"({"projects":{"h":["h","n","/p",{"providers":{"codex":"p1"},"mcp":["m"],"x":1}]}})",
         R"({"projects":{"h":{"id":"h","name":"n","path":"/p","snapshot":{"providers":{"codex":"p1"},"mcp":["m"],)"
         R"("skills":[],"prompts":[]}}}})"},
        {R"({"projects":{"h":["h","n","/p",{"mcp":null}]}})",
         "ERR invalid type: null, expected a sequence at line 1 column 42"},
        {R"({"projects":{"h":["h","n","/p","snap"]}})",
         "ERR invalid type: string \"snap\", expected struct ProjectSnapshot at line 1 column 37"},
    };
    kavex::testing::expect_cases<ProjectStore>(projects);
}

// The text is compared exactly, so a change of field order, indentation or null handling fails
// here even if the data would still read back.
TEST(LibraryStores, PrettyFilesSortedAndReadBack) {
    McpStore mcp;
    // Added before `claude:alpha`, and with `codex` ahead of `claude` in its targets, yet both
    // maps come out sorted by key. The free-form `spec` keeps its own key order, `command` before
    // `args`.
    mcp.servers["codex:zeta"] =
        ManagedServer{"zeta", "codex", json::parse_json_value(R"({"command":"npx","args":["-y","z"]})").value(),
                      {{"codex", true}, {"claude", false}}, "r1"};
    // A default-constructed value is JSON null, and `spec` is written as `null` rather than left
    // out.
    mcp.servers["claude:alpha"] = ManagedServer{"alpha", "claude", json::Value(), {}, "r2"};
    EXPECT_EQ(json::to_pretty(mcp).value(), R"({
  "servers": {
    "claude:alpha": {
      "id": "alpha",
      "source": "claude",
      "spec": null,
      "targets": {},
      "revision": "r2"
    },
    "codex:zeta": {
      "id": "zeta",
      "source": "codex",
      "spec": {
        "command": "npx",
        "args": [
          "-y",
          "z"
        ]
      },
      "targets": {
        "claude": false,
        "codex": true
      },
      "revision": "r1"
    }
  }
})");
    EXPECT_EQ(parse_mcp_store_json(json::to_pretty(mcp).value()).value(), mcp);
    kavex::testing::expect_round_trip(mcp);

    PromptStore prompts;
    // The empty optional is written as an explicit null, and the Chinese text stays raw UTF-8 with
    // just its line break escaped.
    prompts.prompts["codex:p"] = PromptRecord{"p", "codex", "Name", "", "写代码\n", true, "r", std::nullopt, "before"};
    EXPECT_EQ(json::to_pretty(prompts).value(), R"({
  "prompts": {
    "codex:p": {
      "id": "p",
      "client": "codex",
      "name": "Name",
      "description": "",
      "content": "写代码\n",
      "enabled": true,
      "revision": "r",
      "applied_revision": null,
      "previous_content": "before"
    }
  }
})");
    kavex::testing::expect_round_trip(prompts);

    ProjectStore projects;
    projects.projects["b"] = ProjectRecord{"b", "B", "/b", std::nullopt};
    // The repeated `x` must survive, as the snapshot's lists are sequences and not sets; the empty
    // `skills` is still written as `[]`.
    projects.projects["a"] = ProjectRecord{"a", "A", "/a", ProjectSnapshot{{{"codex", "p"}}, {"m"}, {}, {"x", "x"}}};
    EXPECT_EQ(json::compact_text(json::to_value(projects).value()),
              R"({"projects":{"a":{"id":"a","name":"A","path":"/a","snapshot":{"providers":{"codex":"p"},)"
              R"("mcp":["m"],"skills":[],"prompts":["x","x"]}},"b":{"id":"b","name":"B","path":"/b",)"
              R"("snapshot":null}}})");
    kavex::testing::expect_round_trip(projects);
}

TEST(SkillRecords, ReceiptsAndOrigins) {
    // Reading checks the shape and not the value: `revision` must be present but may be empty.
    const RecordCase receipts[] = {
        {R"({"revision":""})", R"({"revision":""})"},
        {R"(["r"])", R"({"revision":"r"})"},
        {R"({})", "ERR missing field `revision` at line 1 column 2"},
        {R"([])", "ERR invalid length 0, expected struct Receipt with 1 element at line 1 column 2"},
    };
    kavex::testing::expect_cases<SkillReceipt>(receipts);

    // `installed_at` counts as an unknown key, so an origin that is read and written again loses
    // it. `repository` is kept exactly as given, short name or full URL, and an absent `reference`
    // or `path` becomes empty.
    const RecordCase origins[] = {
        {R"({"source":{"repository":"owner/name"},"commit":"c","revision":"r","installed_at":"t"})",
         R"({"source":{"repository":"owner/name","reference":"","path":""},"commit":"c","revision":"r"})"},
        {R"({"source":["https://github.com/o/n.git"],"commit":"c","revision":"r"})",
         R"({"source":{"repository":"https://github.com/o/n.git","reference":"","path":""},"commit":"c",)"
         R"("revision":"r"})"},
        {R"({"source":[],"commit":"c","revision":"r"})",
         "ERR invalid length 0, expected struct RemoteSource with 3 elements at line 1 column 12"},
        {R"([{"repository":"r"},"c"])",
         "ERR invalid length 2, expected struct Origin with 3 elements at line 1 column 24"},
        {R"({"source":{"repository":"r"}})", "ERR missing field `commit` at line 1 column 29"},
        {R"({"source":{"repository":"r","reference":null},"commit":"c","revision":"r"})",
         "ERR invalid type: null, expected a string at line 1 column 44"},
        {R"({"source":"owner/name","commit":"c","revision":"r"})",
         "ERR invalid type: string \"owner/name\", expected struct RemoteSource at line 1 column 22"},
        {R"({"source":{"repository":"r","path":"a","path":"b"},"commit":"c","revision":"r"})",
         "ERR duplicate field `path` at line 1 column 45", "SKIP"},
    };
    kavex::testing::expect_cases<Origin>(origins);
    // The two forms can be mixed: a positional source inside an origin given by field names.
    EXPECT_EQ(parse_skill_origin_json(R"({"source":["r","main","skills/x"],"commit":"c","revision":"d"})").value(),
              (Origin{{"r", "main", "skills/x"}, "c", "d"}));
}

TEST(SavePrompt, ArgumentCases) {
    // The four-element array reports length 5: `description` at index 4 falls back to empty, so
    // the failure lands on `content` at index 5.
    const RecordCase rows[] = {
        {R"({"client":"codex","name":"n","content":"c"})",
         R"({"expected_revision":null,"id":null,"client":"codex","name":"n","description":"","content":"c"})"},
        {R"({"client":"codex","name":"n"})", "ERR missing field `content` at line 1 column 29"},
        {R"([null,null,"codex","n"])",
         "ERR invalid length 5, expected struct SavePrompt with 6 elements at line 1 column 23"},
        {R"(["r1","p","codex","n","d","c"])",
         R"({"expected_revision":"r1","id":"p","client":"codex","name":"n","description":"d","content":"c"})"},
    };
    kavex::testing::expect_cases<SavePrompt>(rows);
}
