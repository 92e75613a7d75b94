/*
 * Answers an account API and a model API from memory, each through a handler set on a scripted
 * server. FakePlatform::handle() lets an intercept answer first, then checks the path and the
 * bearer token, and passes the request with the signed-in subject's account to route(), which
 * reads or changes the key lists and builds JSON in a common envelope. FakeRelay::handle() checks
 * the key before it looks at the path and then serves a model list or canned streams. In both
 * classes one mutex guards the state that the setters and the handler share.
 */
#include "fakes/fake_platform.hpp"

#include "fakes/model_provider.hpp"

#include <algorithm>
#include <charconv>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/url.hpp"

namespace kavex::fakes {

namespace {

using json::Value;

// Goes through the JSON writer, so quotes and line breaks in the text come out escaped.
std::string quoted(std::string_view s) { return json::compact_text(Value(s)); }

Reply ok(const Value& data) { return Reply::json(200, envelope_json(json::compact_text(data))); }
Reply ok_empty() { return Reply::json(200, R"({"success":true,"message":""})"); }
// The failure is told twice, by the HTTP status and by success being false in the body.
Reply refused(int status, std::string_view message) { return Reply::json(status, failure_json(message)); }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The first parameter of that name wins. A missing parameter and an empty one both give an empty
// string, so callers can't tell them apart.
std::string query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    for (auto& [k, v] : url::form_urldecode(target.substr(q + 1)))
        if (k == name) return v;
    return {};
}

// Text after the digits is allowed: with the prefix "/api/app-account/keys/" the path
// "/api/app-account/keys/12/key" gives 12. No digits, as in "options", or a number too big for 64
// bits gives nullopt.
std::optional<std::int64_t> number_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return v;
}

// Carries the secret in masked form; the full text comes from the POST route ending in "/key". An
// unset allow_ips becomes null, which differs from an empty string.
Value user_key_value(const FakeUserKey& k) {
    json::Object o;
    o.insert_or_assign("id", Value(static_cast<long long>(k.id)));
    o.insert_or_assign("key", Value(mask_secret(k.secret)));
    o.insert_or_assign("status", Value(k.status));
    o.insert_or_assign("name", Value(k.name));
    o.insert_or_assign("created_time", Value(static_cast<long long>(k.created_time)));
    o.insert_or_assign("accessed_time", Value(0));
    o.insert_or_assign("expired_time", Value(static_cast<long long>(k.expired_time)));
    o.insert_or_assign("remain_quota", Value(static_cast<long long>(k.remain_quota)));
    o.insert_or_assign("unlimited_quota", Value(k.unlimited_quota));
    o.insert_or_assign("model_limits_enabled", Value(k.model_limits_enabled));
    o.insert_or_assign("model_limits", Value(k.model_limits));
    o.insert_or_assign("allow_ips", k.allow_ips ? Value(*k.allow_ips) : Value());
    o.insert_or_assign("used_quota", Value(static_cast<long long>(k.used_quota)));
    o.insert_or_assign("group", Value(k.group));
    o.insert_or_assign("cross_group_retry", Value(k.cross_group_retry));
    return Value(std::move(o));
}

// Masked like the user keys. The route that creates a CLI key adds the full secret to this object
// itself.
Value cli_key_value(const FakeCliKey& k) {
    json::Object o;
    o.insert_or_assign("key_id", Value(static_cast<long long>(k.id)));
    o.insert_or_assign("name", Value(k.name));
    o.insert_or_assign("group", Value(k.group));
    o.insert_or_assign("status", Value(1));
    o.insert_or_assign("masked_key", Value(mask_secret(k.secret)));
    o.insert_or_assign("created_time", Value(1767225600));
    return Value(std::move(o));
}

// A key text that looks like the platform's: the prefix and 48 letters and digits.
std::string new_secret(std::int64_t id) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s(FakePlatform::kKeyPrefix);
    // The text depends on the id alone, so a given id has the same secret in each run. The odd
    // factor keeps x nonzero for ids from 0 up; an xorshift state of zero would stay zero and give
    // 48 times the letter a.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(id + 1);
    for (int i = 0; i < 48; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s.push_back(alphabet[x % alphabet.size()]);
    }
    return s;
}

// The period and offset are echoed, the figures are fixed and agree with each other: 120 + 80 =
// 200 tokens, 2 + 1 = 3 requests, 2 of 3 is 66.67 percent and 30 of 120 cached is 25 percent.
// Change one and its sums must follow. The end lies seven days of 86400 seconds after the start.
Value analytics_value(std::string_view period, std::int32_t tz) {
    json::Object o;
    o.insert_or_assign("scope", Value("account"));
    o.insert_or_assign("period", Value(period));
    o.insert_or_assign("start_timestamp", Value(1767225600));
    o.insert_or_assign("end_timestamp", Value(1767225600 + 7 * 86400));
    o.insert_or_assign("timezone_offset_minutes", Value(tz));
    o.insert_or_assign("generated_at", Value("2026-01-08T00:00:00Z"));
    o.insert_or_assign("input_tokens", Value(120));
    o.insert_or_assign("output_tokens", Value(80));
    o.insert_or_assign("total_tokens", Value(200));
    o.insert_or_assign("cached_input_tokens", Value(30));
    o.insert_or_assign("cache_write_tokens", Value(5));
    o.insert_or_assign("cache_rate_denominator", Value(120));
    o.insert_or_assign("successful_requests", Value(2));
    o.insert_or_assign("failed_requests", Value(1));
    o.insert_or_assign("total_requests", Value(3));
    o.insert_or_assign("success_rate", Value(66.67));
    o.insert_or_assign("cache_hit_rate", Value(25.0));
    return Value(std::move(o));
}

// The whole data object of the options route; the pieces join into one JSON text. A replacement
// given to set_key_options_json() has to be a complete object like this, since the route adds just
// the envelope.
constexpr std::string_view kDefaultKeyOptions =
    R"({"schema_version":1,"scope":"personal_keys","available":true,)"
    R"("groups":[{"id":"default","name":"Default","description":"General use","ratio":1,"models":["gpt-5.1"]},)"
    R"({"id":"auto","name":"Auto","ratio":1.5}],"models":["gpt-5.1","claude-opus"],)"
    R"("policy":{"allow_empty_group":false,"auto_group":"auto","retry_with_multiple_groups":true,)"
    R"("retry_with_auto_group":true},"capabilities":{"groups_read":true,"groups_write":true,"models_read":true}})";

// A bare array: the announcements route puts it under "items" before it adds the envelope.
constexpr std::string_view kDefaultAnnouncements =
    R"([{"id":"welcome","title":"欢迎","content":"平台公告：新线路已开放。","published_at":"2026-01-01T08:00:00+08:00"}])";

}  // namespace

// The data is spliced in unparsed, so it has to be valid JSON already: "5" gives a body ending in
// "data":5}, and an empty text would give a broken one.
std::string envelope_json(std::string_view data_json) {
    return R"({"success":true,"message":"","data":)" + std::string(data_json) + "}";
}

std::string failure_json(std::string_view message) { return R"({"success":false,"message":)" + quoted(message) + "}"; }

// The blank line at the end is what closes an event. The name "a" with data "{}" gives "event: a",
// "data: {}" and that blank line; an empty name leaves the first line out. The data must hold no
// line break, as just its first line gets the "data: " prefix.
std::string sse_event(std::string_view name, std::string_view data) {
    std::string out;
    if (!name.empty()) out += "event: " + std::string(name) + "\n";
    out += "data: " + std::string(data) + "\n\n";
    return out;
}

// Each event becomes a segment of its own, in the order given. Mind the argument order, which is
// text first here and id first in the call below.
std::vector<Segment> completed_responses_events(std::string_view text, std::string_view id) {
    std::vector<Segment> out;
    for (auto& event : responses_answer_events(id, text)) out.push_back({std::move(event)});
    return out;
}

// ---------------------------------------------------------------------------

FakePlatform::FakePlatform() : FakePlatform(ScriptedServer::Options{}) {}

// Starts with one key in the default subject's account, whose id 1 is set by hand instead of being
// taken from next_id_. The handler is set last, so the requests it answers find that key. It
// captures this, so the object has to outlive the serving.
FakePlatform::FakePlatform(ScriptedServer::Options options)
    : announcements_json_(kDefaultAnnouncements), key_options_json_(kDefaultKeyOptions), server_(std::move(options)) {
    FakeAccount& a = accounts_[subject_];
    FakeUserKey first;
    first.id = 1;
    first.secret = new_secret(1);
    first.name = "Kavex desktop";
    a.user_keys.push_back(first);
    issued_.push_back(first.secret);
    server_.set_handler([this](const RecordedRequest& req) { return handle(req); });
}

void FakePlatform::seed_demo_keys(const std::string& subject) {
    std::lock_guard lock(mutex_);
    FakeAccount& a = accounts_[subject];
    // The id and secret are assigned before `change` runs, so a change sets just the other fields.
    // The secret is recorded before k is moved from, which could leave it empty.
    auto add = [&](std::string name, auto&& change) {
        FakeUserKey k;
        k.id = next_id_++;
        k.secret = new_secret(k.id);
        k.name = std::move(name);
        change(k);
        issued_.push_back(k.secret);
        a.user_keys.push_back(std::move(k));
    };
    // Several groups are kept as the text of a JSON array within the one group string; "临时演示"
    // below shows the plain form with a single name.
    add("工作用 Codex", [](FakeUserKey& k) { k.group = R"(["default","auto"])"; });
    add("测试机", [](FakeUserKey& k) {
        k.unlimited_quota = false;
        k.remain_quota = 1250000;
    });
    add("已停用的旧密钥", [](FakeUserKey& k) { k.status = 2; });
    add("临时演示", [](FakeUserKey& k) {
        k.group = "auto";
        k.expired_time = 1767225600 + 400 * 86400;
        k.model_limits_enabled = true;
        k.model_limits = "gpt-5.1,claude-opus";
    });
}

// The id and secret in the passed key are overwritten and its other fields kept. The return value
// is the full secret, which the list route shows masked. An unknown subject gets a new account.
std::string FakePlatform::add_user_key(const std::string& subject, FakeUserKey key) {
    std::lock_guard lock(mutex_);
    key.id = next_id_++;
    key.secret = new_secret(key.id);
    issued_.push_back(key.secret);
    accounts_[subject].user_keys.push_back(key);
    return key.secret;
}

// Switches the one token that is accepted and the account it leads to. Requests with the former
// token get 401 from then on, while the former subject's account stays and is served again once
// that subject signs in.
void FakePlatform::sign_in(std::string token, std::string subject) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    subject_ = std::move(subject);
}

std::string FakePlatform::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

// Deleting a key does not take its secret out of this list.
std::vector<std::string> FakePlatform::issued_secrets() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

void FakePlatform::set_announcements_json(std::string items_json) {
    std::lock_guard lock(mutex_);
    announcements_json_ = std::move(items_json);
}

// With nullopt the options route answers an empty 404 instead of an envelope.
void FakePlatform::set_key_options_json(std::optional<std::string> data_json) {
    std::lock_guard lock(mutex_);
    key_options_json_ = std::move(data_json);
}

void FakePlatform::set_intercept(Intercept intercept) {
    std::lock_guard lock(mutex_);
    intercept_ = std::move(intercept);
}

Reply FakePlatform::handle(const RecordedRequest& req) {
    Intercept intercept;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the lock: an intercept may then call token(),
        // add_user_key() and other methods that lock mutex_ themselves.
        intercept = intercept_;
    }
    if (intercept) {
        // An intercept comes before the path and token checks, so it can replace any answer.
        // Returning nothing lets the request go on as usual.
        if (auto reply = intercept(req)) return std::move(*reply);
    }
    std::lock_guard lock(mutex_);
    if (!path_of(req.target).starts_with("/api/app-account/")) return Reply::text(404, "not found");
    auto auth = req.header("authorization");
    if (!auth || *auth != "Bearer " + token_) return refused(401, "access_token_invalid: invalid or expired token");
    // Held under mutex_ for the whole call, since route() changes the account without locking. A
    // subject without an account gets an empty one here.
    Reply reply = route(req, accounts_[subject_]);
    // Looked up after route() has done its work: a lost POST to the keys route has created its
    // key, but the client sees a hang-up and can't know. Requests refused above do not use up an
    // entry.
    const auto lost = std::find(lose_answers_.begin(), lose_answers_.end(),
                                std::pair<std::string, std::string>(req.method, std::string(path_of(req.target))));
    if (lost == lose_answers_.end()) return reply;
    lose_answers_.erase(lost);
    return Reply::hanging_up();
}

void FakePlatform::lose_next_answer(std::string method, std::string path) {
    std::lock_guard lock(mutex_);
    // Each entry loses one answer, so adding the same pair twice loses two. The path must come
    // without a query, as handle() compares it with the query cut off.
    lose_answers_.emplace_back(std::move(method), std::move(path));
}

// Tries the exact paths first and the paths with an id in them last; what fits none gets 404. The
// caller must hold mutex_ and have checked the token.
Reply FakePlatform::route(const RecordedRequest& req, FakeAccount& account) {
    const std::string_view path = path_of(req.target);
    const std::string& m = req.method;
    constexpr std::string_view keys_prefix = "/api/app-account/keys/";

    if (m == "GET" && path == "/api/app-account/quota") {
        json::Object o;
        o.insert_or_assign("quota", Value(static_cast<long long>(account.quota)));
        o.insert_or_assign("unlimited", Value(account.unlimited));
        o.insert_or_assign("quota_per_unit", Value(static_cast<long long>(account.quota_per_unit)));
        return ok(Value(std::move(o)));
    }
    if (m == "GET" && path == "/api/app-account/models") {
        return Reply::json(200, envelope_json(R"({"default":{"models":["gpt-5.1","claude-opus"]},)"
                                              R"("auto":{"models":["gpt-5.1"],"image_generation_models":["img-1"]}})"));
    }
    if (m == "GET" && path == "/api/app-account/cli-keys") {
        json::Array keys;
        for (const auto& k : account.cli_keys) keys.push_back(cli_key_value(k));
        json::Object o;
        o.insert_or_assign("keys", Value(std::move(keys)));
        return ok(Value(std::move(o)));
    }
    if (m == "POST" && path == "/api/app-account/cli-key") {
        auto body = json::parse_json_value(req.body);
        if (!body || !body->get("device_label") || !body->get("device_label")->is_string())
            return refused(400, "device_label is required");
        FakeCliKey k;
        k.id = next_id_++;
        k.secret = new_secret(k.id);
        k.name = std::string(body->get("device_label")->as_str());
        if (const Value* g = body->get("group")) k.group = std::string(g->as_str());
        account.cli_keys.push_back(k);
        issued_.push_back(k.secret);
        // The answer that creates the key is where a CLI key's full secret is given out; the list
        // route has it masked under "masked_key" and no "key" member.
        Value v = cli_key_value(k);
        v.as_object_mut().insert_or_assign("key", Value(k.secret));
        return ok(v);
    }
    if (m == "DELETE") {
        if (auto id = number_after(path, "/api/app-account/cli-keys/")) {
            auto before = account.cli_keys.size();
            std::erase_if(account.cli_keys, [&](const FakeCliKey& k) { return k.id == *id; });
            // An unchanged size means no key had that id, so deleting the same key twice gives 400
            // the second time. Other DELETE paths go on to the user key routes below.
            if (account.cli_keys.size() == before) return refused(400, "key not found");
            return ok_empty();
        }
    }
    if (m == "GET" && path == "/api/app-account/announcements")
        return Reply::json(200, envelope_json(R"({"items":)" + announcements_json_ + "}"));
    if (m == "GET" && path == "/api/app-account/analytics") {
        std::string period = query_param(req.target, "period");
        // Stays 0 when the parameter is missing or no number, since from_chars then leaves it
        // alone; "-300" gives -300.
        std::int32_t tz = 0;
        std::string tz_text = query_param(req.target, "tz_offset_minutes");
        std::from_chars(tz_text.data(), tz_text.data() + tz_text.size(), tz);
        return ok(analytics_value(period, tz));
    }
    if (m == "GET" && path == "/api/app-account/keys/options") {
        if (!key_options_json_) return Reply::empty(404);
        return Reply::json(200, envelope_json(*key_options_json_));
    }
    if (m == "GET" && path == "/api/app-account/keys") {
        // atoi gives 0 for a missing or unreadable number, which max raises to 1, so a request
        // without page_size gets one key a page. With 5 keys, p=2 and page_size=2 start at index 2
        // and return the third and fourth; total stays 5. A page past the end has no items.
        int page = std::max(1, std::atoi(query_param(req.target, "p").c_str()));
        int size = std::max(1, std::atoi(query_param(req.target, "page_size").c_str()));
        json::Array items;
        for (std::size_t i = static_cast<std::size_t>((page - 1) * size);
             i < account.user_keys.size() && items.size() < static_cast<std::size_t>(size); ++i)
            items.push_back(user_key_value(account.user_keys[i]));
        json::Object o;
        o.insert_or_assign("page", Value(page));
        o.insert_or_assign("page_size", Value(size));
        o.insert_or_assign("total", Value(static_cast<unsigned long long>(account.user_keys.size())));
        o.insert_or_assign("items", Value(std::move(items)));
        return ok(Value(std::move(o)));
    }
    if (m == "POST" && path == "/api/app-account/keys") {
        auto body = json::parse_json_value(req.body);
        if (!body || !body->get("name") || !body->get("name")->is_string()) return refused(400, "name is required");
        FakeUserKey k;
        k.id = next_id_++;
        k.secret = new_secret(k.id);
        k.name = std::string(body->get("name")->as_str());
        // Fields left out of the body fall back to the group "default", an expired_time of -1, a
        // limited quota and 0 remaining.
        k.group = std::string((*body)["group"].as_str("default"));
        k.expired_time = (*body)["expired_time"].as_i64().value_or(-1);
        k.unlimited_quota = (*body)["unlimited_quota"].as_bool(false);
        k.remain_quota = (*body)["remain_quota"].as_i64().value_or(0);
        account.user_keys.push_back(k);
        issued_.push_back(k.secret);
        // The answer has no secret, not even masked; a client fetches it with a POST to the new
        // id's "/key" path.
        json::Object o;
        o.insert_or_assign("id", Value(static_cast<long long>(k.id)));
        o.insert_or_assign("name", Value(k.name));
        o.insert_or_assign("status", Value(k.status));
        o.insert_or_assign("group", Value(k.group));
        return ok(Value(std::move(o)));
    }
    if (m == "PUT" && path == "/api/app-account/keys") {
        auto body = json::parse_json_value(req.body);
        if (!body) return refused(400, "invalid body");
        auto id = (*body)["id"].as_i64();
        // The id comes from the body, not the path. Without one the test fails for each key, and
        // the request ends as "key not found".
        auto it = std::find_if(account.user_keys.begin(), account.user_keys.end(),
                               [&](const FakeUserKey& k) { return id && k.id == *id; });
        if (it == account.user_keys.end()) return refused(400, "key not found");
        it->status = static_cast<std::int32_t>((*body)["status"].as_i64().value_or(it->status));
        // The status above is applied in both modes. With status_only=true other fields in the
        // body are ignored; otherwise a field that is left out keeps its value.
        if (query_param(req.target, "status_only") != "true") {
            it->name = std::string((*body)["name"].as_str(it->name));
            it->group = std::string((*body)["group"].as_str(it->group));
            it->expired_time = (*body)["expired_time"].as_i64().value_or(it->expired_time);
            it->remain_quota = (*body)["remain_quota"].as_i64().value_or(it->remain_quota);
            it->unlimited_quota = (*body)["unlimited_quota"].as_bool(it->unlimited_quota);
            it->model_limits_enabled = (*body)["model_limits_enabled"].as_bool(it->model_limits_enabled);
            it->model_limits = std::string((*body)["model_limits"].as_str(it->model_limits));
            it->cross_group_retry = (*body)["cross_group_retry"].as_bool(it->cross_group_retry);
            // Three cases: a missing allow_ips keeps the old list, null clears it and a text
            // replaces it. A plain fallback value could not tell the first two apart.
            if (body->get("allow_ips"))
                it->allow_ips = (*body)["allow_ips"].is_null() ? std::nullopt
                                                              : std::optional<std::string>((*body)["allow_ips"].as_str());
        }
        return ok(user_key_value(*it));
    }
    // Serves both "/keys/7" and "/keys/7/key": number_after() reads 7 from either, and the ending
    // decides whether the full secret is asked for.
    if (auto id = number_after(path, keys_prefix)) {
        auto it = std::find_if(account.user_keys.begin(), account.user_keys.end(),
                               [&](const FakeUserKey& k) { return k.id == *id; });
        std::string rest(path.substr(keys_prefix.size()));
        bool reveal = rest.ends_with("/key");
        // Checked before the method, so an unknown id gives 400 for each method that gets here. A
        // known id with a method not handled below gives the final 404.
        if (it == account.user_keys.end()) return refused(400, "key not found");
        if (m == "GET" && !reveal) return ok(user_key_value(*it));
        if (m == "DELETE" && !reveal) {
            account.user_keys.erase(it);
            return ok_empty();
        }
        if (m == "POST" && reveal) {
            json::Object o;
            o.insert_or_assign("key", Value(it->secret));
            return ok(Value(std::move(o)));
        }
    }
    return Reply::text(404, "not found");
}

// ---------------------------------------------------------------------------

FakeRelay::FakeRelay() : FakeRelay(ScriptedServer::Options{}) {}

FakeRelay::FakeRelay(ScriptedServer::Options options) : server_(std::move(options)) {
    server_.set_handler([this](const RecordedRequest& req) { return handle(req); });
}

// Adds to the accepted keys. Until a key or a check is given, each request gets 401.
void FakeRelay::accept_key(std::string key) {
    std::lock_guard lock(mutex_);
    keys_.push_back(std::move(key));
}

void FakeRelay::accept_keys(std::function<bool(const std::string&)> check) {
    // The check later runs while handle() holds mutex_, so it must not call back into methods here
    // that lock it.
    std::lock_guard lock(mutex_);
    key_check_ = std::move(check);
}

void FakeRelay::set_models(std::vector<std::string> models) {
    // Replaces the whole list, and the next GET of "/v1/models" shows it.
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

Reply FakeRelay::handle(const RecordedRequest& req) {
    std::lock_guard lock(mutex_);
    auto auth = req.header("authorization");
    bool accepted = false;
    // Gemini's native requests carry the key in their own header.
    auto goog = req.header("x-goog-api-key");
    for (const auto& k : keys_)
        if ((auth && *auth == "Bearer " + k) || (goog && *goog == k)) accepted = true;
    // Asked when no listed key matched, and given the token without the 7 characters of "Bearer ".
    // A key in x-goog-api-key is compared with the listed keys alone.
    if (!accepted && key_check_ && auth && auth->starts_with("Bearer ")) accepted = key_check_(auth->substr(7));
    if (!accepted)
        return Reply::json(401, R"({"error":{"message":"invalid api key","type":"invalid_request_error","code":"invalid_api_key"}})");
    std::string_view path = path_of(req.target);
    if (req.method == "GET" && path == "/v1/models") {
        json::Array data;
        for (const auto& m : models_) {
            json::Object o;
            o.insert_or_assign("id", Value(m));
            o.insert_or_assign("object", Value("model"));
            data.push_back(Value(std::move(o)));
        }
        json::Object body;
        body.insert_or_assign("object", Value("list"));
        body.insert_or_assign("data", Value(std::move(data)));
        return Reply::json(200, json::compact_text(Value(std::move(body))));
    }
    if (req.method == "POST" && path == "/v1/responses") return Reply::sse(completed_responses_events());
    // The same path as the POST above, but a GET is taken as an attempt to open a WebSocket and is
    // turned down, which leaves the client the streamed POST.
    if (req.method == "GET" && path == "/v1/responses") return websocket_upgrade_refused();
    // Claude Code's verification: the model provider's Anthropic Messages stream.
    if (req.method == "POST" && path == "/v1/messages") return model_provider_reply(req, Persona{}, ProviderKnobs{});
    // The further clients' checks: Chat Completions and Gemini's native stream.
    if (req.method == "POST" && (path == "/v1/chat/completions" ||
                                 (path.starts_with("/v1beta/models/") && path.ends_with(":streamGenerateContent"))))
        return model_provider_reply(req, Persona{}, ProviderKnobs{});
    return Reply::text(404, "not found");
}

}  // namespace kavex::fakes
