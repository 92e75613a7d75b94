// DeepSeek Harness's YAML access: the value reader's caps, byte-order marks and
// fallbacks, the document parser, the unsafe-construct check with its "!!js"
// allowance, and the read-back check of a rendering.
#include <gtest/gtest.h>

#include "clients/dsh_yaml.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace kavex::clients {
namespace dsh_yaml_tests {

json::Value json_of(std::string_view text) { return json::parse_json_value(text).value(); }

TEST(DshYaml, ValuesFallbacksAndRefusals) {
    const json::Value fallback = json_of(R"({"version":1})");
    EXPECT_EQ(read_dsh_yaml_value(std::nullopt, fallback).value(), fallback);
    EXPECT_EQ(read_dsh_yaml_value(std::string(" \n\t"), fallback).value(), fallback);
    EXPECT_EQ(read_dsh_yaml_value(std::string("\xEF\xBB\xBF\xEF\xBB\xBF"), fallback).value(), fallback);
    EXPECT_EQ(read_dsh_yaml_value(std::string("\xEF\xBB\xBF\xEF\xBB\xBF" "a: !!str 1\nb: &x [1]\nc: *x\n"), fallback).value(),
              json_of(R"({"a":"1","b":[1],"c":[1]})"));

    std::string at_cap = "a: 1\n" + std::string(kDshFileCap - 5, ' ');
    EXPECT_TRUE(read_dsh_yaml_value(at_cap, fallback));
    // A file too large is said to be so; one that cannot be read safely has no other reason.
    struct Case {
        std::string content;
        std::string_view message;
        std::string_view reason;
    };
    const Case cases[] = {
        {at_cap + " \xff", "DeepSeek Harness 配置过大。", "too_large"},  // the size first, before the encoding
        {"a: \xff", "DeepSeek Harness 配置编码无效。", ""},
        {"a: [", "DeepSeek Harness 配置无法解析。", ""},
        {"1: x", "DeepSeek Harness 配置无法解析。", ""},
    };
    for (const auto& c : cases) {
        auto v = read_dsh_yaml_value(c.content, fallback);
        ASSERT_FALSE(v) << c.content.substr(0, 20);
        EXPECT_EQ(v.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(v.error().message(), c.message);
        EXPECT_EQ(v.error().reason(), c.reason);
        EXPECT_EQ(v.error().params().size(), c.reason.empty() ? 0u : 1u);
    }
    EXPECT_EQ(parse_dsh_yaml_document(std::nullopt, "[]\n").value().render(), "[]\n");
    EXPECT_EQ(parse_dsh_yaml_document(std::string("\xEF\xBB\xBF- a\n"), "[]\n").value().render(), "- a\n");
    EXPECT_EQ(parse_dsh_yaml_document(std::string("\xff"), "[]\n").error().message(), "DSH 配置编码无效。");
    EXPECT_EQ(parse_dsh_yaml_document(std::string("[\n"), "[]\n").error().message(), "DSH 配置无法解析。");
}

TEST(DshYaml, UnsafeConstructsAndTheJsAllowance) {
    struct Case {
        const char* text;
        bool allow_js;
        bool unsafe;
    };
    const Case cases[] = {
        {"- id: x\n  config: {code: !!js 'f()'}\n", true, false},
        {"- id: x\n  config: {code: !!js 'f()'}\n", false, true},
        {"- id: x\n  config: {!!js k: v}\n", true, true},        // never on a key
        {"- id: x\n  config: {code: !!jsx 'f()'}\n", true, true},  // only the tag itself
        {"- &a {id: x}\n- *a\n", true, true},                      // an alias anywhere
        {"- &a {id: x}\n", false, false},                          // an anchor alone is fine
        {"- id: !custom x\n", true, true},
    };
    for (const auto& c : cases) {
        auto doc = parse_dsh_yaml_document(std::string(c.text), "[]\n").value();
        EXPECT_EQ(yaml_node_has_unsafe_construct(*doc.root(), c.allow_js), c.unsafe) << c.text;
    }
}

TEST(DshYaml, RenderingMustReadBackAsTheComputedValue) {
    auto doc = parse_dsh_yaml_document(std::string("# mine\nrefs: {}\nversion: 1\n"), "{}\n").value();
    ASSERT_TRUE(doc.set({"refs"}, "KAVEX_DESKTOP_DSH", yaml::Value::string("sk-1")));
    // Key order does not count.
    EXPECT_EQ(verify_dsh_rendering(doc, json_of(R"({"version":1,"refs":{"KAVEX_DESKTOP_DSH":"sk-1"}})")).value(),
              "# mine\nrefs:\n  KAVEX_DESKTOP_DSH: sk-1\nversion: 1\n");
    // A value that reads back as another type is a mismatch, and nothing comes back.
    EXPECT_EQ(verify_dsh_rendering(doc, json_of(R"({"version":"1","refs":{"KAVEX_DESKTOP_DSH":"sk-1"}})")).error().message(),
              "DSH 配置校验不一致，未写入文件。");
}

TEST(DshCredentials, WrittenAndPutBackOnlyWhileTheReferenceIsAsWritten) {
    const json::Value fresh = json_of(R"({"version":1,"refs":{"KAVEX_DESKTOP_DSH":"sk-1"},"records":{}})");
    const std::string created = render_dsh_credentials(std::nullopt, fresh, "sk-1").value();
    EXPECT_EQ(created, "version: 1\nrefs:\n  KAVEX_DESKTOP_DSH: sk-1\nrecords: {}\n");
    EXPECT_EQ(restore_dsh_credentials(created, std::nullopt, created).value(), std::nullopt);

    const std::string mine = "# my store\nversion: 1\nrefs:\n  OTHER: x   # theirs\nrecords: {a: 1}\n";
    const json::Value expected = json_of(R"({"version":1,"refs":{"OTHER":"x","KAVEX_DESKTOP_DSH":"sk-1"},"records":{"a":1}})");
    const std::string written = render_dsh_credentials(mine, expected, "sk-1").value();
    EXPECT_EQ(written, "# my store\nversion: 1\nrefs:\n  OTHER: x   # theirs\n  KAVEX_DESKTOP_DSH: sk-1\nrecords: {a: 1}\n");
    // The user added a reference since: only the program's goes.
    std::string added = written + "# later\n";
    added.insert(added.find("records"), "  # added\n");
    auto back = restore_dsh_credentials(added, mine, written).value();
    EXPECT_EQ(back, "# my store\nversion: 1\nrefs:\n  OTHER: x   # theirs\n  # added\nrecords: {a: 1}\n# later\n");
    // The reference changed, or the file is gone: refused.
    std::string changed = written;
    changed.replace(changed.find("sk-1"), 4, "sk-2");
    EXPECT_EQ(restore_dsh_credentials(changed, mine, written).error().message(), "DSH 凭据在应用后发生变化，已保留当前文件。");
    EXPECT_EQ(restore_dsh_credentials(std::nullopt, mine, written).error().message(), "DSH 凭据在应用后发生变化，已保留当前文件。");
    // Aliases and tags are not edited.
    EXPECT_EQ(render_dsh_credentials(std::string("version: 1\nrefs: {}\nrecords: !x {}\n"), expected, "k").error().message(),
              "DSH 配置包含无法安全修改的 YAML 引用或标签。");
    EXPECT_EQ(render_dsh_credentials(std::string("- a\n"), expected, "k").error().message(), "DSH 凭据格式无效。");
    EXPECT_EQ(render_dsh_credentials(std::string("refs: [1]\n"), expected, "k").error().message(), "DSH 凭据引用格式无效。");
}

TEST(DshRootPatch, AcceptsAnythingButAnOverrideOfTheProviderPlugin) {
    const std::string offends = "DSH 根目录补丁覆盖供应商配置或禁用了供应商插件，请先检查根目录 cordis.patch.yml。";
    struct Case {
        std::optional<std::string> content;
        std::string_view message;  // empty: accepted
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {" \n ", ""},
        {"null\n", ""},
        {"- id: llm-pi-ai\n  disabled: false\n  config: null\n", ""},
        {"- id: other\n  config: {a: 1}\n  disabled: true\n", ""},
        {"- id: llm-pi-ai\n  disabled: \"true\"\n", ""},
        {"- id: llm-pi-ai\n  config: {}\n", offends},
        {"- id: !!str llm-pi-ai\n  disabled: !!bool true\n", offends},
        {"a: 1\n", "DSH 根目录补丁必须是列表。"},
        {"- [\n", "DSH 根目录补丁无法解析。"},
        {"- \xff\n", "DSH 根目录补丁编码无效。"},
        {std::string(kDshFileCap + 1, ' '), "DSH 根目录补丁过大。"},
    };
    for (const auto& c : cases) {
        auto s = check_dsh_root_patch(c.content);
        if (c.message.empty()) EXPECT_TRUE(s) << c.content.value_or("-") << s.error().message();
        else EXPECT_EQ(s.error().message(), c.message) << c.content.value_or("-").substr(0, 40);
    }
}

}  // namespace dsh_yaml_tests
}  // namespace kavex::clients
