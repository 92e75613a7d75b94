// The shared fixture of the binding tests, compiled once for all of them.

#include "binding_harness.hpp"

#include <random>

namespace kavex::agents::bindingtest {

SignedInFixture::SignedInFixture(const Setup& setup)
    : pki_(fakes::make_test_pki({std::string(kMainHost), std::string(kBackupHost)})),
      main_(fakes::ScriptedServer::Options{true, pki_}),
      backup_(fakes::ScriptedServer::Options{true, pki_}) {
    std::random_device random;
    root_ = fs::temp_directory_path() / (setup.root_prefix + std::to_string(random()));
    fs::create_directories(root_ / "data");
    point_env_at(root_);
    if (setup.prepare) setup.prepare(root_);
    platform_.sign_in(setup.access_token, "user-1");
    fakes::FakeUserKey key;
    key.id = 7;
    key.secret = setup.keys.at(0);
    key.name = setup.key_name;
    platform_.edit_account("user-1", [&](fakes::FakeAccount& a) { a.user_keys.push_back(key); });
    for (auto* relay : {&main_, &backup_}) {
        for (const auto& k : setup.keys) relay->accept_key(k);
        if (!setup.models.empty()) relay->set_models(setup.models);
    }
    relays_ = {main_.server().port(), backup_.server().port(), pki_.ca_cert_pem, platform_.origin()};
    app_ = load_app(runtime_, relays_);
    EXPECT_TRUE(app_);
    EXPECT_TRUE(store_session(*app_->vault, "user-1"));
}

SignedInFixture::~SignedInFixture() {
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void SignedInFixture::stop() {
    runtime_.shutdown();
    app_.reset();
}

BindingEnv SignedInFixture::clients_env() const {
    const std::string token = platform_.token();
    return installed_clients_env([token]() -> async::Task<Result<SecretString>> { co_return SecretString(token); });
}

settings::CredentialRef SignedInFixture::user_key(std::int64_t id) {
    return settings::CredentialRef{"user", issuer(), "user-1", id, std::nullopt};
}

std::string SignedInFixture::issuer() {
    return runtime_.block_on([](app::App& a) -> async::Task<std::string> {
        auto s = co_await a.settings.read();
        co_return s->issuer;
    }(*app_));
}

settings::Settings SignedInFixture::settings_now() {
    return runtime_.block_on([](app::App& a) -> async::Task<settings::Settings> {
        auto s = co_await a.settings.read();
        co_return *s;
    }(*app_));
}

}  // namespace kavex::agents::bindingtest
