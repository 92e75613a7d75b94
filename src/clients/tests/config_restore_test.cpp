// The undo records of the further clients: the shared readers, the original
// state, the revert that never writes over a change of others, its
// compensation, the merge of a new record into the stored one, and the Claude
// policy key checks on the way.
#include <gtest/gtest.h>

#include "clients/client_files.hpp"
#include "clients/config_restore.hpp"
#include "client_home.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace kavex::clients {
namespace {

namespace fs = std::filesystem;

using platform::RegistryRoot;
using platform::RegistryValue;
using test::ClientHome;
using test::read_file;
using test::write_file;

json::Value parse(std::string_view text) { return json::parse_json_value(text).value(); }

TEST(ClientConfigRestore, CheckedReadsAndStrictObjects) {
    ClientHome h;
    const fs::path file = h.home() / "a.json";
    write_file(file, "{\"a\":1}");
    fs::create_symlink(file, h.home() / "link.json");
    fs::create_directories(h.home() / "dir.json");
    EXPECT_EQ(read_client_file_checked(file).value(), "{\"a\":1}");
    EXPECT_EQ(read_client_file_checked(h.home() / "missing.json").value(), std::nullopt);
    for (const char* refused : {"link.json", "dir.json"})
        EXPECT_EQ(read_client_file_checked(h.home() / refused).error().message(), kNotPlainFile);

    struct Row {
        std::optional<std::string> bytes;
        std::string_view error;
    };
    const Row rows[] = {{std::nullopt, ""},        {"{} \r\n\t", ""},
                        {"null", kNotJsonObject},  {"[1]", kNotJsonObject},
                        {"3", kNotJsonObject},     {"{\"a\":1,}", kUnparsableConfig},
                        {"{} // c", kUnparsableConfig}, {"\xEF\xBB\xBF{}", kUnparsableConfig}};
    for (const auto& row : rows) {
        auto r = parse_client_json_object(row.bytes);
        if (row.error.empty()) EXPECT_TRUE(r) << *row.bytes;
        else EXPECT_EQ(r.error().message(), row.error) << *row.bytes;
    }
}

TEST(ClientConfigRestore, EnvLineKeysAndJsonEquality) {
    for (auto [line, key] : {std::pair{"export GEMINI_API_KEY=x", "GEMINI_API_KEY"}, {"  KEY = v", "KEY"},
                             {"ONLY", "ONLY"}, {"export\tA=1", "export\tA"}, {"\u3000B=1", "B"}})
        EXPECT_EQ(env_line_key(line), key) << line;
    EXPECT_EQ(split_env_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_TRUE(json_equal(parse(R"({"a":1,"b":[1,{"c":2}]})"), parse(R"({"b":[1,{"c":2}],"a":1})")));
    EXPECT_FALSE(json_equal(parse("1"), parse("1.0")));
    EXPECT_TRUE(json_equal(parse("1"), json::Value(1)));  // built and read integers
    EXPECT_FALSE(json_equal(parse("[1,2]"), parse("[2,1]")));
}

TEST(ConfigRestore, MergeKeepsOthersChangesAndBringsBaseBack) {
    struct Row {
        const char* base;
        const char* written;
        const char* current;
        const char* merged;  // nullptr: missing
    };
    const Row rows[] = {
        {R"({"z":1,"a":2})", R"({"b":1})", R"({"b":1,"c":3})", R"({"a":2,"c":3,"z":1})"},
        {"1", "2", "2", "1"},         // the program's own value goes back
        {"1", "2", "1.0", "1.0"},     // another program's change wins, 1.0 is not 1
        {nullptr, "2", "2", nullptr}, // it was missing before
        {"1", "2", nullptr, nullptr}, // someone removed it: it stays removed
        {"1", nullptr, nullptr, "1"},
        {"1", nullptr, "3", "3"},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":9}})", R"({"a":{"x":9,"k":0}})", R"({"a":{"k":0,"x":1,"y":2}})"},
    };
    for (const auto& row : rows) {
        std::optional<json::Value> b, w, c;
        if (row.base) b = parse(row.base);
        if (row.written) w = parse(row.written);
        if (row.current) c = parse(row.current);
        auto merged = merge_restore_value(b ? &*b : nullptr, w ? &*w : nullptr, c ? &*c : nullptr);
        if (!row.merged) {
            EXPECT_FALSE(merged) << json::compact_text(*merged);
        } else {
            ASSERT_TRUE(merged);
            EXPECT_EQ(json::compact_text(*merged), json::compact_text(parse(row.merged)));
        }
    }
}

TEST(ConfigRestore, PlanGoesBackToTheStateBeforeTheFirstConfiguration) {
    ClientHome h;
    const std::string settings = (h.home() / ".gemini" / "settings.json").string();
    const std::string claude = (h.home() / "Claude" / "claude_desktop_config.json").string();
    const std::string meta = (h.home() / "Claude-3p" / "configLibrary" / "_meta.json").string();
    const std::string own = R"({"id":"00000000-0000-4000-8000-000000157211","name":"Kavex Desktop"})";
    ConfigUndo stored;
    stored.files = {file_undo(settings, std::string("orig"), "first"),
                    file_undo(claude, std::nullopt, R"({"deploymentMode":"3p"})"),
                    file_undo(meta, std::string(R"({"entries":[{"id":"a"}]})"),
                              R"({"entries":[{"id":"a"},)" + own + R"(],"appliedId":"x"})")};
    stored.registry = {{"inferenceProvider", std::nullopt, "gateway"}};

    ConfigUndo fresh;
    fresh.files = {file_undo(settings, std::string("first"), "second"),
                   // the user added a member after the first configuration
                   file_undo(claude, std::string(R"({"deploymentMode":"3p","user":1})"), "w"),
                   // another program added an element to "entries"
                   file_undo(meta, R"({"entries":[{"id":"a"},)" + own + R"(,{"id":"b"}],"appliedId":"x"})", "w"),
                   file_undo((h.home() / "new.json").string(), std::string("n"), "w")};
    fresh.registry = {{"inferenceProvider", "gateway", "gateway"}, {"inferenceModels", std::nullopt, "[]"}};
    plan_client_restore(fresh, stored);

    EXPECT_EQ(undo_text(std::get<1>(fresh.files[0])), "orig");
    EXPECT_EQ(undo_text(std::get<1>(fresh.files[1])), "{\n  \"user\": 1\n}");
    EXPECT_EQ(json::compact_text(parse(*undo_text(std::get<1>(fresh.files[2])))), R"({"entries":[{"id":"a"},{"id":"b"}]})");
    EXPECT_EQ(undo_text(std::get<1>(fresh.files[3])), "n");
    EXPECT_EQ(std::get<1>(fresh.registry[0]), std::nullopt);
    EXPECT_EQ(std::get<1>(fresh.registry[1]), std::nullopt);

    // A second configuration over an untouched first one: the merge is empty and the file goes.
    ConfigUndo again;
    again.files = {file_undo(claude, std::string(R"({"deploymentMode":"3p"})"), "w")};
    plan_client_restore(again, stored);
    EXPECT_EQ(std::get<1>(again.files[0]), std::nullopt);
}

TEST(ConfigRestore, RevertChecksEverythingFirstAndCompensationWritesBack) {
    ClientHome h;
    const fs::path a = h.home() / "a.json";
    const fs::path b = h.home() / "b.json";
    write_file(a, "A2");
    write_file(b, "B2");
    h.registry.put(RegistryRoot::current_user, kClaudePolicyKey, "inferenceProvider", RegistryValue::text("gateway"));
    ConfigUndo undo;
    undo.files = {file_undo(a.string(), std::string("A1"), "A2"), file_undo(b.string(), std::nullopt, "B2")};
    undo.registry = {{"inferenceProvider", "old", "gateway"}, {"inferenceModels", std::nullopt, "[]"}};
    EXPECT_TRUE(is_at_original_state(ConfigUndo{}).value());

    // A policy value that is not what the program wrote stops it before any write.
    EXPECT_EQ(revert_config_undo(undo).error().message(), kPolicyChangedByOthers);
    EXPECT_EQ(read_file(a), "A2");
    h.registry.put(RegistryRoot::current_user, kClaudePolicyKey, "inferenceModels", RegistryValue::text("[]"));
    // A foreign value set meanwhile stops it too, even with the program's own values intact.
    h.registry.put(RegistryRoot::current_user, kClaudePolicyKey, "configServerUrl", RegistryValue::text("https://x"));
    EXPECT_EQ(revert_config_undo(undo).error().message(),
              "Claude 桌面端已有其他认证或配置服务器，请先在客户端解除该配置。");
    h.registry.put(RegistryRoot::current_user, kClaudePolicyKey, "configServerUrl", RegistryValue::text(""));
    // So does a machine key that holds any value.
    h.registry.put(RegistryRoot::local_machine, kClaudePolicyKey, "anything", RegistryValue::dword(1));
    EXPECT_EQ(revert_config_undo(undo).error().message(),
              "Claude 桌面端受系统级策略管理，请先由管理员调整接入配置。");
    h.registry.hive(RegistryRoot::local_machine).find(kClaudePolicyKey)->values.clear();

    EXPECT_FALSE(is_at_original_state(undo).value());
    ASSERT_TRUE(revert_config_undo(undo));
    EXPECT_EQ(read_file(a), "A1");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(platform::open_registry_key(RegistryRoot::current_user, kClaudePolicyKey)->query_text("inferenceProvider").value(), "old");
    EXPECT_TRUE(is_at_original_state(undo).value());

    ASSERT_TRUE(reapply_config_undo(undo));
    EXPECT_EQ(read_file(a), "A2");
    EXPECT_EQ(read_file(b), "B2");
    write_file(a, "changed");
    EXPECT_EQ(revert_config_undo(undo).error().message(), kFileChangedByOthers);
    EXPECT_EQ(read_file(b), "B2");
    EXPECT_EQ(reapply_config_undo(undo).error().message(), "恢复期间配置已变化，无法自动补偿。");

    // A policy value that cannot be read stops the original-state check.
    h.registry.put(RegistryRoot::current_user, kClaudePolicyKey, "inferenceProvider", RegistryValue::dword(2));
    write_file(a, "A1");
    fs::remove(b);
    EXPECT_EQ(is_at_original_state(undo).error().message(), kOldPolicyUnreadable);
}

}  // namespace
}  // namespace kavex::clients
