#pragma once
// A fake relay platform speaking the account API's envelope
// ({"success","message","data"}) under /api/app-account/..., and a fake relay
// line (GET /v1/models, POST /v1/responses). Both run on the scripted server:
// a reply enqueued on server() answers the next request instead of the fake's
// own logic, so a test can script errors, redirects, 204s, HTML bodies and
// Retry-After headers between ordinary answers.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

// One personal key as the platform stores it.
struct FakeUserKey {
    std::int64_t id = 0;
    std::string secret;
    std::string name;
    std::int32_t status = 1;
    std::string group = "default";
    std::int64_t expired_time = -1;
    std::int64_t remain_quota = 0;
    bool unlimited_quota = true;
    bool model_limits_enabled = false;
    std::string model_limits;
    std::optional<std::string> allow_ips;
    bool cross_group_retry = false;
    std::int64_t created_time = 1767225600;
    std::int64_t used_quota = 0;
};

struct FakeCliKey {
    std::int64_t id = 0;
    std::string secret;
    std::string name;
    std::string group;
};

// What the platform holds for one signed-in subject.
struct FakeAccount {
    std::int64_t quota = 500000;
    bool unlimited = false;
    std::int64_t quota_per_unit = 500000;
    std::vector<FakeUserKey> user_keys;
    std::vector<FakeCliKey> cli_keys;
};

class FakePlatform {
public:
    FakePlatform();
    explicit FakePlatform(ScriptedServer::Options options);
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    ScriptedServer& server() { return server_; }

    // The access token that is accepted now and the subject it signs in;
    // any other token gets 401. Switching mid-test signs the old token out.
    void sign_in(std::string token, std::string subject);
    [[nodiscard]] std::string token() const;
    // The account of a subject (made on first use); edited under the fake's lock.
    template <class F>
    void edit_account(const std::string& subject, F&& f) {
        std::lock_guard lock(mutex_);
        f(accounts_[subject]);
    }
    // A few more keys of the subject in different states: disabled, limited
    // quota, several groups in priority order, expiring in a week.
    void seed_demo_keys(const std::string& subject);
    // One more personal key of the subject, given the next id and a secret
    // (which it returns).
    std::string add_user_key(const std::string& subject, FakeUserKey key);
    // Every secret the platform handed out (minted or revealed keys), for
    // tests that look for leaks.
    [[nodiscard]] std::vector<std::string> issued_secrets() const;

    // The announcement items and key options served, as JSON texts.
    void set_announcements_json(std::string items_json);
    void set_key_options_json(std::optional<std::string> data_json);  // none: 404 with an empty body

    // Looked at before the fake's own logic, outside its lock: a reply
    // answers the request instead (a test can script one endpoint while the
    // others keep working), none lets the fake answer. A test may also change
    // its own state here, for example sign another account in mid-request.
    using Intercept = std::function<std::optional<Reply>(const RecordedRequest&)>;
    void set_intercept(Intercept intercept);

    // The next request of this method to this path is carried out and its
    // answer lost: the connection closes without a byte of it, as when a
    // network drops the answer after the request arrived.
    void lose_next_answer(std::string method, std::string path);

    // The platform key prefix of minted and revealed keys.
    static constexpr std::string_view kKeyPrefix = "sk-";

private:
    Reply handle(const RecordedRequest& req);
    Reply route(const RecordedRequest& req, FakeAccount& account);

    mutable std::mutex mutex_;
    std::string token_ = "fake-access-token";
    std::string subject_ = "user-1";
    std::map<std::string, FakeAccount> accounts_;
    std::vector<std::string> issued_;
    std::string announcements_json_;
    std::optional<std::string> key_options_json_;
    std::int64_t next_id_ = 100;
    Intercept intercept_;
    std::vector<std::pair<std::string, std::string>> lose_answers_;  // method, path
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer server_;
};

// A fake relay line. /v1/models lists `models` for an accepted key; a POST to
// /v1/responses streams a completed verification, one to /v1/messages a
// complete Anthropic Messages answer, one to /v1/chat/completions or to a
// Gemini model's :streamGenerateContent the model provider's answer (or any
// of them answers as scripted). Gemini's key comes in x-goog-api-key.
class FakeRelay {
public:
    FakeRelay();
    explicit FakeRelay(ScriptedServer::Options options);
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    ScriptedServer& server() { return server_; }

    void accept_key(std::string key);
    // Also accepted: every key the check accepts (a key made during the test).
    void accept_keys(std::function<bool(const std::string&)> check);
    void set_models(std::vector<std::string> models);

private:
    Reply handle(const RecordedRequest& req);

    mutable std::mutex mutex_;
    std::vector<std::string> keys_;
    std::function<bool(const std::string&)> key_check_;
    std::vector<std::string> models_ = {"gpt-5.1", "claude-opus"};
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer server_;
};

// The SSE events of an answer that completes with `text`, each event one
// segment (responses_answer_events).
std::vector<Segment> completed_responses_events(std::string_view text = "OK", std::string_view id = "resp_1");
// One SSE event "event: NAME\ndata: DATA\n\n" (no event line when name is empty).
std::string sse_event(std::string_view name, std::string_view data);
// {"success":true,"message":"","data":DATA}
std::string envelope_json(std::string_view data_json);
// {"success":false,"message":MESSAGE}
std::string failure_json(std::string_view message);

}  // namespace kavex::fakes
