#pragma once
// An App of its own (temp data folder, file or keychain vault, a stored
// session for "user-1") talking to an in-process fake platform, for the key
// tests. Every result and error a test hands back is kept, and at the end of
// the run everything kept, the data folder and the log are scanned for every
// key text the platform handed out: none may appear.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/identity.hpp"
#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/memory_credential_store.hpp"

namespace kavex::account::keytest {

// Text that reached a user (results, errors); scanned at the end.
void keep_output(std::string text);
void keep_secrets(const std::vector<std::string>& secrets);
void keep_data_folder(const std::filesystem::path& folder);

class KeyHarness : public ::testing::Test {
protected:
    explicit KeyHarness(bool keychain = false);
    ~KeyHarness() override;

    template <class T>
    T run(async::Task<T> task) {
        T out = runtime_.block_on(std::move(task));
        if constexpr (requires { out.has_value(); out.error().code(); }) {
            if (!out) keep_output(out.error().to_json_text());
            // What the front end would be given (a revealed key is not handed to it).
            using V = std::decay_t<decltype(*out)>;
            if constexpr (requires { sizeof(json::Codec<V>); } && !std::is_same_v<V, SecretString>)
                if (out) keep_output(json::to_compact(*out).value_or(""));
        }
        return out;
    }
    // The stored session's subject (signs "user-1" in; none signs out).
    void store_session(std::optional<std::string> subject);
    [[nodiscard]] AccessTokenSource token() const;
    [[nodiscard]] std::string issuer();
    // Unix seconds of the wall clock.
    static std::int64_t now();
    void set_client_timeout(std::chrono::milliseconds total);
    std::size_t platform_requests() { return platform_.server().request_count(); }
    std::vector<fakes::RecordedRequest> requests() { return platform_.server().requests(); }
    void add_key(fakes::FakeUserKey key);

    std::filesystem::path root_;
    std::shared_ptr<platform::MemoryCredentialStore> store_;
    std::shared_ptr<ManualClock> clock_;
    async::Runtime runtime_{2, 2};
    fakes::FakePlatform platform_;
    std::shared_ptr<app::App> app_;
};

}  // namespace kavex::account::keytest
