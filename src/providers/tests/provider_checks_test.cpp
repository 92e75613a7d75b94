// The small checks other parts call: the project library carried in a
// resource backup, a Messages reply's text, a skill's sub-path.

#include "providers/provider_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/digest.hpp"
#include "core/json/reader.hpp"

using namespace kavex;
using namespace kavex::providers;

namespace {

// One project entry of the store text, keyed by the digest of its path unless told otherwise.
std::string project(const std::string& path, std::string snapshot = "", std::string id = "") {
    if (id.empty()) id = sha256_hex(path);
    std::string escaped;
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::string entry = "\"" + id + "\":{\"id\":\"" + id + "\",\"name\":\"p\",\"path\":\"" + escaped + "\"";
    if (!snapshot.empty()) entry += ",\"snapshot\":" + snapshot;
    return entry + "}";
}

std::string store(const std::vector<std::string>& projects) {
    std::string text = R"({"projects":{)";
    for (std::size_t i = 0; i < projects.size(); ++i) text += (i ? "," : "") + projects[i];
    return text + "}}";
}

std::string outcome(std::string_view text) {
    auto checked = check_backup_project_store(text);
    return checked ? std::string("ok") : checked.error().message();
}

std::string list_of(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
    return out + "]";
}

}  // namespace

TEST(BackupProjectStore, LimitsOfTheProjectLibrary) {
    const std::string upper = [] {
        std::string id = sha256_hex("/w/a");
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return id;
    }();
    const std::string four = R"({"providers":{"a":"1","b":"2","c":"3","d":"4"},"mcp":)" + list_of(10000) + "}";
    const std::string five = R"({"providers":{"a":"1","b":"2","c":"3","d":"4","e":"5"}})";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", R"({"projects":{}})", "ok"},
        {"plain", store({project("/w/a")}), "ok"},
        {"three dots", store({project("C:\\w\\...\\a")}), "ok"},
        {"two dots", store({project("C:\\w\\..\\a")}), "备份中的项目登记无效。"},
        {"upper-case id", store({project("/w/a", "", upper)}), "备份中的项目登记无效。"},
        {"id of another path", store({project("/w/a", "", sha256_hex("/w/b"))}), "备份中的项目登记无效。"},
        {"four providers, 10000 resources", store({project("/w/a", four)}), "ok"},
        {"five providers", store({project("/w/a", five)}), "备份中的项目资源选择超出限制。"},
        {"not json", R"({"projects":{}} x)", "备份中的项目库格式无效。"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;

    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i) many.push_back(project("/w/" + std::to_string(i)));
    EXPECT_EQ(outcome(store(many)), "ok");
    many.push_back(project("/w/last"));
    EXPECT_EQ(outcome(store(many)), "项目备份条目过多。");

    // What passes comes back as the store's JSON value.
    auto value = check_backup_project_store(store({project("/w/a")}));
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["projects"][sha256_hex("/w/a")]["path"].as_str(), "/w/a");
}

TEST(ReplyAndPathChecks, TextBlocksAndSkillSubPaths) {
    const std::pair<std::string, bool> blocks[] = {
        {R"([{"type":"text","text":"hi"}])", true},
        {R"([{"type":"image"},{"type":"text","text":" x "}])", true},
        {R"([{"type":"text","text":" \n\t"}])", false},
        {R"([{"type":"tool_use","text":"hi"}])", false},
        {R"({"type":"text","text":"hi"})", false},
        {"[]", false},
    };
    for (const auto& [text, expected] : blocks)
        EXPECT_EQ(has_nonblank_text_block(json::parse_json_value(text).value()), expected) << text;

    const std::pair<std::string, bool> paths[] = {
        {"skills/my-skill_1.0", false}, {"a", false},           {"", true},     {"a//b", true},
        {"a/./b", true},               {"../a", true},          {"a/.git", true}, {"a b", true},
        {std::string(100, 'x'), false}, {std::string(101, 'x'), true}, {"a/", true}, {"ä", true},
    };
    for (const auto& [path, invalid] : paths) EXPECT_EQ(has_invalid_skill_path_segment(path), invalid) << path;
}
