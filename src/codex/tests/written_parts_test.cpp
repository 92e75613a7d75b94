// What the program's writes set in config.toml, taken back part by part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/written_parts.hpp"

namespace kavex::codex {
namespace {

// A part whose text from before the first change this release cannot read
// (a later release's record, or a damaged one) stays as it is, as one whose
// recorded text from after it cannot read does; the parts beside it go back.
TEST(WrittenParts, APartWhoseRecordCannotBeReadStaysAsItIs) {
    const json::Value unreadable(json::Object{{"__toml_item", json::Value("= [")}});
    const WrittenParts parts{{{"model"}, unreadable, json::Value("gpt-5"), 0},
                             {{"model_reasoning_effort"}, json::Value("low"), unreadable, 0},
                             {{"model_provider"}, json::Value("openai"), json::Value("kavex"), 0}};
    auto doc = toml::parse_document("model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"kavex\"\n");
    ASSERT_TRUE(doc);
    take_back_parts(doc->root(), parts);
    EXPECT_EQ(doc->render(), "model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"openai\"\n");
}

std::vector<std::vector<std::string>> paths_of(const WrittenParts& parts) {
    std::vector<std::vector<std::string>> out;
    for (const WrittenPart& part : parts) out.push_back(part.path);
    return out;
}

// A write changes the first part of each path the record names (a record read
// from disk may name one twice) and adds the parts met for the first time
// after them: those the file holds after the write in the order they stand,
// then those it took out, each with the enclosing tables the write made.
TEST(WrittenParts, AWriteUpdatesTheRecordedPartsAndAddsTheOthersInTheFilesOrder) {
    const WrittenParts recorded{{{"model"}, json::Value("o3"), json::Value("gpt-5"), 0},
                                {{"model"}, json::Value("twice"), json::Value("twice-set"), 0}};
    const std::string from =
        "model = \"gpt-5\"\nmodel_provider = \"openai\"\n[mcp_servers.a]\ncommand = \"x\"\n"
        "[mcp_servers.gone]\ncommand = \"y\"\n[profiles.q]\nmodel = \"same\"\n";
    const std::string to =
        "model = \"gpt-5.1\"\nmodel_provider = \"openai\"\n[mcp_servers.a]\ncommand = \"x2\"\n"
        "[profiles.q]\nmodel = \"same\"\n[profiles.p.deep]\nkey = 1\n[mcp_servers.b]\ncommand = \"z\"\n";
    const WrittenParts parts = parts_after_write(recorded, from, to);
    using Paths = std::vector<std::vector<std::string>>;
    // In the order of the tables: the servers stand in one, whatever their lines.
    EXPECT_EQ(paths_of(parts), (Paths{{"model"},
                                      {"model"},
                                      {"mcp_servers", "a"},
                                      {"mcp_servers", "b"},
                                      {"profiles", "p", "deep", "key"},
                                      {"mcp_servers", "gone"}}));
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0], (WrittenPart{{"model"}, json::Value("o3"), json::Value("gpt-5.1"), 0}));
    EXPECT_EQ(parts[1], recorded[1]);
    EXPECT_TRUE(parts[2].before.is_object() && parts[2].set.is_object() && parts[2].before != parts[2].set);
    EXPECT_EQ(parts[2].made_tables, 0u);
    EXPECT_TRUE(parts[3].before.is_null() && parts[3].set.is_object());
    EXPECT_EQ(parts[3].made_tables, 0u);
    EXPECT_TRUE(parts[4].before.is_null());
    EXPECT_EQ(parts[4].made_tables, 2u);  // profiles stood there already
    EXPECT_TRUE(parts[5].before.is_object() && parts[5].set.is_null());

    // The next write finds every part it changes in the record: none is added.
    std::string next = to;
    next.replace(next.find("gpt-5.1"), 7, "gpt-5.2");
    next.replace(next.find("x2"), 2, "x3");
    const WrittenParts again = parts_after_write(parts, to, next);
    EXPECT_EQ(paths_of(again), paths_of(parts));
    EXPECT_EQ(again[0].set, json::Value("gpt-5.2"));
    EXPECT_EQ(again[0].before, json::Value("o3"));
}

// A part is found by its path however each text writes it (under a header,
// in dotted keys), and a key that turns from a value into a table, or a
// table into one inline value, is two parts: the one that goes and the one
// that comes. Each part as "path before>set made", "-" for absent.
TEST(WrittenParts, APartIsFoundByItsPathWhateverTheTextsShape) {
    const auto summary = [](const WrittenParts& parts) {
        std::vector<std::string> out;
        for (const WrittenPart& part : parts) {
            std::string path;
            for (const std::string& key : part.path) path += (path.empty() ? "" : ".") + key;
            out.push_back(path + " " + (part.before.is_null() ? "-" : "was") + ">" +
                          (part.set.is_null() ? "-" : "set") + " " + std::to_string(part.made_tables));
        }
        return out;
    };
    struct Case {
        const char* from;
        const char* to;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"[profiles.q]\nmodel = \"a\"\n", "profiles.q.model = \"a\"\n", {}},
        {"[profiles.q]\nmodel = \"a\"\n", "profiles.q.model = \"b\"\n", {"profiles.q.model was>set 0"}},
        {"tools = 1\n", "[tools]\nweb = true\n", {"tools.web ->set 1", "tools was>- 0"}},
        {"[profiles.q]\nmodel = \"a\"\n", "[profiles]\nq = { model = \"a\" }\n",
         {"profiles.q ->set 0", "profiles.q.model was>- 0"}},
        {"[mcp_servers.a]\ncommand = \"x\"\n[mcp_servers.b]\ncommand = \"y\"\n",
         "[mcp_servers.b]\ncommand = \"y\"\n[mcp_servers.a]\ncommand = \"x\"\n", {}},
        // As many keys on both sides, one of them another.
        {"a = 1\nb = 2\n", "a = 1\nc = 2\n", {"c ->set 0", "b was>- 0"}},
        {"x = 0\n[t]\nx = 1\ny = 2\n", "x = 0\n[t]\nx = 1\nz = 2\n", {"t.z ->set 0", "t.y was>- 0"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary(parts_after_write({}, c.from, c.to)), c.parts) << c.from << " -> " << c.to;
}

// Parts recorded on their own join a record as the writes would have: a part
// both name keeps the record's value from before and takes the later one; a
// later part met twice is added once, with the last value set.
TEST(WrittenParts, LaterPartsJoinARecordOncePerPath) {
    const WrittenParts recorded{{{"model"}, json::Value("o3"), json::Value("gpt-5"), 0}};
    const WrittenParts later{{{"model"}, json::Value("gpt-5"), json::Value("gpt-5.1"), 0},
                             {{"profiles", "p", "model"}, json::Value(), json::Value("a"), 2},
                             {{"profiles", "p", "model"}, json::Value("a"), json::Value("b"), 0}};
    EXPECT_EQ(parts_after_writes(recorded, later),
              (WrittenParts{{{"model"}, json::Value("o3"), json::Value("gpt-5.1"), 0},
                            {{"profiles", "p", "model"}, json::Value(), json::Value("b"), 2}}));
}

}  // namespace
}  // namespace kavex::codex
