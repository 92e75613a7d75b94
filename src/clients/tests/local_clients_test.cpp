// ZCode, Copilot CLI and CodeBuddy bound to a local provider through the
// dispatch: the writers' refusals, a round trip on a temp home with the
// guarded client-file writes (write, hand edit refused, restore to the
// original bytes), and ZCode's lock between threads and a dead holder.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include <unistd.h>

#include "clients/group_c.hpp"
#include "clients/local_dispatch.hpp"
#include "clients/zcode_lock.hpp"
#include "client_home.hpp"
#include "local_bind.hpp"
#include "platform/process.hpp"

namespace kavex::clients {
namespace {

namespace fs = std::filesystem;
using test::bind_local_client;
using test::ClientHome;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// The round trip below searches the written text for exactly these bytes to imitate a hand edit,
// so the writers have to put the key into the file unchanged.
constexpr std::string_view kLocalKey = "sk-local-0123456789";

// A current text of nullopt means the client has no file yet, while an empty or blank string would
// be a file with that content. Tests change further fields on the returned copy.
LocalProviderWrite provider(std::optional<std::string> current, std::string format = "openai_chat") {
    return {std::move(current), "https://relay.example/v1", std::string(kLocalKey), "gpt-6-astra", std::move(format), false, std::nullopt};
}

// Messages are compared whole, so a changed wording fails here, and so does a changed order of
// checks that lets another refusal come first. Rows without a current text reach the address and
// format checks with no file content involved.
TEST(LocalClients, WritersRefuseWhatTheyCannotKeep) {
    struct Row {
        std::string_view client;
        std::optional<std::string> current;
        std::string base_url;
        std::string format;
        std::string_view message;
    };
    const Row rows[] = {
        {"zcode", std::nullopt, "http://relay.example", "openai_chat", "接口地址、密钥或模型无效。"},
        {"zcode", std::nullopt, "not a url", "openai_chat", "接口地址无效。"},
        {"zcode", std::nullopt, "https://relay.example/?", "openai_chat", "接口地址、密钥或模型无效。"},
        {"zcode", std::nullopt, "https://relay.example", "gemini_native", "客户端不支持此协议。"},
        {"zcode", " ", "https://relay.example", "anthropic", "ZCode 配置无法解析。"},
        {"zcode", R"({"schemaVersion":1.0})", "https://relay.example", "anthropic", "ZCode 配置版本不支持。"},
        {"zcode", R"({"config":{"modelConfigRules":{}}})", "https://relay.example", "anthropic", "ZCode 模型规则不完整。"},
        {"zcode", R"({"config":{"providerConfigRules":{"providerRules":[{"providerId":"kavex-desktop"}]}}})",
         "https://relay.example", "anthropic", "ZCode 供应商编号已被占用。"},
        {"copilot", std::nullopt, "https://u@relay.example", "openai_chat", "接口地址必须为安全的 HTTPS 地址。"},
        {"copilot", "\xEF\xBB\xBF{}", "https://relay.example", "openai_chat", "客户端配置无法解析，已保留原文件。"},
        {"copilot", R"({"providers":[{"name":"a","baseUrl":"x","transport":"websockets"}]})", "https://relay.example",
         "openai_chat", "Copilot 现有供应商协议格式无效。"},
        {"copilot", R"({"providers":[{"name":"a","baseUrl":"x"},{"name":"a","baseUrl":"y"}]})", "https://relay.example",
         "openai_chat", "Copilot 供应商重复或缺少地址。"},
        {"copilot", R"({"providers":[{"name":"a","baseUrl":"x"}],"models":[{"id":"m","provider":"a","maxOutputTokens":-1}]})",
         "https://relay.example", "openai_chat", "Copilot 模型令牌数无效。"},
        {"copilot", R"({"providers":[{"name":"a","baseUrl":"x"}],"models":[{"id":"m","provider":"b"}]})",
         "https://relay.example", "openai_chat", "Copilot 模型重复或引用了不存在的供应商。"},
        {"copilot", R"({"providers":[{"name":"kavex_desktop","baseUrl":"x"}]})", "https://relay.example", "openai_chat",
         "Copilot 已有同名供应商，请先检查原配置。"},
        {"copilot", std::nullopt, "https://relay.example", "gemini_native", "Copilot CLI 不支持此协议。"},
        {"codebuddy", std::nullopt, "https://relay.example", "anthropic", "CodeBuddy 需要 OpenAI Chat 格式。"},
        {"codebuddy", R"({"models":[{"id":"gpt-6-astra"}]})", "https://relay.example", "openai_chat",
         "CodeBuddy 已有同名模型，请先检查原配置。"},
        {"codebuddy", R"({"availableModels":{}})", "https://relay.example", "openai_chat", "CodeBuddy 可用模型列表格式无效。"},
    };
    // The address is set after the request is built because the helper fixes its own. The failure
    // text may read *out, since it is evaluated only when the write unexpectedly gave a value.
    for (const auto& row : rows) {
        LocalProviderWrite w = provider(row.current, row.format);
        w.base_url = row.base_url;
        auto out = write_additional_client_provider(row.client, w);
        ASSERT_FALSE(out) << row.client << " " << row.current.value_or("-") << " -> " << *out;
        EXPECT_EQ(out.error().message(), row.message) << row.client << " " << row.current.value_or("-");
    }
    // Client names are matched with their case: "ZCode" is as unknown as "gemini", although
    // "zcode" is served.
    EXPECT_EQ(write_additional_client_provider("gemini", provider(std::nullopt)).error().message(), "不支持此客户端。");
    EXPECT_EQ(write_additional_client_provider("ZCode", provider(std::nullopt)).error().message(), "不支持此客户端。");
    // The last member is the model id. CodeBuddy cannot be restored without it, and the dispatch
    // answers as it does for an unknown client.
    LocalProviderRestore no_model{std::string("{}"), std::nullopt, "{}", std::nullopt};
    EXPECT_EQ(restore_additional_client_provider("codebuddy", no_model).error().message(), "不支持此客户端。");
}

// The entry tests behind the Copilot and CodeBuddy writers: provider names,
// an entry's own authentication members, and what counts as an empty file.
TEST(LocalClients, EntryTestsOfCopilotAndCodeBuddy) {
    const std::string invalid_name = "Copilot 供应商名称无效。";
    struct Row {
        std::string_view client;
        std::string current;
        std::string_view message;  // empty: written
    };
    // A blank name, a slash and a number are refused as provider names, but a space inside a name
    // is fine. For CodeBuddy, AUTHORIZATION is caught in capitals, while "authorizations", "apis"
    // and "header" pass, so a member that merely resembles a reserved name does not block the
    // write.
    const Row rows[] = {
        {"copilot", R"({"providers":[{"name":" \t ","baseUrl":"x"}]})", invalid_name},
        {"copilot", R"({"providers":[{"name":"a/b","baseUrl":"x"}]})", invalid_name},
        {"copilot", R"({"providers":[{"name":7,"baseUrl":"x"}]})", invalid_name},
        {"copilot", R"({"providers":[{"name":"my provider","baseUrl":"x"}]})", ""},
        {"codebuddy", R"({"models":[{"id":"gpt-6-astra","AUTHORIZATION":"Bearer x"}]})",
         "CodeBuddy 模型含有自定义认证或协议，请先检查原配置。"},
        {"codebuddy", R"({"models":[{"id":"gpt-6-astra","BearerToken":"x"}]})",
         "CodeBuddy 模型含有自定义认证或协议，请先检查原配置。"},
        {"codebuddy", R"({"models":[{"id":"gpt-6-astra","authorizations":"x","apis":1,"header":{}}]})", ""},
    };
    for (const auto& row : rows) {
        LocalProviderWrite w = provider(row.current);
        // The CodeBuddy rows already hold the model being written. Without this permission they
        // would stop at the same-name refusal of the previous test and never reach the
        // authentication check.
        w.replace_allowed = true;
        auto out = write_additional_client_provider(row.client, w);
        // A success is turned into the word "written" in the other branch, so an unexpected one
        // shows up as a plain mismatch instead of asking a successful result for its error.
        if (row.message.empty()) EXPECT_TRUE(out) << row.current << " -> " << out.error().message();
        else EXPECT_EQ(out ? std::string("written") : out.error().message(), row.message) << row.current;
    }

    // The auto return type makes this a copy of the members; the parsed value they come from is a
    // temporary that ends with the statement.
    auto members = [](std::string_view text) { return json::parse_json_value(text)->as_object_mut(); };
    EXPECT_FALSE(has_content_besides_empty_lists(members(R"({"providers":[],"models":[]})")));
    EXPECT_FALSE(has_content_besides_empty_lists(members("{}")));
    // One element is enough to count as content. So is an empty object where a list belongs, and
    // so is an empty list under "Providers", because the member names are compared with their
    // case.
    EXPECT_TRUE(has_content_besides_empty_lists(members(R"({"providers":[],"models":[1]})")));
    EXPECT_TRUE(has_content_besides_empty_lists(members(R"({"providers":{},"models":[]})")));
    EXPECT_TRUE(has_content_besides_empty_lists(members(R"({"Providers":[]})")));
}

// Each client goes through bind, restore and a refused restore. The last part then covers the
// mixed case, where the file holds both the program's entry and later changes of the user.
TEST(LocalClients, EachClientGoesBackToItsOriginalBytesAndRefusesAChangedEntry) {
    ClientHome h;
    h.set("CODEBUDDY_CONFIG_DIR", (h.home() / "cb").string());
    // The layouts are irregular on purpose of the comparison: Copilot's text has no indentation
    // and ends with a newline, CodeBuddy's ends without one. A restore that rewrote the JSON
    // instead of returning the stored bytes would differ.
    const std::map<std::string_view, std::optional<std::string>> originals{
        {"zcode", std::nullopt},
        {"copilot", "{\n\"providers\": [{\"name\": \"mine\", \"baseUrl\": \"https://m.example\"}]\n}\n"},
        {"codebuddy", "{\n  \"models\": [],\n  \"availableModels\": [\"x\"]\n}"},
    };
    for (const auto& [client, original] : originals) {
        SCOPED_TRACE(client);
        const fs::path path = additional_client_config_paths(client).value();
        if (original) write_file(path, *original);
        // CodeBuddy takes only openai_chat, as the refusal table shows, so the Anthropic format is
        // used for ZCode alone.
        const std::string applied = bind_local_client(client, provider(std::nullopt, client == "zcode" ? "anthropic" : "openai_chat"));
        // Untouched: the original comes back byte for byte (or the file goes).
        LocalProviderRestore r{read_file(path), original, applied, "gpt-6-astra"};
        // For ZCode the original is nullopt, and so is the expected result: the file is to be
        // removed, not emptied.
        EXPECT_EQ(restore_additional_client_provider(client, r).value(), original);

        // The user edits the program's entry: the restore refuses and keeps the file.
        std::string edited = applied;
        // The search has to succeed, because replace throws std::out_of_range for a position of
        // npos. Only the key changes; the JSON stays valid, so the refusal is not a parse failure.
        edited.replace(edited.find(kLocalKey), kLocalKey.size(), "sk-changed-by-hand");
        r.current = edited;
        EXPECT_FALSE(restore_additional_client_provider(client, r));
    }
    // The user added a model beside the program's: only the program's entry goes.
    const fs::path cb = additional_client_config_paths("codebuddy").value();
    // The loop wrote none of the restored texts back, so the file still holds what the bind left
    // there.
    const std::string applied = read_file(cb).value();
    // ... and saved it with CRLF line ends and a byte-order mark.
    std::string added = "\xEF\xBB\xBF";
    for (char c : applied) added += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The searched text is 11 characters long, so the insert lands right behind the bracket and
    // the user's model becomes the first element. The search relies on the writer putting one
    // space after the colon.
    added.insert(added.find("\"models\": [") + 11, "{\"id\": \"user\"}, ");
    // The current text now differs from the applied one, so handing back the original would lose
    // the user's model; the program's entry has to be taken out by its id.
    LocalProviderRestore r{added, originals.at("codebuddy"), applied, "gpt-6-astra"};
    auto back = restore_additional_client_provider("codebuddy", r).value();
    ASSERT_TRUE(back);
    EXPECT_NE(back->find("{\"id\": \"user\"}"), std::string::npos) << *back;
    EXPECT_EQ(back->find("gpt-6-astra"), std::string::npos) << *back;
    EXPECT_NE(back->find("\r\n"), std::string::npos) << *back;  // the user's layout stays
    EXPECT_FALSE(back->starts_with("\xEF\xBB\xBF"));
}

TEST(LocalClients, ZcodeRestoreChecksReferencesFirst) {
    const std::string applied = write_zcode_provider(std::nullopt, "https://relay.example", std::string(kLocalKey), "m",
                                                     "anthropic", false)
                                    .value();
    std::string referenced = applied;
    // Again 11 characters, which puts the new member first in the config object. Its trailing
    // comma is valid because other members follow. The order now names the provider that a restore
    // would remove.
    referenced.insert(referenced.find("\"config\": {") + 11, "\"providerOrder\": [\"kavex-desktop\"],");
    EXPECT_FALSE(restore_zcode_provider(referenced, std::nullopt, applied));
    // A detach does not look at the order.
    EXPECT_TRUE(detach_zcode_provider(referenced, std::nullopt, applied, true));
    // A missing file is refused even though the original was missing too; it is not taken as
    // already restored.
    EXPECT_FALSE(restore_zcode_provider(std::nullopt, std::nullopt, applied));
}

TEST(LocalClients, CopilotIsRefusedWhileItsEnvironmentVariableIsSet) {
    ClientHome h;
    EXPECT_TRUE(check_copilot_env_override());
    h.registry.put(platform::RegistryRoot::current_user, "Environment", "copilot_provider_base_url",
                   platform::RegistryValue::text(""));
    EXPECT_TRUE(check_copilot_env_override());
    // A value of the wrong type is reported as a failed check. Treating it as unset would let the
    // setup go on without knowing what Copilot sees.
    h.registry.put(platform::RegistryRoot::current_user, "Environment", "COPILOT_PROVIDER_BASE_URL",
                   platform::RegistryValue::dword(1));
    EXPECT_EQ(check_copilot_env_override().error().message(), "无法检查 Copilot 系统环境变量，已停止配置。");
    h.registry.put(platform::RegistryRoot::current_user, "Environment", "COPILOT_PROVIDER_BASE_URL",
                   platform::RegistryValue::text("https://x"));
    EXPECT_EQ(check_copilot_env_override().error().message(),
              "检测到 COPILOT_PROVIDER_BASE_URL 环境变量；Copilot 会忽略供应商文件，请先检查并移除该变量。");
}

// Covers exclusion between holders, the hand-over to a waiting thread, and which leftover lock
// folders may be cleared.
TEST(ZcodeLock, OneHolderAtATimeAndADeadHolderIsCleared) {
    ClientHome h;
    const fs::path config = h.home() / ".zcode/v2/provider_config.json";
    fs::create_directories(config.parent_path());
    const fs::path dir = config.string() + ".lock";
    {
        // A wait of zero means a single attempt, so the refusals below come back at once.
        auto held = acquire_zcode_lock(config, 0ns);
        ASSERT_TRUE(held);
        auto names = std::vector<fs::path>(fs::directory_iterator(dir), fs::directory_iterator());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], held->owner_file());
        // The same process asks again and is refused: the lock cannot be taken twice by its own
        // holder.
        EXPECT_EQ(acquire_zcode_lock(config, 0ns).error().message(), "ZCode 配置正被使用，请稍后重试。");
        // Another thread waiting gets it once the holder lets go.
        std::thread waiter([&] { EXPECT_TRUE(acquire_zcode_lock(config, 5s)); });
        // The pause lets the waiter meet the held lock, and its 5 s limit leaves ample room. The
        // move that follows hands the lock to an object that ends at once, which releases it while
        // held still exists; the emptied held must not release a second time.
        std::this_thread::sleep_for(100ms);
        { auto released = std::move(*held); }
        // The thread uses config by reference and drops its own lock before it ends, so after the
        // join the lock folder has to be gone.
        waiter.join();
    }
    EXPECT_FALSE(fs::exists(dir));

    // A holder whose process has ended.
    fs::create_directories(dir);
    // The process id lies above the largest one Linux hands out, so no running process can match
    // it.
    write_file(dir / "owner-1-1-1.json", R"({"pid":999999999,"createdAt":1,"token":"1-1-1"})");
    EXPECT_FALSE(acquire_zcode_lock(config, 0ns));  // cleared on this attempt, taken on the next
    EXPECT_TRUE(acquire_zcode_lock(config, 0ns));
    // An owner file without a readable content is judged by its name: cleared
    // only when the name gives a process id that no longer runs.
    const std::string mine = std::to_string(::getpid());
    // The test's own id certainly runs, so that folder stays. "x", an empty id and 99999999999,
    // which does not fit 32 bits, give no usable process id, and without one nothing may be
    // cleared.
    for (const auto& [name, text, cleared] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"owner-999999999-1-1.json", "", true},
             {"owner-999999999-1-1.json", "{\"pid\":", true},
             {"owner-" + mine + "-1-1.json", "", false},
             {"owner-x-1-1.json", "", false},
             {"owner--1-1.json", "", false},
             {"owner-99999999999-1-1.json", "", false},
         }) {
        // Every row starts with a fresh folder, and the removal at the end is needed for the rows
        // whose lock stays.
        fs::create_directories(dir);
        write_file(dir / name, text);
        EXPECT_FALSE(acquire_zcode_lock(config, 0ns));
        EXPECT_EQ(!fs::exists(dir), cleared) << name;
        fs::remove_all(dir);
    }
    // A lock path that is a plain file is never removed.
    write_file(dir, "x");
    // A non-zero wait lets the waiting path run too, not just the first attempt.
    EXPECT_FALSE(acquire_zcode_lock(config, 60ms));
    EXPECT_EQ(read_file(dir), "x");
}

}  // namespace
}  // namespace kavex::clients
