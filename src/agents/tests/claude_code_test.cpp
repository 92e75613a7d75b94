#include "agents/claude_code.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/tests/temp_dir.hpp"

using namespace kavex;
using namespace kavex::agents;
namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

namespace {

constexpr const char* kToken = "sk-relay-0123456789abcdefghijklmnopqrstuv";
constexpr const char* kOldToken = "sk-user-own-ZYXWVUTSRQPONMLKJIHGFEDCBA98";

binding::ClientWriteInput input(std::string token = kToken, std::string base = "https://relay.example/v1/") {
    binding::ClientWriteInput in;
    in.provider_id = "relay";
    in.relay_base_url = std::move(base);
    in.api_key = std::move(token);
    in.model = "claude-sonnet-4";
    in.claude_models = {"claude-opus-4", "claude-opus-4", "claude-sonnet-4", "claude-haiku-4"};
    return in;
}

std::string error_of(const Result<ClaudeSettingsPlan>& r) { return r ? "ok" : r.error().message(); }

json::Object env_of(const std::string& settings) {
    auto v = json::parse_json_value(settings);
    return *v->if_object()->find("env")->if_object();
}

std::vector<std::string> keys_of(const json::Object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.push_back(k);
    return out;
}

// Every file below a folder whose content holds the text.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && read_file(e.path())->find(text) != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

std::size_t file_count(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A Claude configuration folder, home, data folder and vault file of the test's own.
class ClaudeHome : public ::testing::Test {
protected:
    fs::path claude() const { return dir_.path() / "claude"; }
    fs::path settings() const { return claude() / "settings.json"; }
    fs::path config() const { return claude() / "config.json"; }
    fs::path data() const { return dir_.path() / "data"; }

    Result<ClaudeWriteResult> write(const binding::ClientWriteInput& in = input()) {
        return write_claude_code_connection(in, manifest_, vault_);
    }
    Result<ClaudeRevertResult> revert() { return revert_claude_code_connection(manifest_, vault_); }
    std::optional<std::string> vault_text() {
        auto v = vault_get(vault_, kClaudeSettingsPriorEntry).value();
        return v ? std::optional<std::string>(v->str()) : std::nullopt;
    }

    test::TempDir dir_;
    ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
    ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", (dir_.path() / "claude").string()};
    ScopedEnv data_dir_{"KAVEX_DATA_DIR", (dir_.path() / "data").string()};
    ScopedEnv vault_file_{"KAVEX_VAULT_FILE", (dir_.path() / "vault" / "vault.json").string()};
    Vault vault_ = open_vault();
    clients::Manifest manifest_ = clients::load_manifest().value();
};

}  // namespace

TEST(ClaudeSettingsPlan, RefusalsAndWhatPasses) {
    struct Case {
        std::string settings;
        std::string want;
    } cases[] = {
        {"{", "settings.json does not parse: "},
        {"[1]", "settings.json root is not an object"},
        {R"({"apiKeyHelper":"","awsAuthRefresh":null})", "ok"},
        {R"({"forceLoginMethod":false})", "Claude 配置中的 forceLoginMethod 可能覆盖网关认证，请先检查该设置。"},
        {R"({"awsCredentialExport":"x","apiKeyHelper":"y"})",
         "Claude 配置中的 apiKeyHelper 可能覆盖网关认证，请先检查该设置。"},
        {R"({"env":null})", "Claude env 配置必须是对象，原配置未修改。"},
        {R"({"env":"x"})", "Claude env 配置必须是对象，原配置未修改。"},
    };
    for (const auto& c : cases) {
        std::string got = error_of(plan_claude_settings(c.settings, input()));
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.settings;
    }
    for (const char* unset : {R"("0")", R"("false")", R"("")", "false", "null"})
        EXPECT_EQ(error_of(plan_claude_settings(std::string(R"({"env":{"CLAUDE_CODE_USE_VERTEX":)") + unset + "}}",
                                                input())),
                  "ok")
            << unset;
    for (const char* set : {R"("False")", R"("1")", R"("no")", "true", "0", "1", "[]", "{}"})
        EXPECT_EQ(error_of(plan_claude_settings(std::string(R"({"env":{"CLAUDE_CODE_USE_VERTEX":)") + set + "}}",
                                                input())),
                  "Claude 配置中的 CLAUDE_CODE_USE_VERTEX 与网关接入冲突，请先检查该设置。")
            << set;
}

TEST(ClaudeSettingsPlan, EntriesOrderAndPriorValues) {
    for (std::optional<std::string> empty : {std::optional<std::string>(), std::optional<std::string>(" \n\t ")}) {
        auto plan = plan_claude_settings(empty, input()).value();
        EXPECT_EQ(plan.bytes, "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://relay.example/v1\",\n"
                              "    \"ANTHROPIC_AUTH_TOKEN\": \"" + std::string(kToken) +
                                  "\",\n    \"ANTHROPIC_MODEL\": \"claude-opus-4\"\n  }\n}\n");
        ASSERT_EQ(plan.prior_values.size(), 7u);
        for (const auto& [k, v] : plan.prior_values) EXPECT_TRUE(v.is_null()) << k;
    }
    // Removal moves the last member into the removed one's place.
    auto plan = plan_claude_settings(
                    R"({"model":"opus","env":{"A":1,"ANTHROPIC_BASE_URL":"https://old","B":2,"ANTHROPIC_API_KEY":null,"ANTHROPIC_MODEL":"m","C":3}})",
                    input(kToken, "https://relay.example//"))
                    .value();
    json::Object env = env_of(plan.bytes);
    EXPECT_EQ(keys_of(env), (std::vector<std::string>{"A", "C", "B", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                                      "ANTHROPIC_MODEL"}));
    EXPECT_EQ(env.find("ANTHROPIC_BASE_URL")->as_str(), "https://relay.example");
    EXPECT_EQ(json::compact_text(json::Value(plan.prior_values)),
              R"({"ANTHROPIC_BASE_URL":"https://old","ANTHROPIC_AUTH_TOKEN":null,"ANTHROPIC_API_KEY":null,"ANTHROPIC_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":null,"ANTHROPIC_DEFAULT_SONNET_MODEL":null,"ANTHROPIC_DEFAULT_HAIKU_MODEL":null})");
    EXPECT_EQ(plan.bytes.rfind("{\n  \"model\": \"opus\",\n  \"env\": {", 0), 0u);
}

TEST(ClaudeFingerprints, CanonicalStableAndSensitive) {
    // The empty object's form: {"env":{}}.
    EXPECT_EQ(claude_settings_fingerprint("{}"),
              "claude-settings-v1:573050e3f36c1d9fcc8a6bf8a640431322b0cfb94b2bdc99c9016c7c7ea1593b");
    EXPECT_EQ(claude_settings_fingerprint(R"({"env":null,"permissions":{}})"), claude_settings_fingerprint("{}"));
    const std::string a =
        R"({"apiKeyHelper":"","env":{"ANTHROPIC_BASE_URL":"https://r","ANTHROPIC_AUTH_TOKEN":"t","OTHER":"1","AWS_REGION":"x"}})";
    const std::string reordered =
        "{\n    \"env\" : {\"AWS_REGION\":\"x\", \"ANTHROPIC_AUTH_TOKEN\":\"t\",\n \"ANTHROPIC_BASE_URL\":\"https://r\","
        "\"ANTHROPIC_MODEL\":\"other\", \"ANTHROPIC_API_KEY\": null},\n  \"apiKeyHelper\": \"\", \"theme\": 1\n}\r\n";
    EXPECT_EQ(claude_settings_fingerprint(a), claude_settings_fingerprint(reordered));
    EXPECT_NE(claude_settings_fingerprint(a),
              claude_settings_fingerprint(R"({"apiKeyHelper":"","env":{"ANTHROPIC_BASE_URL":"https://r","ANTHROPIC_AUTH_TOKEN":"u","AWS_REGION":"x"}})"));
    for (const char* none : {"", "{", "[]", R"({"env":1})", "{} x"})
        EXPECT_EQ(claude_settings_fingerprint(none), std::nullopt) << none;

    const auto absent = claude_config_fingerprint(std::nullopt);
    EXPECT_EQ(absent, "claude-config-v1:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    for (const char* same : {"{}", R"({"primaryApiKey":"any","x":1})", R"({"primaryApiKey":null})"})
        EXPECT_EQ(claude_config_fingerprint(std::string(same)), absent) << same;
    EXPECT_NE(claude_config_fingerprint(std::string(R"({"primaryApiKey":"sk"})")), absent);
    EXPECT_EQ(claude_config_fingerprint(std::string("nope")), std::nullopt);
    EXPECT_EQ(claude_config_fingerprint(std::string("[]")), std::nullopt);

    auto connection = claude_connection_fingerprint(a, std::nullopt);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection, claude_connection_fingerprint(reordered, std::string("{\"primaryApiKey\": \"any\"}")));
    EXPECT_EQ(connection->rfind("claude-connection-v1:", 0), 0u);
    EXPECT_EQ(connection->size(), std::string("claude-connection-v1:").size() + 64);
    EXPECT_EQ(claude_connection_fingerprint(a, std::string("{")), std::nullopt);
}

TEST(ClaudeApplied, EveryConditionDecides) {
    auto settings = [](const std::string& env, const std::string& top = "") {
        return "{" + top + R"("env":{"ANTHROPIC_AUTH_TOKEN":"tok",)" + env + "}}";
    };
    const std::string ok = settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1")");
    struct Case {
        std::string settings;
        std::optional<std::string> config;
        std::string base;
        std::string token;
        bool want;
    } cases[] = {
        {ok, std::nullopt, "https://relay.example/v1", "tok", true},
        {ok, std::nullopt, "https://RELAY.example/v1///", "tok", true},
        {settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1//")"), "{\"primaryApiKey\":null}",
         "https://relay.example/v1", "tok", true},
        {ok, std::nullopt, "https://relay.example/v1", " ", false},
        {ok, std::nullopt, "https://relay.example/v1", "tok2", false},
        {ok, std::nullopt, "https://relay.example/v2", "tok", false},
        {settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1?x=1")"), std::nullopt,
         "https://relay.example/v1?x=1", "tok", false},
        {settings(R"("ANTHROPIC_BASE_URL":"https://u:p@relay.example/v1")"), std::nullopt,
         "https://u:p@relay.example/v1", "tok", false},
        {settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1#f")"), std::nullopt, "https://relay.example/v1#f",
         "tok", false},
        {settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1")", R"("apiKeyHelper":"",)"), std::nullopt,
         "https://relay.example/v1", "tok", false},
        {settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1","CLAUDE_CODE_USE_VERTEX":"0")"), std::nullopt,
         "https://relay.example/v1", "tok", false},
        {settings(R"("ANTHROPIC_BASE_URL":"https://relay.example/v1","AWS_PROFILE":null,"ANTHROPIC_API_KEY":null)"),
         std::nullopt, "https://relay.example/v1", "tok", true},
        {ok, "{\"primaryApiKey\":\"sk-x\"}", "https://relay.example/v1", "tok", false},
        {ok, "not json", "https://relay.example/v1", "tok", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_claude_settings_applied(c.settings, c.config, c.base, c.token), c.want)
            << c.settings << " / " << c.base;
}

TEST(ClaudeModelEnv, AliasesAndPermissionMode) {
    settings::ProviderAdvanced adv;
    adv.claude_opus_model = "o";
    adv.claude_haiku_model = "h";
    adv.claude_permission_mode = "plan";
    struct Case {
        const char* root;
        const char* want;
    } cases[] = {
        {"{}", R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"o","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h"},"permissions":{"defaultMode":"plan"}})"},
        {R"({"env":null,"permissions":{"allow":[],"defaultMode":"x"}})",
         R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"o","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h"},"permissions":{"allow":[],"defaultMode":"plan"}})"},
        {R"({"env":{"ANTHROPIC_DEFAULT_HAIKU_MODEL":"old","ANTHROPIC_DEFAULT_SONNET_MODEL":"s"}})",
         R"({"env":{"ANTHROPIC_DEFAULT_HAIKU_MODEL":"h","ANTHROPIC_DEFAULT_SONNET_MODEL":"s","ANTHROPIC_DEFAULT_OPUS_MODEL":"o"},"permissions":{"defaultMode":"plan"}})"},
        {R"({"permissions":null})", "Claude 权限配置不是对象，请先检查 settings.json。"},
        {R"({"env":[]})", "Claude env 配置必须是对象，原配置未修改。"},
    };
    for (const auto& c : cases) {
        json::Object root = *json::parse_json_value(c.root)->if_object();
        auto st = apply_claude_model_env(root, adv);
        EXPECT_EQ(st ? json::compact_text(json::Value(root)) : st.error().message(), c.want) << c.root;
    }
}

// A write changes the first member of each path the record names (a record
// read from disk may name one twice) and adds those met for the first time in
// the order they stand: the earlier text's members, then the later one's new
// ones; an object turned into a value, or a value into one, is one member.
TEST(ClaudeWrittenMembers, AWriteUpdatesTheRecordedMembersAndAddsTheOthersInOrder) {
    const auto members = [](const char* text) { return *json::parse_text<WrittenMembers>(text); };
    const WrittenMembers recorded = members(
        R"([{"path":["env","A"],"before":"1","set":"2"},{"path":["env","A"],"before":"twice","set":"twice-set"}])");
    const std::string from = R"({"env":{"A":"2","B":"x","D":"same"},"model":"m1","permissions":{"defaultMode":"ask"}})";
    const std::string to =
        R"({"model":"m2","env":{"C":"y","A":"3","D":"same"},"extra":{"k":1},"permissions":"plain","theme":"dark"})";
    EXPECT_EQ(members_after_write(recorded, from, to),
              members(R"([{"path":["env","A"],"before":"1","set":"3"},
                          {"path":["env","A"],"before":"twice","set":"twice-set"},
                          {"path":["env","B"],"before":"x","set":null},
                          {"path":["env","C"],"before":null,"set":"y"},
                          {"path":["model"],"before":"m1","set":"m2"},
                          {"path":["permissions"],"before":{"defaultMode":"ask"},"set":"plain"},
                          {"path":["extra","k"],"before":null,"set":1,"made_parent":true},
                          {"path":["theme"],"before":null,"set":"dark"}])"));
}

TEST_F(ClaudeHome, WriteTwiceWriteAgainAndRevertPutTheUserBack) {
    const std::string original = std::string("{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"") +
                                 kOldToken + "\",\n    \"ANTHROPIC_MODEL\": \"mine\",\n    \"KEEP\": \"1\"\n  }\n}\n";
    write_file(settings(), original);
    write_file(config(), "{\"userID\":\"u1\"}");

    auto first = write().value();
    EXPECT_TRUE(first.settings_written);
    EXPECT_TRUE(first.config_written);
    const std::string written = *read_file(settings());
    EXPECT_TRUE(is_claude_settings_applied(written, read_file(config()), "https://relay.example/v1", kToken));
    EXPECT_EQ(read_file(config()), "{\n  \"userID\": \"u1\",\n  \"primaryApiKey\": \"any\"\n}\n");

    const auto& rec = manifest_.files.at("claude_settings");
    EXPECT_EQ(rec.strategy, "json env merge");
    ASSERT_TRUE(rec.pinned_original && rec.last_backup);
    EXPECT_EQ(read_file(rec.pinned_original->backup), original);
    EXPECT_EQ(rec.written_sha256, sha256_hex(written));
    EXPECT_EQ(rec.connection_sha256, claude_settings_fingerprint(written));
    EXPECT_EQ(json::compact_text(rec.prior_values),
              R"({"ANTHROPIC_BASE_URL":null,"ANTHROPIC_AUTH_TOKEN":{"__vault_ref":"manifest-prior-claude_settings"},"ANTHROPIC_API_KEY":null,"ANTHROPIC_MODEL":"mine","ANTHROPIC_DEFAULT_OPUS_MODEL":null,"ANTHROPIC_DEFAULT_SONNET_MODEL":null,"ANTHROPIC_DEFAULT_HAIKU_MODEL":null})");
    EXPECT_NE(vault_text()->find(kOldToken), std::string::npos);
    const auto& cfg = manifest_.files.at("claude_config");
    EXPECT_EQ(cfg.written_sha256, sha256_hex(*read_file(config())));
    EXPECT_EQ(read_file(cfg.pinned_original->backup), "{\"userID\":\"u1\"}");
    EXPECT_EQ(read_file(manifest_path()), clients::manifest_json_text(manifest_).value());

    // The same connection again: same bytes, no backup, the manifest as it was.
    const std::size_t files = file_count(claude());
    const std::string manifest_bytes = *read_file(manifest_path());
    auto again = write().value();
    EXPECT_FALSE(again.settings_written);
    EXPECT_FALSE(again.config_written);
    EXPECT_EQ(read_file(settings()), written);
    EXPECT_EQ(file_count(claude()), files);
    EXPECT_EQ(read_file(manifest_path()), manifest_bytes);

    // Another key: the first write's prior values stay.
    ASSERT_TRUE(write(input("sk-second-key-abcdefghijklmnopqrstuvwxyz0123")));
    EXPECT_EQ(file_count(claude()), files + 1);
    EXPECT_NE(vault_text()->find(kOldToken), std::string::npos);

    auto reverted = revert().value();
    EXPECT_TRUE(reverted.settings_written);
    EXPECT_TRUE(reverted.kept_user_keys.empty());
    json::Object env = env_of(*read_file(settings()));
    EXPECT_EQ(json::compact_text(json::Value(env)),
              std::string(R"({"KEEP":"1","ANTHROPIC_MODEL":"mine","ANTHROPIC_AUTH_TOKEN":")") + kOldToken + R"("})");
    EXPECT_FALSE(manifest_.files.contains("claude_settings"));
    EXPECT_TRUE(manifest_.files.contains("claude_config"));
    EXPECT_EQ(vault_text(), std::nullopt);
    EXPECT_EQ(clients::load_manifest().value(), manifest_);

    // No key of either side sits in the data folder, and no key the writes
    // put in settings.json stays in a copy beside it; the copies of the
    // user's own file, with the user's key, do.
    for (const char* secret : {kToken, kOldToken, "sk-second-key"})
        EXPECT_EQ(files_holding(data(), secret), std::vector<std::string>{}) << secret;
    for (const char* secret : {kToken, "sk-second-key"})
        EXPECT_EQ(files_holding(claude(), secret), std::vector<std::string>{}) << secret;
    std::size_t own_copies = 0;
    for (const auto& e : fs::directory_iterator(claude()))
        if (e.path().filename().string().starts_with("settings.json.kavex-"))
            own_copies += read_file(e.path()) == original ? 1 : 0;
    EXPECT_EQ(own_copies, 2u);  // the pinned copy and the one before the first write
}

TEST_F(ClaudeHome, RevertLeavesWhatTheUserChangedAndNamesIt) {
    write_file(settings(), R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example","ANTHROPIC_MODEL":"m0"}})");
    ASSERT_TRUE(write());
    // The user edits two managed keys after our write.
    std::string text = *read_file(settings());
    json::Value doc = *json::parse_json_value(text);
    json::Object& env = *doc.if_object()->find("env")->if_object();
    env.insert_or_assign("ANTHROPIC_MODEL", json::Value("user-model"));
    env.insert_or_assign("ANTHROPIC_DEFAULT_OPUS_MODEL", json::Value("user-opus"));
    write_file(settings(), json::pretty_text(doc));

    auto r = revert().value();
    EXPECT_EQ(r.kept_user_keys, (std::vector<std::string>{"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}));
    json::Object after = env_of(*read_file(settings()));
    EXPECT_EQ(json::compact_text(json::Value(after)),
              R"({"ANTHROPIC_BASE_URL":"https://mine.example","ANTHROPIC_DEFAULT_OPUS_MODEL":"user-opus","ANTHROPIC_MODEL":"user-model"})");
}

TEST_F(ClaudeHome, RevertWithoutFileOrWithABrokenOne) {
    ASSERT_TRUE(write());
    fs::remove(settings());
    auto gone = revert().value();
    EXPECT_FALSE(gone.settings_written);
    EXPECT_TRUE(manifest_.files.contains("claude_settings"));

    write_file(settings(), "{\"env\":");
    auto broken = revert();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(broken.error().message().find("settings.json"), std::string::npos);
    EXPECT_EQ(read_file(settings()), "{\"env\":");
}

TEST_F(ClaudeHome, ConfigJsonIsOnlyCompletedWhenItCanBeRead) {
    struct Case {
        std::string config;
        bool unparsable;
        bool applied;
    } cases[] = {
        {"{\"userID\": 1,", true, false},
        {"{\"primaryApiKey\":null}", false, true},
        {"{\"primaryApiKey\":\"sk-own\"}", false, false},
        {"[1,2]", false, false},
    };
    for (const auto& c : cases) {
        write_file(config(), c.config);
        auto r = write().value();
        EXPECT_EQ(r.config_unparsable, c.unparsable) << c.config;
        EXPECT_EQ(r.notes.size(), c.unparsable ? 1u : 0u);
        EXPECT_FALSE(r.config_written);
        EXPECT_EQ(read_file(config()), c.config);
        EXPECT_FALSE(manifest_.files.contains("claude_config"));
        EXPECT_EQ(is_claude_settings_applied(*read_file(settings()), read_file(config()), "https://relay.example/v1",
                                             kToken),
                  c.applied)
            << c.config;
    }
}

TEST_F(ClaudeHome, SettingsAreNotChangedBeforeTheirRecordIsSaved) {
    const std::string original = R"({"env":{"ANTHROPIC_AUTH_TOKEN":"prior"}})";
    write_file(settings(), original);
    write_file(dir_.path() / "blocked", "");
    auto blocked_write = [&](const binding::ClientWriteInput& in) {
        // The data folder cannot be written: the manifest save fails.
        ScopedEnv blocked("KAVEX_DATA_DIR", (dir_.path() / "blocked" / "data").string());
        return write(in);
    };
    const clients::Manifest before = manifest_;
    ASSERT_FALSE(blocked_write(input()));
    EXPECT_EQ(read_file(settings()), original);
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_EQ(manifest_, before);
    EXPECT_EQ(vault_text(), std::nullopt);

    ASSERT_TRUE(write());
    const std::string written = *read_file(settings());
    const clients::Manifest recorded = manifest_;
    ASSERT_FALSE(blocked_write(input("sk-never-written-0123456789abcdefghij")));
    EXPECT_EQ(read_file(settings()), written);
    EXPECT_EQ(manifest_, recorded);

    // The failed write left nothing behind that would make our own key look like the user's.
    auto r = revert().value();
    EXPECT_TRUE(r.kept_user_keys.empty());
    EXPECT_TRUE(r.unrestored_keys.empty());
    EXPECT_EQ(json::compact_text(json::Value(env_of(*read_file(settings())))), R"({"ANTHROPIC_AUTH_TOKEN":"prior"})");
}
