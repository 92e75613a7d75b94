// DeepSeek Harness profiles and credentials bound to a local provider and
// taken back: hand-written files (comments, anchors, odd spacing, another
// plugin's "!!js" settings) keep every byte the program does not own, every
// refusal leaves no text at all, and a restore removes only what the program
// added while it is still as written.
#include <gtest/gtest.h>

#include "clients/dsh_profiles.hpp"
#include "clients/dsh_yaml.hpp"
#include "core/json/reader.hpp"

namespace kavex::clients {
namespace dsh_profiles_tests {

json::Value json_of(std::string_view text) { return json::parse_json_value(text).value(); }
json::Value value_of(const std::string& text) { return read_dsh_yaml_value(text, json::Value()).value(); }

constexpr std::string_view kWeb =
    "# web profile, edited by hand\n"
    "- id: theme          # the look\n"
    "  config:\n"
    "    palette: &dark   { bg: black, fg: white }\n"
    "    script:  !!js \"function () { return 1 }\"\n"
    "\n"
    "-   id:   llm-pi-ai\n"
    "    config:\n"
    "      providers:\n"
    "        mine:   # the user's own\n"
    "          displayName: Mine\n"
    "          api: openai-completions\n"
    "          baseURL: https://mine.example/v1\n"
    "          apiKeyEnv: MINE_KEY\n"
    "          models: [ {id: m1, name: m1} ]\n"
    "# trailing comment\n";

constexpr std::string_view kHeadless =
    "- id: llm-pi-ai\n"
    "  disabled:   false\n"
    "- id: shell\n"
    "  config: {allow: [ls, cat]}\n";

constexpr std::string_view kCredentials =
    "# secrets, do not share\n"
    "version: 1\n"
    "refs:\n"
    "  OTHER_TOKEN: \"abc\"   # theirs\n"
    "records:\n"
    "  r1: {kind: note}\n";

DshProviderSettings settings(std::string format = "openai_chat") {
    return {"https://relay.example/v1", "sk-dsh-0123456789", "astra-1", std::move(format)};
}

std::vector<DshProfileSource> sources() {
    return {{"web", std::string(kWeb)}, {"desktop", std::nullopt}, {"headless", std::string(kHeadless)}};
}

const json::Value kOurs = json_of(R"({"displayName":"morvane","api":"openai-completions",
    "baseURL":"https://relay.example/v1","apiKeyEnv":"KAVEX_DESKTOP_DSH","models":[{"id":"astra-1","name":"astra-1"}]})");

TEST(DshProfiles, WritesEveryProfileAndTheReferenceKeepingTheUsersText) {
    auto files = render_dsh_provider(std::string(kCredentials), sources(), settings()).value();
    ASSERT_EQ(files.profiles.size(), 3u);

    // Web: the provider sits beside the user's, and every line of the user's text is still there.
    const std::string& web = files.profiles[0];
    const json::Value web_value = value_of(web);
    ASSERT_TRUE(json::pointer(web_value, "/1/config/providers/kavex-desktop"));
    EXPECT_EQ(*json::pointer(web_value, "/1/config/providers/kavex-desktop"), kOurs);
    EXPECT_EQ(*json::pointer(web_value, "/1/config/providers/mine/apiKeyEnv"), json::Value("MINE_KEY"));
    for (std::string_view line : {"# web profile, edited by hand\n", "- id: theme          # the look\n",
                                  "        mine:   # the user's own\n",
                                  "    palette: &dark   { bg: black, fg: white }\n",
                                  "    script:  !!js \"function () { return 1 }\"\n", "-   id:   llm-pi-ai\n",
                                  "          models: [ {id: m1, name: m1} ]\n", "# trailing comment\n"})
        EXPECT_NE(web.find(line), std::string::npos) << line;

    // Desktop did not exist: one provider plugin holding only the program's provider.
    EXPECT_EQ(value_of(files.profiles[1]),
              json_of(R"([{"id":"llm-pi-ai","config":{"providers":{"kavex-desktop":)" + json::compact_text(kOurs) + "}}}]"));

    // Headless: "config" added inside the plugin entry, the enabled credentials store appended last.
    const json::Value headless = value_of(files.profiles[2]);
    EXPECT_EQ(*json::pointer(headless, "/0/disabled"), json::Value(false));
    EXPECT_EQ(*json::pointer(headless, "/0/config/providers/kavex-desktop"), kOurs);
    EXPECT_EQ(*json::pointer(headless, "/1/config"), json_of(R"({"allow":["ls","cat"]})"));
    EXPECT_EQ(*json::pointer(headless, "/2"), json_of(R"({"id":"credentials","disabled":false})"));
    EXPECT_TRUE(files.profiles[2].starts_with("- id: llm-pi-ai\n  disabled:   false\n"));

    // Credentials: the reference appended to "refs", comments and records kept.
    EXPECT_EQ(value_of(files.credentials),
              json_of(R"({"version":1,"refs":{"OTHER_TOKEN":"abc","KAVEX_DESKTOP_DSH":"sk-dsh-0123456789"},"records":{"r1":{"kind":"note"}}})"));
    EXPECT_TRUE(files.credentials.starts_with("# secrets, do not share\nversion: 1\nrefs:\n  OTHER_TOKEN: \"abc\"   # theirs\n"));

    // Without a credentials file: version 1, only our reference, no records.
    auto fresh = render_dsh_provider(std::nullopt, {{"web", std::nullopt}}, settings("anthropic")).value();
    EXPECT_EQ(value_of(fresh.credentials), json_of(R"({"version":1,"refs":{"KAVEX_DESKTOP_DSH":"sk-dsh-0123456789"},"records":{}})"));
    EXPECT_EQ(*json::pointer(value_of(fresh.profiles[0]), "/0/config/providers/kavex-desktop/api"), json::Value("anthropic-messages"));
    auto responses = render_dsh_provider(std::nullopt, {{"acp", std::nullopt}}, settings("openai_responses")).value();
    EXPECT_EQ(*json::pointer(value_of(responses.profiles[0]), "/0/config/providers/kavex-desktop/api"), json::Value("openai-responses"));
}

TEST(DshProfiles, WriterRefusalsGiveNoTextAtAll) {
    struct Row {
        std::optional<std::string> credentials;
        std::vector<DshProfileSource> profiles;
        std::string format;
        std::string_view message;
    };
    const std::optional<std::string> none;
    const Row rows[] = {
        {none, {}, "openai_chat", "未找到 DeepSeek Harness 配置档案。"},
        {none, {{"web", none}}, "gemini_native", "客户端不支持此协议。"},
        {std::string("version: \"1\"\n"), {{"web", none}}, "openai_chat", "DeepSeek Harness 凭据版本不支持。"},
        {std::string("version: 1.0\n"), {{"web", none}}, "openai_chat", "DeepSeek Harness 凭据版本不支持。"},
        {std::string("- 1\n"), {{"web", none}}, "openai_chat", "DeepSeek Harness 凭据版本不支持。"},
        {std::string("version: 1\nrefs: [a]\n"), {{"web", none}}, "openai_chat", "DeepSeek Harness 凭据引用格式无效。"},
        {std::string("version: 1\nrefs: {KAVEX_DESKTOP_DSH: x}\n"), {{"web", none}}, "openai_chat", "DeepSeek Harness 凭据编号已被占用。"},
        {none, {{"cli", none}}, "openai_chat", "不支持 DeepSeek Harness 档案。"},
        {none, {{"web", std::string("id: llm-pi-ai\n")}}, "openai_chat", "DeepSeek Harness 档案必须是列表。"},
        {none, {{"web", std::string("- id: llm-pi-ai\n- id: llm-pi-ai\n")}}, "openai_chat", "DeepSeek Harness 档案含重复插件。"},
        {none, {{"web", std::string("- {id: llm-pi-ai, disabled: true}\n")}}, "openai_chat", "DSH 档案已禁用供应商插件，请先在客户端启用。"},
        {none, {{"web", std::string("- id: llm-pi-ai\n  config: [1]\n")}}, "openai_chat", "DeepSeek Harness 插件设置无效。"},
        {none, {{"web", std::string("- id: llm-pi-ai\n  config:\n    providers: [a]\n")}}, "openai_chat", "DeepSeek Harness 供应商格式无效。"},
        {none, {{"web", std::string("- id: llm-pi-ai\n  config:\n    providers:\n      kavex-desktop: {}\n")}}, "openai_chat", "DeepSeek Harness 供应商编号已被占用。"},
        {none, {{"headless", std::string("- id: credentials\n- id: credentials\n")}}, "openai_chat", "DeepSeek Harness headless 凭据存储已禁用或重复，请先检查配置。"},
        {none, {{"headless", std::string("- id: credentials\n  disabled: true\n")}}, "openai_chat", "DeepSeek Harness headless 凭据存储已禁用或重复，请先检查配置。"},
        // The document checks: aliases anywhere, tags in the program's plugins or keys.
        {none, {{"web", std::string("- &a {id: x}\n- {id: y, config: *a}\n")}}, "openai_chat", "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
        {none, {{"web", std::string("- &a {id: x}\n- *a\n")}}, "openai_chat", "DSH 插件格式无效。"},
        // A flow mapping the editor would have to write into is refused with its file and line.
        {none, {{"web", std::string("# mine\n- {id: llm-pi-ai, disabled: false}\n")}}, "openai_chat", "DSH 插件设置无效。（profiles/web/cordis.patch.yml 第 2 行无法安全修改）"},
        {none, {{"web", std::string("- id: llm-pi-ai\n  config: !!js {providers: {}}\n")}}, "openai_chat", "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
        {none, {{"web", std::string("- id: x\n  !!js config: {}\n")}}, "openai_chat", "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
        // The refusal of the last profile leaves the earlier ones unwritten too.
        {none, {{"web", none}, {"desktop", none}, {"acp", std::string("- 1\n")}}, "openai_chat", "DSH 插件格式无效。"},
        {std::string("version: 1\nrefs: {}\nrecords: !!set {}\n"), {{"web", none}}, "openai_chat", "DSH 配置包含无法安全修改的 YAML 引用或标签。"},
    };
    for (const auto& row : rows) {
        auto files = render_dsh_provider(row.credentials, row.profiles, settings(row.format));
        ASSERT_FALSE(files) << row.message;
        EXPECT_EQ(files.error().message(), row.message);
        EXPECT_EQ(files.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    }
    // The endpoint check comes first.
    DshProviderSettings plain = settings();
    plain.base_url = "http://relay.example/v1";
    EXPECT_FALSE(render_dsh_provider(std::nullopt, {}, plain));
    // Accepted: "disabled" false or the string "true"; a "!!js" value in another plugin's settings.
    for (std::string text : {"- id: llm-pi-ai\n  disabled: false\n", "- id: llm-pi-ai\n  disabled: \"true\"\n",
                             "- id: x\n  config: {code: !!js 'f()'}\n"})
        EXPECT_TRUE(render_dsh_provider(std::nullopt, {{"web", text}}, settings())) << text;
}

TEST(DshProfiles, ThePluginSwitchedOff) {
    EXPECT_FALSE(dsh_profile_disables_provider_plugin(std::nullopt).value());
    EXPECT_FALSE(dsh_profile_disables_provider_plugin(std::string("- {id: llm-pi-ai, disabled: \"true\"}\n")).value());
    EXPECT_TRUE(dsh_profile_disables_provider_plugin(std::string("- {id: x}\n- {id: llm-pi-ai, disabled: true}\n")).value());
    EXPECT_EQ(dsh_profile_disables_provider_plugin(std::string("a: 1\n")).error().message(), "DSH 档案格式无效。");
}

TEST(DshProfiles, RestoreTakesOutOnlyWhatTheProgramAdded) {
    auto files = render_dsh_provider(std::string(kCredentials), sources(), settings()).value();
    const std::string& web = files.profiles[0];
    const std::string& desktop = files.profiles[1];
    const std::string& headless = files.profiles[2];

    // Untouched: the former bytes, or no file.
    EXPECT_EQ(restore_dsh_profile(web, std::string(kWeb), web).value(), std::string(kWeb));
    EXPECT_EQ(restore_dsh_profile(desktop, std::nullopt, desktop).value(), std::nullopt);
    EXPECT_EQ(restore_dsh_credentials(files.credentials, std::string(kCredentials), files.credentials).value(),
              std::string(kCredentials));

    // The user changed another plugin meanwhile: that change stays, ours goes.
    std::string edited = web;
    edited.replace(edited.find("bg: black"), 9, "bg: navy");
    auto back = restore_dsh_profile(edited, std::string(kWeb), web).value().value();
    std::string expected = std::string(kWeb);
    expected.replace(expected.find("bg: black"), 9, "bg: navy");
    EXPECT_EQ(back, expected);

    // The program added the plugin, the user then added a provider beside ours: the plugin stays with theirs.
    std::string with_theirs = desktop;
    ASSERT_TRUE(with_theirs.ends_with("name: astra-1\n"));
    with_theirs += "      theirs: {displayName: T}\n";
    auto kept = restore_dsh_profile(with_theirs, std::nullopt, desktop);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(value_of(kept.value().value()), json_of(R"([{"id":"llm-pi-ai","config":{"providers":{"theirs":{"displayName":"T"}}}}])"));

    // Headless: the added credentials store and our provider go; "config" we added stays empty-handed.
    std::string touched = headless;
    touched.replace(touched.find("[ls, cat]"), 9, "[ls]");
    auto plain = restore_dsh_profile(touched, std::string(kHeadless), headless).value().value();
    EXPECT_EQ(value_of(plain), json_of(R"([{"id":"llm-pi-ai","disabled":false,"config":{"providers":{}}},{"id":"shell","config":{"allow":["ls"]}}])"));

    // The credentials: the user's later references stay.
    std::string creds = files.credentials + "extra: yes\n";
    auto restored = restore_dsh_credentials(creds, std::string(kCredentials), files.credentials).value().value();
    EXPECT_EQ(value_of(restored), json_of(R"({"version":1,"refs":{"OTHER_TOKEN":"abc"},"records":{"r1":{"kind":"note"}},"extra":"yes"})"));
}

TEST(DshProfiles, RestoreRefusesWhatChangedAfterTheWrite) {
    auto files = render_dsh_provider(std::string(kCredentials), sources(), settings()).value();
    const std::string& web = files.profiles[0];
    const std::string& headless = files.profiles[2];
    auto changed = [](std::string text, std::string_view from, std::string_view to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Row {
        std::optional<std::string> current;
        std::optional<std::string> before;
        std::string written;
    };
    const Row rows[] = {
        {std::nullopt, std::string(kWeb), web},                                        // the file is gone
        {changed(web, "name: astra-1", "name: astra-2"), std::string(kWeb), web},    // our model changed
        {changed(web, "-   id:   llm-pi-ai", "-   id:   other"), std::string(kWeb), web},  // the plugin is gone
        {web + "- id: llm-pi-ai\n", std::string(kWeb), web},                           // two provider plugins
        {web + "# note\n", changed(std::string(kWeb), "mine:", "kavex-desktop:"), web},  // ours was there before
        {changed(headless, "disabled: false\n", "disabled: true\n"), std::string(kHeadless), headless},
        {std::string("a: 1\n"), std::string(kWeb), web},
    };
    for (const auto& row : rows) {
        auto r = restore_dsh_profile(row.current, row.before, row.written);
        ASSERT_FALSE(r) << row.current.value_or("(none)");
        EXPECT_EQ(r.error().message(), "DSH 档案在应用后发生变化，已保留当前文件。") << row.current.value_or("(none)");
    }
    // The headless store: the last "disabled: true" is the one the program added.
    auto added_store = headless.rfind("disabled: false");
    ASSERT_NE(added_store, std::string::npos);
    std::string off = headless;
    off.replace(added_store, 15, "disabled: true");
    EXPECT_FALSE(restore_dsh_profile(off, std::string(kHeadless), headless));
    // An alias added meanwhile is refused by the document check.
    EXPECT_EQ(restore_dsh_profile(web + "- &x {id: a}\n- {id: b, config: *x}\n", std::string(kWeb), web).error().message(),
              "DSH 配置包含无法安全修改的 YAML 引用或标签。");
}

}  // namespace dsh_profiles_tests
}  // namespace kavex::clients
