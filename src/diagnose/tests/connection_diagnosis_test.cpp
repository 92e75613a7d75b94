// The diagnosis of Codex's connection on generated homes and on a copy of a
// home the real Codex CLI wrote: what Codex would send where, every refusal,
// the environment it reads, and the fingerprint that notices any change.
#include <gtest/gtest.h>

#include "diagnose/ca_store.hpp"
#include "diagnose/connection_diagnosis.hpp"
#include "diagnose/tests/diagnose_harness.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::diagnose {
namespace {

using namespace test;

constexpr const char* kProvider = R"(model_provider = "relay"
[model_providers.relay]
name = "relay"
)";

std::string header(const CodexConnectionDiagnosis& d, std::string_view name) {
    const std::string* v = d.headers.find(name);
    return v ? *v : std::string("<none>");
}

struct Home : IsolatedHome {
    void config(std::string_view text) const { kavex::test::write_text(codex_home() / "config.toml", text); }
    void auth(std::string_view text) const { kavex::test::write_text(codex_home() / "auth.json", text); }
    [[nodiscard]] Result<CodexConnectionDiagnosis> diagnose() const { return diagnose_codex_connection(codex_home()); }
};

TEST(ConnectionDiagnosis, ReadsEndpointAndHeadersAsCodexWould) {
    struct Case {
        std::string config;
        std::string auth;  // "-": no auth.json
        const char* endpoint;
        const char* authorization;
    } cases[] = {
        {std::string(kProvider) + "base_url = \"https://relay.example/v1/\"\n", "-", "https://relay.example/v1/responses",
         "<none>"},
        {std::string(kProvider) + "base_url = \"https://relay.example/v1/responses/\"\n", "-",
         "https://relay.example/v1/responses", "<none>"},
        {std::string(kProvider) + "base_url = \"https://relay.example\"\n", "-", "https://relay.example/responses", "<none>"},
        {std::string(kProvider) + "base_url = \"HTTPS://Relay.Example:8443/\"\n", "-",
         "https://relay.example:8443/responses", "<none>"},
        // Query parameters after the address's own, in key order, form-encoded.
        {std::string(kProvider) + "base_url = \"https://relay.example/v1?k=v\"\nquery_params = { b = \"2\", a = \"x y\" }\n",
         "-", "https://relay.example/v1/responses?k=v&a=x+y&b=2", "<none>"},
        // A profile picks the provider; the provider's table is the root's.
        {"profile = \"work\"\nmodel_provider = \"other\"\n[profiles.work]\nmodel_provider = \"relay\"\n"
         "[model_providers.relay]\nbase_url = \"https://relay.example/p\"\n",
         "-", "https://relay.example/p/responses", "<none>"},
        // The credential: the token, untrimmed; auth.json's key only without one.
        {std::string(kProvider) + "base_url = \"https://r.example\"\nexperimental_bearer_token = \"  tok  \"\n",
         R"({"OPENAI_API_KEY":"sk-from-auth"})", "https://r.example/responses", "Bearer   tok  "},
        {std::string(kProvider) + "base_url = \"https://r.example\"\nexperimental_bearer_token = \"   \"\n", "-",
         "https://r.example/responses", "<none>"},
        {std::string(kProvider) + "base_url = \"https://r.example\"\n", R"({"OPENAI_API_KEY":"sk-from-auth"})",
         "https://r.example/responses", "Bearer sk-from-auth"},
        {std::string(kProvider) + "base_url = \"https://r.example\"\n", "", "https://r.example/responses", "<none>"},
        {std::string(kProvider) + "base_url = \"https://r.example\"\n", "[]", "https://r.example/responses", "<none>"},
        // A configured authorization stays without a credential and gives way to one.
        {std::string(kProvider) + "base_url = \"https://r.example\"\nhttp_headers = { authorization = \"Basic x\" }\n", "{}",
         "https://r.example/responses", "Basic x"},
        {std::string(kProvider) +
             "base_url = \"https://r.example\"\nhttp_headers = { authorization = \"Basic x\" }\n"
             "experimental_bearer_token = \"t\"\n",
         "-", "https://r.example/responses", "Bearer t"},
    };
    for (const auto& c : cases) {
        Home home;
        home.config(c.config);
        if (std::string_view(c.auth) != "-") home.auth(c.auth);
        auto d = home.diagnose();
        ASSERT_TRUE(d) << c.config << d.error().display();
        EXPECT_EQ(d->endpoint.href(), c.endpoint) << c.config;
        EXPECT_EQ(header(*d, "authorization"), c.authorization) << c.config;
        EXPECT_TRUE(d->recovery_home_matches);
    }
}

TEST(ConnectionDiagnosis, RefusesWhatItCannotCheckSafely) {
    const std::string base = std::string(kProvider) + "base_url = \"https://r.example\"\n";
    struct Case {
        std::string config;  // "-": no config.toml
        ErrorCode code;
        const char* message;
        bool official = false;
    } cases[] = {
        {"-", ErrorCode::CONFIG_AMBIGUOUS, "默认官方配置没有显式 API 地址，网络检查跳过。", true},
        {"model = \"gpt\"\n", ErrorCode::CONFIG_AMBIGUOUS, "当前官方配置没有显式 API 地址，网络检查跳过。", true},
        {"model_provider = 7\n[model_providers.openai]\nname = \"o\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         "当前官方配置没有显式 API 地址，网络检查跳过。", true},
        {std::string(kProvider), ErrorCode::CONFIG_AMBIGUOUS, "当前自定义服务商未配置有效 API 地址，请检查配置。"},
        {"profile = \"none\"\n" + base, ErrorCode::CONFIG_AMBIGUOUS, "当前 Codex profile 不存在。"},
        {"profile = 3\n[profiles.3]\n" + base, ErrorCode::CONFIG_AMBIGUOUS, "当前 Codex profile 不存在。"},
        {std::string(kProvider) + "base_url = \"not a url\"\n", ErrorCode::CONFIG_AMBIGUOUS, "当前服务商地址无效。"},
        {std::string(kProvider) + "base_url = \"http://r.example\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
        // This machine over plain http (a local proxy): no TLS to check, said as such.
        {std::string(kProvider) + "base_url = \"http://127.0.0.1:15721/codex/v1\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         kLocalHttpEndpoint.data()},
        {std::string(kProvider) + "base_url = \"http://localhost:8080\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         kLocalHttpEndpoint.data()},
        {std::string(kProvider) + "base_url = \"http://u:p@127.0.0.1:8080\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
        {std::string(kProvider) + "base_url = \"https://u:p@r.example\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
        {std::string(kProvider) + "base_url = \"https://r.example/#\"\n", ErrorCode::CONFIG_AMBIGUOUS,
         "诊断仅支持无内嵌凭据的 HTTPS 服务商地址。"},
        {base + "http_headers = { x = 1 }\n", ErrorCode::CONFIG_AMBIGUOUS, "服务商请求头格式无效。"},
        {base + "http_headers = { Connection = \"close\" }\n", ErrorCode::CONFIG_AMBIGUOUS,
         "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
        {base + "env_http_headers = { x = 1 }\n", ErrorCode::CONFIG_AMBIGUOUS, "服务商环境请求头格式无效。"},
        {base + "query_params = { x = true }\n", ErrorCode::CONFIG_AMBIGUOUS, "服务商查询参数无效。"},
        {base + "env_key = \"KAVEX_TEST_UNSET_KEY\"\nexperimental_bearer_token = \"t\"\n",
         ErrorCode::CREDENTIAL_MISSING_IN_CONFIG, "当前服务商指定的密钥环境变量未设置；未改用其他账户凭据。"},
        {std::string("a = \"\xff\"\n"), ErrorCode::CONFIG_AMBIGUOUS, "Codex 配置不是有效 UTF-8。"},
        {"[broken\n", ErrorCode::CONFIG_AMBIGUOUS, "Codex 配置无法解析，未修改。"},
    };
    for (const auto& c : cases) {
        Home home;
        if (c.config != "-") home.config(c.config);
        auto d = home.diagnose();
        ASSERT_FALSE(d) << c.config;
        EXPECT_EQ(d.error().code(), c.code) << c.config;
        EXPECT_EQ(d.error().message(), c.message) << c.config;
        EXPECT_EQ(is_official_endpoint_unavailable(d.error()), c.official) << c.config;
    }
    Home home;
    home.config(base);
    home.auth("{\"OPENAI_API_KEY\":");
    EXPECT_EQ(home.diagnose().error().message(), "Codex 凭据文件无法解析。");
    fs::remove(home.codex_home() / "auth.json");
    // A config.toml that links to an oversized file is read where it leads, and refused.
    kavex::test::write_text(home.root() / "big.toml", std::string(kConfigReadLimit + 1, '#'));
    fs::remove(home.codex_home() / "config.toml");
    fs::create_symlink(home.root() / "big.toml", home.codex_home() / "config.toml");
    EXPECT_EQ(home.diagnose().error().message(), "配置或 CA 文件不符合读取限制，未修改。");
}

TEST(ConnectionDiagnosis, ReadsTheEnvironmentCodexSees) {
    Home home;
    home.config(std::string(kProvider) +
                "base_url = \"https://r.example\"\nenv_key = \"RELAY_KEY\"\n"
                "env_http_headers = { \"X-B\" = \"HDR_B\", \"X-A\" = \"HDR_A\" }\n"
                "http_headers = { \"X-Z\" = \"upper\", \"x-z\" = \"lower\" }\n");
    ::setenv("RELAY_KEY", "process-key", 1);
    home.set_user_variable("RELAY_KEY", "user-key");
    ::setenv("HDR_A", "a-value", 1);
    ::setenv("HDR_B", "   ", 1);  // blank counts as unset
    ::setenv("HTTPS_PROXY", "http://proxy.example:3128", 1);
    auto d = home.diagnose();
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(header(*d, "authorization"), "Bearer user-key");
    EXPECT_EQ(header(*d, "x-a"), "a-value");
    EXPECT_EQ(header(*d, "x-b"), "<none>");
    EXPECT_EQ(header(*d, "x-z"), "lower");  // the later key in byte order
    EXPECT_EQ(d->credential_source, "env_key");
    std::vector<std::string> names;
    for (const auto& e : d->environment) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"HDR_A", "HDR_B", "RELAY_KEY", "CODEX_HOME", "CODEX_CA_CERTIFICATE",
                                               "SSL_CERT_FILE", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}));
    EXPECT_EQ(d->probe_target().proxy.https_proxy, "http://proxy.example:3128");
    ::unsetenv("RELAY_KEY");
    ::unsetenv("HDR_A");
    ::unsetenv("HDR_B");

    // An env_key that holds only spaces in the user store is unset there; the process value decides.
    home.set_user_variable("RELAY_KEY", "  ");
    EXPECT_EQ(home.diagnose().error().code(), ErrorCode::CREDENTIAL_MISSING_IN_CONFIG);
}

TEST(ConnectionDiagnosis, TakesTheCaInEffectAndRefusesABadOne) {
    Home home;
    home.config(std::string(kProvider) + "base_url = \"https://r.example\"\n");
    const fs::path ssl = home.root() / "ssl.pem";
    kavex::test::write_text(ssl, provider().root().cert_pem);
    ::setenv("SSL_CERT_FILE", ssl.c_str(), 1);
    // The process's value naming the program's own bundle is not Codex's CA.
    const fs::path own = home.data() / "codex-recovery" / "abc" / "ca-1" / "codex-ca-bundle.pem";
    kavex::test::write_text(own, provider().intermediate().cert_pem);
    ::setenv("CODEX_CA_CERTIFICATE", own.c_str(), 1);
    auto d = home.diagnose();
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->ca_path, fs::canonical(ssl));
    EXPECT_EQ(d->ca_bytes, provider().root().cert_pem);
    EXPECT_EQ(d->user_ca_certificate, std::nullopt);
    EXPECT_EQ(d->file_identities.size(), 2u);  // config.toml and the CA file

    // The user's value wins, and must name a readable bundle.
    home.set_user_variable("CODEX_CA_CERTIFICATE", (home.root() / "missing.pem").string());
    EXPECT_EQ(home.diagnose().error().code(), ErrorCode::IO);
    const fs::path key = home.root() / "key.pem";
    kavex::test::write_text(key, provider().root().key_pem);
    home.set_user_variable("CODEX_CA_CERTIFICATE", key.string());
    EXPECT_EQ(home.diagnose().error().message(), "CA 包包含私钥，已停止；只接受公共证书。");
}

TEST(ConnectionDiagnosis, FingerprintNoticesEveryChangeItCovers) {
    Home home;
    const std::string config = std::string(kProvider) + "base_url = \"https://r.example\"\n";
    home.config(config);
    home.auth(R"({"OPENAI_API_KEY":"sk-a"})");
    auto first = home.diagnose().value();
    const auto print = diagnosis_fingerprint(first).value();
    EXPECT_EQ(print.size(), 64u);
    EXPECT_EQ(diagnosis_fingerprint(home.diagnose().value()).value(), print);
    EXPECT_TRUE(recheck_codex_connection(first, home.codex_home()));

    struct Change {
        const char* what;
        std::function<void()> apply;
        std::function<void()> undo;
    } changes[] = {
        {"a comment", [&] { home.config(config + "# note\n"); }, [&] { home.config(config); }},
        {"the credential", [&] { home.auth(R"({"OPENAI_API_KEY":"sk-b"})"); },
         [&] { home.auth(R"({"OPENAI_API_KEY":"sk-a"})"); }},
        {"the proxy", [] { ::setenv("HTTPS_PROXY", "http://p.example", 1); }, [] { ::unsetenv("HTTPS_PROXY"); }},
        {"the file under the same bytes",
         [&] {
             fs::rename(home.codex_home() / "auth.json", home.root() / "auth.old");
             home.auth(R"({"OPENAI_API_KEY":"sk-a"})");
         },
         [] {}},
    };
    for (const auto& c : changes) {
        c.apply();
        auto recheck = recheck_codex_connection(first, home.codex_home());
        ASSERT_FALSE(recheck) << c.what;
        EXPECT_EQ(recheck.error().message(), "Codex 配置、凭据、目录或 CA 已变化，请重新检测。") << c.what;
        c.undo();
    }
    // CODEX_HOME pointed elsewhere since.
    first = home.diagnose().value();
    const fs::path other = home.root() / "other-home";
    fs::create_directories(other);
    ::setenv("CODEX_HOME", other.c_str(), 1);
    EXPECT_EQ(recheck_codex_connection(first, home.codex_home()).error().message(),
              "CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
    ::unsetenv("CODEX_HOME");
}

TEST(ConnectionDiagnosis, ACodexHomeNotMadeYetIsToldApartFromAWrongOne) {
    Home home;
    kavex::test::write_text(home.root() / "a-file", "x");
    struct Case {
        const char* what;
        std::string codex_home;  // the process's CODEX_HOME, "" for none
        const char* reason;      // "-" for a usable home
    } cases[] = {
        {"the default home, there", "", "-"},
        {"the default home, never made (Codex never ran)", "", "codex_home_missing"},
        {"an absolute folder not made yet", (home.root() / "not-yet").string(), "codex_home_missing"},
        {"a file", (home.root() / "a-file").string(), "codex_home_invalid"},
        {"a relative path", "relative/.codex", "codex_home_invalid"},
        {"below a file", (home.root() / "a-file" / "x").string(), "codex_home_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what).find("never made") != std::string_view::npos) fs::remove_all(home.codex_home());
        if (c.codex_home.empty()) ::unsetenv("CODEX_HOME");
        else ::setenv("CODEX_HOME", c.codex_home.c_str(), 1);
        auto found = resolve_recovery_codex_home();
        if (std::string_view(c.reason) == "-") {
            EXPECT_TRUE(found) << found.error().display();
            continue;
        }
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        // A home not made yet is named with the next step; any other wrong
        // one keeps the general refusal, headlined as a setting to mend.
        if (std::string_view(c.reason) == "codex_home_invalid")
            EXPECT_EQ(found.error().message(), "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
        else
            EXPECT_NE(found.error().message().find("先运行一次 Codex"), std::string::npos) << found.error().message();
        EXPECT_EQ(found.error().reason(), c.reason);
    }
    ::unsetenv("CODEX_HOME");
}

TEST(ConnectionDiagnosis, ProtectsWhatItReadAgainstWritersThatLock) {
    Home home;
    home.config(std::string(kProvider) + "base_url = \"https://r.example\"\n");
    home.auth("{}");
    auto d = home.diagnose().value();
    auto held = protect_diagnosed_files(d);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(held->size(), 2u);
    held->clear();
    // A writer holding its exclusive lock keeps the file from being protected.
    auto writer = platform::open_read_write(home.codex_home() / "auth.json");
    ASSERT_TRUE(writer);
    ASSERT_FALSE(platform::try_lock_whole_file(*writer, true));
    auto refused = protect_diagnosed_files(d);
    writer->close();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "文件正在修改或无法独占保护，请稍后重新检测。");
}

TEST(ConnectionDiagnosis, AHomeTheRealCodexWroteConnectsWhereTheDiagnosisSays) {
    Home home;
    fs::copy("/work/shared/fixtures/codex-0.177.3-home", home.codex_home(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& e : fs::recursive_directory_iterator(home.codex_home()))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(home.codex_home(), fs::perms::owner_all, fs::perm_options::add);
    // As written: a plain-HTTP provider on this machine, where TLS does not apply.
    const auto local = home.diagnose();
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(), kLocalHttpEndpoint);
    EXPECT_TRUE(is_local_http_endpoint(local.error()));
    EXPECT_FALSE(is_official_endpoint_unavailable(local.error()));
    // The same provider at the TLS fake.
    auto text = kavex::test::read_text(home.codex_home() / "config.toml").value();
    const std::string old = "http://127.0.0.1:18977/v1";
    text.replace(text.find(old), old.size(), provider().origin(Mode::full) + "/v1");
    home.config(text);
    EXPECT_EQ(home.diagnose().error().code(), ErrorCode::CREDENTIAL_MISSING_IN_CONFIG);
    ::setenv("FAKE_KEY", "sk-fixture-0123456789", 1);
    auto d = home.diagnose();
    ::unsetenv("FAKE_KEY");
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->provider_id, "fake");
    EXPECT_EQ(d->endpoint.href(), provider().origin(Mode::full) + "/v1/responses");
    EXPECT_EQ(header(*d, "authorization"), "Bearer sk-fixture-0123456789");
    EXPECT_EQ(probe(d->probe_target()).websocket, "verified");
    EXPECT_EQ(provider().requests(Mode::full).back().header("authorization"), "Bearer sk-fixture-0123456789");
}

}  // namespace
}  // namespace kavex::diagnose
