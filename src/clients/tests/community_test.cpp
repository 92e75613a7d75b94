// Pi, Oh My Pi, Hermes and OpenClaw bound to a local provider through the
// dispatch: their paths (Oh My Pi's profiles and migration), the writers'
// refusals, and round trips on temp homes with hand-written files whose other
// sections carry comments, anchors and flow collections.
#include <gtest/gtest.h>

#include "client_home.hpp"
#include "local_bind.hpp"
#include "clients/community.hpp"
#include "clients/local_dispatch.hpp"
#include "core/jsonc/document.hpp"
#include "core/yaml/document.hpp"

namespace kavex::clients {
// Named, so that a unity batch can hold it beside the other tests' helpers.
namespace community_tests {

namespace fs = std::filesystem;
using test::bind_local_client;
using test::ClientHome;
using test::read_file;
using test::write_file;

constexpr std::string_view kKey = "sk-community-0123456789";

// The address has capitals in its host and two trailing slashes, so a written entry shows whether
// it was normalized. Tests that may replace an entry set replace_allowed themselves.
LocalProviderWrite provider(std::optional<std::string> current, std::string format = "openai_chat") {
    return {std::move(current), "https://Relay.Example/v1//", std::string(kKey), "astra-1", std::move(format), false, std::nullopt};
}

TEST(CommunityClients, PathsAndOhMyPiProfiles) {
    ClientHome h;
    EXPECT_EQ(community_config_path("pi").value(), h.home() / ".pi/agent/models.json");
    EXPECT_EQ(community_config_path("openclaw").value(), h.home() / ".openclaw/openclaw.json");
    EXPECT_EQ(community_config_path("omp").value(), h.home() / ".omp/agent/models.yml");
    h.set("LOCALAPPDATA", (h.root() / "local").string());
    EXPECT_EQ(community_config_path("hermes").value(), h.root() / "local/hermes/config.yaml");
    // A value of blanks counts as unset, so the path stays the same as without the variable.
    h.set("HERMES_HOME", "   ");
    EXPECT_EQ(community_config_path("hermes").value(), h.root() / "local/hermes/config.yaml");
    h.set("HERMES_HOME", "rel");
    EXPECT_EQ(community_config_path("hermes").error().message(), "客户端配置目录必须是绝对路径。");

    h.set("OMP_PROFILE", "work");
    EXPECT_EQ(community_config_path("omp").value(), h.home() / ".omp/profiles/work/agent/models.yml");
    // Refused are a capital letter, the Windows device name com1 with or without an extension, a
    // trailing dot and a name of 65 characters.
    for (const std::string& bad : {std::string("Work"), std::string("com1"), std::string("com1.json"), std::string("a."), std::string(65, 'a')}) {
        h.set("OMP_PROFILE", bad);
        EXPECT_EQ(community_config_path("omp").error().message(), "Oh My Pi 配置名称无效。") << bad;
    }
    // A name that merely begins with a device name passes, so the check must not go by prefix.
    h.set("OMP_PROFILE", "con-x");
    EXPECT_TRUE(community_config_path("omp"));
    // An empty OMP_PROFILE wins over PI_PROFILE; the agent folder of that profile means the default one.
    h.set("OMP_PROFILE", "");
    h.set("PI_PROFILE", "work");
    h.set("PI_CODING_AGENT_DIR", (h.home() / ".omp/profiles/work/agent").string());
    EXPECT_EQ(community_config_path("omp").value(), h.home() / ".omp/agent/models.yml");
    // A folder other than the one of the named profile is taken as it stands, without an agent
    // folder appended.
    h.set("PI_CODING_AGENT_DIR", (h.root() / "elsewhere").string());
    EXPECT_EQ(community_config_path("omp").value(), h.root() / "elsewhere/models.yml");

    // This has to go first, or the explicit agent folder would still decide the path.
    h.unset("PI_CODING_AGENT_DIR");
    // The value is one backslash and cfg. The leading separator is dropped and the rest is joined
    // to the home folder.
    h.set("PI_CONFIG_DIR", "\\cfg");
    const fs::path agent = h.home() / "cfg/agent";
    write_file(agent / "models.json", "{}");
    EXPECT_EQ(community_config_path("omp").error().message(), "Oh My Pi 尚未迁移旧模型文件，请先在客户端完成迁移。");
    // The files pile up from here on: models.json alone is refused as not migrated, models.yaml
    // beside it is accepted, and models.yml wins once both YAML files exist.
    write_file(agent / "models.yaml", "");
    EXPECT_EQ(community_config_path("omp").value(), agent / "models.yaml");
    write_file(agent / "models.yml", "");
    EXPECT_EQ(community_config_path("omp").value(), agent / "models.yml");
    EXPECT_EQ(community_config_path("cline").error().message(), "不支持此客户端。");
}

TEST(CommunityClients, WritersRefuseWhatTheyCannotKeep) {
    // The rows are filled by position, so the order of these members matters. The defaults let a
    // row leave out its tail and state just what differs.
    struct Row {
        std::string_view client;
        std::optional<std::string> current;
        std::string_view message;
        std::string base_url = "https://relay.example";
        std::string key = std::string(kKey);
        std::string format = "openai_chat";
    };
    const std::string yaml = std::string(kCommunityYamlRefusal);
    // One reason to refuse per row. A key may not start with ! or $ nor hold a control character
    // such as 0x7F. The YAML rows show what the line editor does not take on: a tab, a document
    // marker, and a comment, an anchor or a wrong type in the section it would rewrite.
    const Row rows[] = {
        {"pi", std::nullopt, "客户端线路地址无效。", "https://relay.example/?"},
        {"pi", std::nullopt, "客户端线路地址无效。", "http://relay.example"},
        {"pi", std::nullopt, "客户端密钥或模型无效。", "https://relay.example", "!secret"},
        {"pi", std::nullopt, "客户端密钥或模型无效。", "https://relay.example", "$KEY"},
        {"pi", std::nullopt, "客户端密钥或模型无效。", "https://relay.example", "a\x7f"},
        {"pi", std::nullopt, "客户端协议格式不支持。", "https://relay.example", std::string(kKey), "grpc"},
        {"hermes", std::nullopt, "客户端协议格式不支持。", "https://relay.example", std::string(kKey), "gemini_native"},
        {"pi", std::string(1'048'577, ' '), "客户端配置过大，已保留原文件。"},
        {"omp", std::string("a: \xff"), "客户端配置不是 UTF-8，已保留原文件。"},
        {"pi", "[]", "客户端配置必须是对象。"},
        {"pi", R"({"providers": []})", "客户端供应商配置格式不支持，已保留原文件。"},
        {"openclaw", R"({"models": 1})", "客户端供应商配置格式不支持，已保留原文件。"},
        {"pi", R"({"providers": {"kavex-morvane": {}}})", "客户端中已有同名供应商，已保留原配置。"},
        {"omp", "providers:\n  kavex-morvane:\n    api: x\n", "客户端中已有同名供应商，已保留原配置。"},
        {"hermes", "providers:\n  kavex-morvane: {}\n", "Hermes 已在 providers 配置同名供应商，请先检查。"},
        {"omp", "x: 1\tb\n", yaml},
        {"omp", "---\nx: 1\n", yaml},
        {"omp", "providers:   # mine\n  a: {}\n", yaml},
        {"omp", "providers:\n  # a comment in the section\n  a:\n    api: x\n", yaml},
        {"omp", "providers: 3\n", yaml},
        {"hermes", "custom_providers:\n  - name: a\n    key: &k v\n", yaml},
        {"hermes", "custom_providers: {}\n", yaml},
    };
    for (const auto& row : rows) {
        LocalProviderWrite w = provider(row.current, row.format);
        w.base_url = row.base_url;
        w.key = row.key;
        auto out = write_additional_client_provider(row.client, w);
        // One row holds over a million blanks, so the failure text is cut to 60 characters.
        ASSERT_FALSE(out) << row.client << " " << row.current.value_or("-").substr(0, 60);
        EXPECT_EQ(out.error().message(), row.message) << row.client << " " << row.current.value_or("-").substr(0, 60);
    }
    // Exactly the cap is edited.
    std::string at_cap = "{}" + std::string(1'048'574, ' ');
    // Two braces and 1,048,574 blanks make 1,048,576 bytes, which is 1 MiB; the row above with one
    // byte more is refused.
    EXPECT_TRUE(write_additional_client_provider("pi", provider(at_cap)));

    // With replace_allowed: headers decide; two Hermes entries refuse whatever the flag says.
    auto replace = [](std::string_view client, std::string current) {
        LocalProviderWrite w = provider(std::move(current));
        w.replace_allowed = true;
        return write_additional_client_provider(client, w);
    };
    EXPECT_TRUE(replace("pi", R"({"providers": {"kavex-morvane": {"headers": {}, "mine": 1}}})"));
    // An empty headers object passes, but null does not: what counts is whether the member is an
    // empty object, not whether it holds any header.
    EXPECT_EQ(replace("pi", R"({"providers": {"kavex-morvane": {"headers": null}}})").error().message(),
              "客户端供应商已有自定义请求头，请先检查原配置。");
    EXPECT_EQ(replace("pi", R"({"providers": {"kavex-morvane": 3}})").error().message(), "客户端供应商格式无效，已保留原配置。");
    EXPECT_EQ(replace("omp", "providers:\n  kavex-morvane:\n    headers:\n      x: y\n").error().message(), yaml);
    // With two entries of the same name there is no telling which one to replace.
    EXPECT_EQ(replace("hermes", "custom_providers:\n  - name: kavex-morvane\n  - name: kavex-morvane\n").error().message(),
              "客户端中已有同名供应商，已保留原配置。");
    EXPECT_EQ(replace("hermes", "providers:\n  kavex-morvane: {}\n").error().message(),
              "Hermes 已在 providers 配置同名供应商，请先检查。");
}

TEST(CommunityClients, EntriesAreWrittenInTheirOrderAndUpdatedInPlace) {
    auto pi = write_additional_client_provider("pi", provider(std::nullopt, "anthropic")).value();
    auto p = jsonc::parse_jsonc(pi).value().current;
    const json::Value& entry = p["providers"]["kavex-morvane"];
    // The host has turned lower case and both trailing slashes are gone, while the path /v1 stays.
    EXPECT_EQ(entry["baseUrl"].as_str(), "https://relay.example/v1");
    EXPECT_EQ(entry["api"].as_str(), "anthropic-messages");
    EXPECT_EQ(entry["models"].at(0)->get("id")->as_str(), "astra-1");

    // An update keeps the user's member and replaces the models whole.
    LocalProviderWrite again = provider(R"({"providers": {"kavex-morvane": {"extra": true, "api": "x", "models": [1, 2]}}})");
    again.replace_allowed = true;
    auto updated = jsonc::parse_jsonc(write_additional_client_provider("pi", again).value()).value().current;
    const json::Object& u = *updated["providers"]["kavex-morvane"].if_object();
    // The user's extra stays first and api stays second, so members are set where they stand and
    // not removed and appended. The models 1 and 2 give way to the one bound model.
    EXPECT_EQ(u.at_index(0).first, "extra");
    EXPECT_EQ(u.at_index(1).first, "api");
    EXPECT_EQ(updated["providers"]["kavex-morvane"]["models"].if_array()->size(), 1u);

    auto openclaw = jsonc::parse_jsonc(write_additional_client_provider("openclaw", provider(R"({"models": {"mode": "replace"}})")).value())
                        .value()
                        .current;
    // A mode the user chose is kept; merge is written when there is none.
    EXPECT_EQ(openclaw["models"]["mode"].as_str(), "replace");
    auto fresh = jsonc::parse_jsonc(write_additional_client_provider("openclaw", provider(std::nullopt)).value()).value().current;
    EXPECT_EQ(fresh["models"]["mode"].as_str(), "merge");

    // The whole text is compared, which fixes the order of the members, the indentation and the
    // name codex_responses that this client uses for openai_responses.
    EXPECT_EQ(write_additional_client_provider("hermes", provider(std::nullopt, "openai_responses")).value(),
              "custom_providers:\n  - name: kavex-morvane\n    base_url: https://relay.example/v1\n"
              "    api_key: sk-community-0123456789\n    api_mode: codex_responses\n    model: astra-1\n");
}

std::string user_edit(std::string_view client, const std::string& text) {
    if (client == "omp" || client == "hermes") return text + "theme: dark   # added by hand\n";
    // JSON text gets the new member in front of its last brace. The leading comma needs a member
    // before it: {"a":1} becomes valid with theme added, while an empty object would not.
    auto at = text.rfind('}');
    return text.substr(0, at) + ",\n  // added by hand\n  \"theme\": \"dark\"\n" + text.substr(at);
}

TEST(CommunityClients, EachClientGoesBackToItsOriginalBytes) {
    ClientHome h;
    h.set("LOCALAPPDATA", (h.root() / "local").string());
    const std::map<std::string_view, std::optional<std::string>> originals{
        {"pi", "{\n    // my models\n    \"providers\" : {\n        \"mine\": {\"baseUrl\": \"https://m.example\"}\n    }\n}\n"},
        {"omp", "# Oh My Pi models\nshared: &s {retries: 3}   # anchors elsewhere stay\nuse: *s\n\nproviders:\n  mine:\n"
                "    api: openai-completions\nlast:    1\n"},
        {"hermes", "model:\n  default: x   # mine\ncustom_providers:\n  - name: mine\n    base_url: https://m.example\n"},
        {"openclaw", std::nullopt},
    };
    for (const auto& [client, original] : originals) {
        SCOPED_TRACE(client);
        const fs::path path = additional_client_config_paths(client).value();
        if (original) write_file(path, *original);
        const std::string applied = bind_local_client(client, provider(std::nullopt));
        ASSERT_FALSE(applied.empty());
        if (original && (client == "omp" || client == "hermes")) {
            // Outside the section every byte stays.
            const auto head = original->substr(0, original->find(client == "omp" ? "providers:" : "custom_providers:"));
            EXPECT_TRUE(applied.starts_with(head)) << applied;
        }
        // The fields are the text now, the text before and the text the program wrote. When now
        // and written are equal the text before comes back whole, or no value where there was no
        // file, as for openclaw.
        LocalProviderRestore r{read_file(path), original, applied, std::nullopt};
        EXPECT_EQ(restore_additional_client_provider(client, r).value(), original);

        // Edited elsewhere by the user: only the program's entry goes back.
        r.current = user_edit(client, applied);
        // This holds a value for openclaw too: there was no file before, but the user's theme is
        // now in it and must not be lost.
        auto merged = restore_additional_client_provider(client, r);
        ASSERT_TRUE(merged) << merged.error().message();
        ASSERT_TRUE(merged->has_value());
        EXPECT_NE((*merged)->find("added by hand"), std::string::npos) << **merged;
        EXPECT_EQ((*merged)->find(kKey), std::string::npos) << **merged;
        // YAML sections are written in one style: a section as the user wrote it comes back the same.
        if (original && (client == "omp" || client == "hermes")) {
            // Restoring the edited text gives the same bytes as making the edit on the original,
            // so the user's line and the old section both survive.
            EXPECT_EQ(**merged, user_edit(client, *original));
        }

        // Drift: the program's entry changed by hand.
        std::string edited = applied;
        // With its key swapped the entry is no longer what the program wrote, and a restore would
        // throw the user's change away. A deleted file is refused in the same way.
        edited.replace(edited.find(kKey), kKey.size(), "sk-changed-by-hand");
        r.current = edited;
        EXPECT_EQ(restore_additional_client_provider(client, r).error().message(), kCommunityChanged);
        r.current = std::nullopt;
        EXPECT_EQ(restore_additional_client_provider(client, r).error().message(), kCommunityChanged);
        if (original) write_file(path, *original);
        else fs::remove(path);
    }
    // A YAML file the program created and the user added a key to keeps that key; with nothing left it goes.
    const std::string created = write_additional_client_provider("hermes", provider(std::nullopt)).value();
    // The original is absent, so the created text is taken out and the user's own key is what
    // remains of the file.
    LocalProviderRestore kept{"mine: 1\n" + created, std::nullopt, created, std::nullopt};
    EXPECT_EQ(restore_additional_client_provider("hermes", kept).value(), "mine: 1\n");
    // A blank line does not count as content: the answer is no value, not a file with an empty
    // line.
    LocalProviderRestore gone{"\n" + created, std::nullopt, created, std::nullopt};
    EXPECT_EQ(restore_additional_client_provider("hermes", gone).value(), std::nullopt);
    // A provider the user added beside the program's in the section makes the restore refuse.
    LocalProviderRestore crowded{created + "  - name: mine\n", std::nullopt, created, std::nullopt};
    EXPECT_EQ(restore_additional_client_provider("hermes", crowded).error().message(), kCommunityChanged);
}

}  // namespace community_tests
}  // namespace kavex::clients
