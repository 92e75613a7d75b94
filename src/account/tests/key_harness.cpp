#include "key_harness.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "api/api_client.hpp"
#include "auth/session.hpp"

namespace kavex::account::keytest {

namespace {

struct Kept {
    std::mutex mutex;
    std::vector<std::string> outputs;
    std::set<std::string> secrets;
    std::vector<std::string> folder_texts;
    std::ostringstream log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

Kept& kept() {
    static Kept k;
    return k;
}

// Scans once everything has run: a key text anywhere fails the run.
class LeakScan : public ::testing::Environment {
public:
    void SetUp() override {
        kept().sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(kept().log);
        spdlog::default_logger()->sinks().push_back(kept().sink);
        spdlog::set_level(spdlog::level::trace);
    }
    void TearDown() override {
        std::lock_guard lock(kept().mutex);
        std::vector<std::string> texts = kept().outputs;
        texts.insert(texts.end(), kept().folder_texts.begin(), kept().folder_texts.end());
        texts.push_back(kept().log.str());
        for (const auto& secret : kept().secrets)
            for (const auto& text : texts)
                EXPECT_EQ(text.find(secret), std::string::npos) << "a key text leaked into: " << text.substr(0, 300);
    }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new LeakScan);

}  // namespace

void keep_output(std::string text) {
    std::lock_guard lock(kept().mutex);
    kept().outputs.push_back(std::move(text));
}

void keep_secrets(const std::vector<std::string>& secrets) {
    std::lock_guard lock(kept().mutex);
    for (const auto& s : secrets) kept().secrets.insert(s);
}

void keep_data_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::lock_guard lock(kept().mutex);
        kept().folder_texts.push_back(it->path().string() + ": " + text);
    }
}

KeyHarness::KeyHarness(bool keychain) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("kavex-keys-" + std::string(info->test_suite_name()) + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
    ::unsetenv("KAVEX_VAULT_FILE");
    if (keychain) store_ = std::make_shared<platform::MemoryCredentialStore>();
    app::LoadEnv env;
    auto store = store_;
    env.open_vault = [store](const std::filesystem::path& data) { return open_vault(store, data); };
    app_ = app::App::load(env).value();
    clock_ = std::make_shared<ManualClock>(real_clock().now());
    app_->key_cache->lock().value()->clock = clock_;

    set_client_timeout(std::chrono::milliseconds(5000));
    platform_.sign_in("fake-access-token-0123456789", "user-1");
    store_session("user-1");
}

KeyHarness::~KeyHarness() {
    keep_secrets(platform_.issued_secrets());
    keep_data_folder(root_);
    runtime_.shutdown();
    app_.reset();
    std::filesystem::remove_all(root_);
    ::unsetenv("KAVEX_DATA_DIR");
}

void KeyHarness::store_session(std::optional<std::string> subject) {
    if (!subject) {
        ASSERT_TRUE(vault_delete(*app_->vault, auth::kSessionEntry));
        return;
    }
    auth::Session session;
    session.refresh_token = SecretString("refresh-token-for-tests");
    session.sub = *subject;
    session.family_started_at = 1;
    auto text = auth::write_oidc_session_json(session).value();
    ASSERT_TRUE(vault_put(*app_->vault, auth::kSessionEntry, text.view()));
}

AccessTokenSource KeyHarness::token() const {
    const std::string t = platform_.token();
    return [t]() -> async::Task<Result<SecretString>> { co_return SecretString(t); };
}

std::string KeyHarness::issuer() {
    return runtime_.block_on([](app::App& app) -> async::Task<std::string> {
        auto s = co_await app.settings.read();
        co_return s->issuer;
    }(*app_));
}

std::int64_t KeyHarness::now() {
    return std::chrono::floor<std::chrono::seconds>(real_clock().now()).time_since_epoch().count();
}

void KeyHarness::set_client_timeout(std::chrono::milliseconds total) {
    runtime_.block_on([](app::App& app, std::chrono::milliseconds t, std::string origin,
                         async::asio::any_io_executor ex) -> async::Task<void> {
        http::Network network;
        network.executor = ex;
        network.system_proxy_allowed = false;
        auto follow = api::platform_http_config(true);
        auto no_redirect = api::platform_http_config(false);
        follow.proxy = no_redirect.proxy = {};
        follow.total_timeout = no_redirect.total_timeout = http::Milliseconds(t.count());
        auto held = co_await app.api_client.write();
        *held = api::new_api_client(network, origin, "", follow, no_redirect).value();
    }(*app_, total, platform_.origin(), runtime_.executor()));
}

void KeyHarness::add_key(fakes::FakeUserKey key) {
    keep_secrets({key.secret});
    platform_.edit_account("user-1", [&](fakes::FakeAccount& a) { a.user_keys.push_back(std::move(key)); });
}

}  // namespace kavex::account::keytest
