// The agents view's further clients on temp homes: their rules (model names,
// gateway addresses, folder resolution), what blocks a configuration, Claude
// Desktop's policy values and its cap of 200 models, a file changed in the
// middle of a configuration, and the detections with fake programs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clients/additional_clients.hpp"
#include "clients/antigravity.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/client_files.hpp"
#include "clients/config_restore.hpp"
#include "clients/gemini.hpp"
#include "clients/workbuddy.hpp"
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
using test::write_script;

// The address ends in two slashes, so the writers get input that still needs trimming. previous is
// a bare pointer: the ConfigUndo behind it has to outlive the write.
AdditionalClientWrite binding(std::string model, const ConfigUndo* previous = nullptr) {
    return {"https://relay.example//", "sk-agent-0123456789", std::move(model), {"claude-opus-4-1"}, std::nullopt, previous, {}};
}

TEST(AgentClients, ClaudeModelNamesAndGatewayAddresses) {
    // Capitals, a vendor prefix and a dotted version pass. A bracketed suffix, a leading blank, a
    // family without a version, a number before the family, an underscore and empty text do not.
    for (auto [name, ok] : {std::pair{"Claude-Sonnet-4-5", true}, {"anthropic/claude-opus-4.1", true}, {"claude-fable-1", true},
                            {"claude-sonnet-4-5[1M]", false}, {" claude-sonnet-4", false}, {"claude-sonnet-", false},
                            {"claude-3-5-sonnet-20241022", false}, {"claude-sonnet-4_5", false}, {"", false}})
        EXPECT_EQ(is_claude_desktop_model(name), ok) << name;
    // The chosen model leads; the others are filtered, sorted and freed of duplicates. Here gpt-x
    // drops out, opus-4 is not repeated, and haiku-3 comes before sonnet-4 although it was offered
    // later.
    EXPECT_EQ(build_claude_desktop_models("claude-opus-4", {"claude-sonnet-4", "gpt-x", "claude-opus-4", "claude-haiku-3", "claude-sonnet-4"}),
              (std::vector<std::string>{"claude-opus-4", "claude-haiku-3", "claude-sonnet-4"}));

    // One version suffix at most is cut from the end: /v1/v1 becomes /v1 and /v1beta/v1 becomes
    // /v1beta. Scheme and host turn lower case and the default port 443 is dropped, but a path in
    // front such as /api stays.
    for (auto [in, out] : {std::pair{"https://a.example/v1/", "https://a.example"}, {"HTTPS://A.example:443/api/v1", "https://a.example/api"},
                           {"https://a.example/v1/v1", "https://a.example/v1"}, {"https://a.example/v1beta/v1", "https://a.example/v1beta"},
                           {"https://a.example/v1beta/", "https://a.example"}})
        EXPECT_EQ(normalize_antigravity_base_url(in).value(), out) << in;
    // A bare ? or # is refused with nothing behind it, and so is a user name with an empty
    // password; looking for non-empty parts would miss them.
    for (const char* refused : {"http://a.example", "https://u:@a.example", "https://a.example/?", "https://a.example/#"})
        EXPECT_EQ(normalize_antigravity_base_url(refused).error().message(), "Antigravity 线路必须使用有效的 HTTPS 地址。");
}

TEST(AgentClients, ClaudeDesktopIsOfferedAtMost200Models) {
    std::vector<std::string> offered;
    // The three-digit padding makes text order equal number order, so 249 sorts last of the 250.
    // In its sorted place it would fall outside the first 200; moving the chosen model to the
    // front keeps it in.
    for (int i = 0; i < 250; ++i) offered.push_back(fmt::format("claude-sonnet-4-{:03}", i));
    const std::string chosen = "claude-sonnet-4-249";
    const auto all = build_claude_desktop_models(chosen, offered);
    ASSERT_EQ(all.size(), 250u);
    ASSERT_EQ(all.front(), chosen);
    // The built list is not capped, what the two writers put out is: the chosen 249 followed by
    // 000 to 198, which makes 200.
    const std::vector<std::string> first200(all.begin(), all.begin() + 200);
    json::Array expected;
    for (const auto& m : first200) expected.push_back(json::Value(m));

    auto files = write_claude_desktop_config({}, "https://relay.example", "sk-agent-0123456789", chosen, offered).value();
    auto entry = json::parse_json_value(files[2]).value();
    EXPECT_EQ(json::compact_text(entry["inferenceModels"]), json::compact_text(json::Value(expected)));
    auto policy = claude_policy_values("https://relay.example", "sk-agent-0123456789", chosen, offered);
    EXPECT_EQ(policy.at("inferenceModels"), json::compact_text(json::Value(expected)));
}

TEST(AgentClients, GeminiWritesBothFilesAndPutsTheFirstBackWhenTheSecondFails) {
    ClientHome h;
    for (auto [settings, env, message] :
         {std::tuple{R"({"security":null})", "", "Gemini 配置字段类型无效。"},
          {R"({"security":{"auth":{"enforcedType":"oauth"}}})", "", "Gemini 已强制使用其他认证方式，请先解除对应设置。"},
          {"{}", "A=\xff\n", "Gemini 环境配置编码无效。"}})
        EXPECT_EQ(build_gemini_config(std::string(settings), std::string(env), "https://r", "k", "m").error().message(), message);
    EXPECT_EQ(build_gemini_config(std::nullopt, std::nullopt, "https://r", "k'ey", "m").error().message(), "Gemini 配置值包含不支持的字符。");

    const fs::path home = h.home() / ".gemini";
    auto first = apply_additional_client_config("gemini", binding("gemini-2.5-pro"));
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->files.size(), 2u);
    EXPECT_EQ(std::get<1>(first->files[0]), std::nullopt);
    // Taken before the model name in the file is swapped. Both names are 14 characters long, and
    // the new text is built in full before write_file truncates the file it was read from.
    const std::string fingerprint = fingerprint_additional_client("gemini").value();
    // The model alone is no drift.
    write_file(home / "settings.json", std::string(read_file(home / "settings.json").value()).replace(
                                           read_file(home / "settings.json")->find("gemini-2.5-pro"), 14, "gemini-other!!"));
    EXPECT_EQ(fingerprint_additional_client("gemini").value(), fingerprint);

    // The .env is a folder now: its write fails and settings.json goes back.
    const std::string settings_before = read_file(home / "settings.json").value();
    fs::remove(home / ".env");
    fs::create_directories(home / ".env");
    EXPECT_FALSE(apply_additional_client_config("gemini", binding("gemini-2.5-pro")));
    // The text that comes back is the one with gemini-other!! in it, as it stood just before the
    // failing write, not what the first configuration left.
    EXPECT_EQ(read_file(home / "settings.json"), settings_before);

    // A home that is a link is refused before anything is read.
    fs::remove_all(home);
    fs::create_directories(h.root() / "elsewhere");
    fs::create_directory_symlink(h.root() / "elsewhere", home);
    EXPECT_EQ(apply_additional_client_config("gemini", binding("gemini-2.5-pro")).error().message(),
              "Gemini 配置目录不是普通目录。");
    EXPECT_EQ(fingerprint_additional_client("opencode").error().message(), "未知客户端。");
}

TEST(AgentClients, ClaudeDesktopPolicyValuesAndAChangeDuringTheWrite) {
    ClientHome h;
    h.set("LOCALAPPDATA", (h.root() / "local").string());
    const std::string key = std::string(kClaudePolicyKey);
    // A machine policy holding any value refuses; an empty machine key does not.
    h.registry.put(RegistryRoot::local_machine, key, "x", RegistryValue::text("1"));
    EXPECT_EQ(apply_additional_client_config("claude_desktop", binding("claude-sonnet-4-5")).error().message(),
              "Claude 桌面端受系统级策略管理，请联系管理员检查。");
    // Clearing the values leaves the key itself in place. The next refusal names a value of the
    // current user, which shows that the machine check was passed.
    h.registry.hive(RegistryRoot::local_machine).find(key)->values.clear();
    h.registry.put(RegistryRoot::current_user, key, "inferenceGatewayOidc", RegistryValue::text(""));
    h.registry.put(RegistryRoot::current_user, key, "inferenceProvider", RegistryValue::text("bedrock"));
    EXPECT_EQ(apply_additional_client_config("claude_desktop", binding("claude-sonnet-4-5")).error().message(),
              "Claude 桌面端已有冲突配置 inferenceProvider，请先在客户端或系统策略中解除。");
    EXPECT_FALSE(fs::exists(h.root() / "local" / "Claude"));

    // The values the program set before are kept in step; no other value is created.
    h.registry.put(RegistryRoot::current_user, key, "inferenceProvider", RegistryValue::text("gateway"));
    h.registry.put(RegistryRoot::current_user, key, "inferenceGatewayApiKey", RegistryValue::text("old-key"));
    ConfigUndo previous;
    // The three fields are the value's name, what it held before and what the program wrote.
    // Because old-key is also what the registry holds now, the value counts as the program's own
    // and may be overwritten.
    previous.registry = {{"inferenceGatewayApiKey", std::nullopt, "old-key"}};
    auto undo = apply_additional_client_config("claude_desktop", binding("claude-sonnet-4-5", &previous));
    ASSERT_TRUE(undo) << undo.error().display();
    // inferenceProvider already reads gateway and gets no undo entry, so the revert below has
    // nothing to put back for it.
    ASSERT_EQ(undo->registry.size(), 1u);
    EXPECT_EQ(undo->registry[0], (RegistryUndo{"inferenceGatewayApiKey", "old-key", "sk-agent-0123456789"}));
    auto user = platform::open_registry_key(RegistryRoot::current_user, key).value();
    EXPECT_EQ(user.query_text("inferenceGatewayApiKey").value(), "sk-agent-0123456789");
    EXPECT_TRUE(platform::registry_not_found(user.query_text("inferenceModels").error()));
    const std::string fingerprint = fingerprint_additional_client("claude_desktop").value();
    ASSERT_TRUE(revert_config_undo(*undo));
    EXPECT_NE(fingerprint_additional_client("claude_desktop").value(), fingerprint);
    EXPECT_FALSE(fs::exists(h.root() / "local" / "Claude" / "claude_desktop_config.json"));

    user.delete_value("inferenceGatewayApiKey");
    user.delete_value("inferenceProvider");
    // Another program writes the index while the files are written: what was
    // written goes back and the other program's text stays.
    const fs::path meta = h.root() / "local/Claude-3p/configLibrary/_meta.json";
    AdditionalClientWrite w = binding("claude-sonnet-4-5");
    // The hook gets the plan with its four files and changes the index after that plan was made.
    // Returning an empty Status lets the write go on, so the clash is found by the write itself
    // and not reported by the hook.
    w.before_write = [&](const ConfigUndo& planned) -> Status {
        EXPECT_EQ(planned.files.size(), 4u);
        write_file(meta, "{\"theirs\":true}");
        return {};
    };
    EXPECT_EQ(apply_additional_client_config("claude_desktop", w).error().message(),
              "Claude 配置在写入期间发生变化，请重试。");
    // The way back has to skip a file that no longer holds the program's text, or it would destroy
    // the other program's change.
    EXPECT_EQ(read_file(meta), "{\"theirs\":true}");
    EXPECT_FALSE(fs::exists(h.root() / "local" / "Claude" / "claude_desktop_config.json"));
}

TEST(AgentClients, AntigravityAndWorkBuddyGuards) {
    ClientHome h;
    EXPECT_TRUE(check_antigravity_policy());
    // A folder in place of the file is enough: the check goes by the path being there, not by its
    // content.
    fs::create_directories(h.root() / "programdata/Antigravity/admin_settings.json");
    EXPECT_EQ(check_antigravity_policy().error().message(), "检测到 Antigravity 管理员策略，请先检查策略后再配置。");
    fs::remove_all(h.root() / "programdata");
    // The name is in lower case and its text is empty, and it still blocks: being there is what
    // counts.
    h.registry.put(RegistryRoot::current_user, "Environment", "agy_llm_gateway_url", RegistryValue::text(""));
    EXPECT_EQ(check_antigravity_policy().error().message(), "检测到 Antigravity 网关环境变量，请先检查并移除后再配置。");
    h.registry.hive(RegistryRoot::current_user).find("Environment")->values.clear();
    // A machine key that cannot be opened is not taken as an absent one. The user's value was
    // cleared first, so this error is the one seen.
    h.registry.open_faults[{RegistryRoot::local_machine, platform::registry_key_id(platform::kMachineEnvironmentKey)}] =
        platform::make_error_code(platform::RegistryErrc::access_denied);
    EXPECT_EQ(check_antigravity_policy().error().message(), "无法检查 Antigravity 系统环境变量，已停止配置。");
    h.registry.open_faults.clear();

    // The model list another program changed blocks the next write.
    auto first = apply_additional_client_config("antigravity", binding("gemini-2.5-pro"));
    ASSERT_TRUE(first) << first.error().display();
    const fs::path config = antigravity_config_path();
    std::string edited = read_file(config).value();
    // Nine is the length of the searched text, so the new entry lands right behind the bracket,
    // and its trailing comma parts it from the entry that follows. The search relies on the
    // writer's spacing.
    edited.insert(edited.find("\"list\": [") + 9, "{\"modelId\": \"theirs\"}, ");
    write_file(config, edited);
    EXPECT_EQ(apply_additional_client_config("antigravity", binding("gemini-2.5-pro", &*first)).error().message(),
              "Antigravity 模型列表已由其他程序修改，未覆盖；请先检查原配置。");

    // WorkBuddy's folder: an empty variable is passed over, a relative one refused, a missing one resolves.
    h.set("WORKBUDDY_CONFIG_DIR", "");
    h.set("CODEBUDDY_CONFIG_DIR", "relative/dir");
    EXPECT_EQ(load_workbuddy_models().error().message(), "WorkBuddy 配置目录必须是绝对路径。");
    h.set("CODEBUDDY_CONFIG_DIR", (h.home() / "not" / "yet").string());
    // The part of the path that exists is resolved and the missing tail is appended unchanged.
    // canonical is needed here because the temp folder may itself be reached through a link.
    EXPECT_EQ(load_workbuddy_models().value().resolved, fs::canonical(h.home()) / "not" / "yet");
    fs::create_directory_symlink(h.root() / "missing-target", h.home() / "dangling");
    h.set("CODEBUDDY_CONFIG_DIR", (h.home() / "dangling").string());
    EXPECT_EQ(load_workbuddy_models().error().message(), "WorkBuddy 配置目录无法访问，请检查目录联接的目标是否存在。");
    h.set("CODEBUDDY_CONFIG_DIR", (h.home() / "wb").string());
    // No earlier undo is passed and the entry carries no tag of the program, so a matching id
    // alone does not make it the program's to replace.
    write_file(h.home() / "wb/models.json", R"([{"id":"gpt-6-astra","name":"theirs"}])");
    EXPECT_EQ(apply_additional_client_config("workbuddy", binding("gpt-6-astra")).error().message(),
              "WorkBuddy 已有同名模型且无法确认归属，请先检查原配置。");
    // One byte over 4 MiB (4,194,304). The message is about the size, not about the blanks being
    // no valid JSON.
    write_file(h.home() / "wb/models.json", std::string(4'194'305, ' '));
    EXPECT_EQ(load_workbuddy_models().error().message(), "WorkBuddy 模型配置过大，已保留原文件。");
    // Of the four tags the older kavex-managed one is dropped, custom and mine keep their order,
    // and the current one comes last. The unknown member extra survives the update.
    std::string tagged = R"([{"id":"gpt-6-astra","extra":1,"tags":["custom","kavex-managed:old","mine","kavex-managed:morvane"]}])";
    auto built = build_workbuddy_models(tagged, "https://r", "k", "gpt-6-astra").value();
    EXPECT_NE(built.find("\"extra\": 1"), std::string::npos);
    EXPECT_NE(built.find("\"custom\",\n      \"mine\",\n      \"kavex-managed:morvane\""), std::string::npos) << built;
}

TEST(AgentClients, EntriesSortByIdAsUnsignedBytesAndKeepTiesInOrder) {
    // An id that is missing or no string counts as empty text, so n 1, id 3, n 2 and the empty id
    // tie and keep their input order. The letter é is 0xC3 0xA9 in UTF-8 and sorts behind b; as
    // signed chars its bytes would be negative and come first.
    json::Array entries = json::parse_json_value(
        R"([{"id":"b"},{"n":1},{"id":"\u00e9"},{"id":"ab"},{"id":3},{"id":"a"},{"n":2},{"id":""}])")->as_array_mut();
    std::stable_sort(entries.begin(), entries.end(), compare_entries_by_id);
    EXPECT_EQ(json::compact_text(json::Value(std::move(entries))),
              R"([{"n":1},{"id":3},{"n":2},{"id":""},{"id":"a"},{"id":"ab"},{"id":"b"},{"id":"é"}])");
}

TEST(AgentClients, EnvironmentScanReportsBothSources) {
    ClientHome h;
    // The report masks the key to its first six and last four characters, here sk-pro and 6789.
    h.set("OPENAI_API_KEY", "sk-process-0123456789");
    // An empty process variable is passed over, but the empty registry value below is reported,
    // under the name in capitals though it is stored in lower case. ALL_PROXY holds a number, not
    // text, and is left out.
    h.set("CODEX_HOME", "");
    h.registry.put(RegistryRoot::current_user, "Environment", "codex_home", RegistryValue::text(""));
    h.registry.put(RegistryRoot::current_user, "Environment", "ALL_PROXY", RegistryValue::dword(1));
    auto found = scan_environment_conflicts();
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("CODEX_HOME");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (Conflict{"OPENAI_API_KEY", "sk-pro…6789", "process environment"}));
    EXPECT_EQ(found[1], (Conflict{"CODEX_HOME", "", "HKCU\\Environment"}));
}

TEST(AgentClients, DetectionsWithFakePrograms) {
    ClientHome h;
    // Gemini CLI: the launcher on the PATH answers with its version.
    write_script(h.root() / "bin" / gemini_launcher_name(), "echo 'gemini v0.9.1-beta.2'");
    h.set("PATH", (h.root() / "bin").string() + ":/usr/bin:/bin");
    GeminiHost gemini;
    auto g = detect_gemini_cli(gemini);
    EXPECT_TRUE(g.installed);
    EXPECT_EQ(g.version, "0.9.1-beta.2");
    write_script(h.root() / "bin" / gemini_launcher_name(), "exit 1");
    EXPECT_FALSE(detect_gemini_cli(gemini).installed);

    // Claude Desktop: the Store package through PowerShell, else the per-user folders.
    h.set("SystemRoot", (h.root() / "win").string());
    h.set("LOCALAPPDATA", (h.root() / "local").string());
    const fs::path ps = powershell_path();
    write_script(ps, R"(echo '{"id":"App","version":"1.2.3.0"}')");
    auto store = detect_claude_desktop();
    EXPECT_EQ(store.path, "shell:AppsFolder\\Claude_pzs8sxrjxfjjc!App");
    EXPECT_EQ(store.version, "1.2.3.0");
    write_script(ps, R"(echo '{"id":"App x"}')");
    write_file(h.root() / "local/Claude/app-0.10.0/Claude.exe", "");
    write_file(h.root() / "local/Claude/app-0.9.0/Claude.exe", "");
    // The pick follows text, not version numbers: app-0.9.0 beats app-0.10.0 because 9 sorts
    // behind 1. App-2.0.0, with its capital A, does not win either.
    write_file(h.root() / "local/Claude/App-2.0.0/Claude.exe", "");
    auto local = detect_claude_desktop();
    EXPECT_EQ(local.path, (h.root() / "local/Claude/app-0.9.0/Claude.exe").string());
    EXPECT_EQ(local.evidence, std::vector<std::string>{"Claude Desktop installation"});

    // Installing runs the package manager only when nothing is found.
    fs::remove_all(h.root() / "local/Claude");
    const fs::path marker = h.root() / "winget-ran";
    // The fake winget writes its arguments to the marker and creates an empty Claude.exe, so that
    // there is an installation to find after the run.
    write_script(h.root() / "local/Microsoft/WindowsApps/winget.exe",
                 "echo \"$@\" > " + marker.string() + "\nmkdir -p '" + (h.root() / "local/AnthropicClaude").string() +
                     "' && : > '" + (h.root() / "local/AnthropicClaude/Claude.exe").string() + "'");
    auto installed = install_claude_desktop();
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(read_file(marker), "install --id Anthropic.Claude --exact --source winget --accept-package-agreements "
                                 "--accept-source-agreements --silent --disable-interactivity\n");

    // WorkBuddy: an Uninstall entry of the 32-bit view, its icon path with an index.
    const fs::path exe = h.root() / "apps/WorkBuddy/WorkBuddy.exe";
    write_file(exe, "");
    write_file(exe.parent_path() / "version", "  2.4.1 \n");
    const std::string entry = "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\wb";
    h.registry.put(RegistryRoot::local_machine, entry, "DisplayName", RegistryValue::text("Tencent WorkBuddy AI"));
    // The icon text is a quoted path with an index behind it; both the quotes and the index have
    // to go before it names a file.
    h.registry.put(RegistryRoot::local_machine, entry, "DisplayIcon", RegistryValue::text("\"" + exe.string() + "\", -3"));
    auto wb = detect_workbuddy();
    EXPECT_EQ(wb.path, exe.string());
    EXPECT_EQ(wb.version, "2.4.1");
    EXPECT_EQ(wb.evidence, std::vector<std::string>{"Windows 安装记录"});
    // The length pins the script: an edit that changes its size has to change this number too.
    EXPECT_EQ(workbuddy_shortcut_script().size(), 1272u);
    EXPECT_FALSE(read_workbuddy_shortcut_output("not json"));
    // A byte order mark and blanks around the list are accepted. Unreadable output gives no value,
    // as above, while an empty list is a good answer with no shortcuts.
    EXPECT_EQ(read_workbuddy_shortcut_output("\xEF\xBB\xBF [] ")->size(), 0u);
    auto shortcuts = read_workbuddy_shortcut_output(R"([{"path":"C:\\W\\WorkBuddyAI.exe","version":"1"},{"path":"x.exe"}])");
    ASSERT_EQ(shortcuts->size(), 1u);
    EXPECT_EQ(shortcuts->at(0).source, "开始菜单 / 桌面快捷方式");
}

}  // namespace
}  // namespace kavex::clients
