#include "fakes/official_auth.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace kavex::fakes {

namespace {

std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> form_fields(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos) out[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    }
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string fake_token(const std::string& payload_json) {
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload_json) + ".c2ln";
}

std::string fake_id_token(const ChatGptIdentity& who) {
    std::string auth = who.workspace ? fmt::format(R"(,"https://api.openai.com/auth":{{"chatgpt_account_id":{}}})",
                                                   json_str(*who.workspace))
                                     : std::string();
    return fake_token(fmt::format(R"({{"sub":{},"email":{}{}}})", json_str(who.sub), json_str(who.email), auth));
}

std::string fake_access_token(std::int64_t exp) { return fake_token(fmt::format(R"({{"exp":{}}})", exp)); }

FakeOfficialAuth::FakeOfficialAuth(std::string client_id) : client_id_(std::move(client_id)) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void FakeOfficialAuth::add_refresh_token(const std::string& refresh_token, ChatGptIdentity who) {
    std::lock_guard g(lock_);
    refresh_tokens_[refresh_token] = std::move(who);
}

void FakeOfficialAuth::add_github_token(const std::string& token) {
    std::lock_guard g(lock_);
    github_tokens_.push_back(token);
}

void FakeOfficialAuth::set_knobs(OfficialAuthKnobs knobs) {
    std::lock_guard g(lock_);
    knobs_ = std::move(knobs);
}

Reply FakeOfficialAuth::answer(const RecordedRequest& r) {
    OfficialAuthKnobs knobs;
    {
        std::lock_guard g(lock_);
        knobs = knobs_;
    }
    if (knobs.delay.count() > 0) std::this_thread::sleep_for(knobs.delay);
    std::lock_guard g(lock_);
    const std::uint64_t n = ++issued_;

    if (r.method == "POST" && r.target == "/oauth/token") {
        auto fields = form_fields(r.body);
        if (fields["grant_type"] != "refresh_token" || fields["client_id"] != client_id_)
            return Reply::json(400, R"({"error":"invalid_request"})");
        auto known = refresh_tokens_.find(fields["refresh_token"]);
        if (known == refresh_tokens_.end()) return Reply::json(401, R"({"error":"invalid_grant"})");
        if (knobs.token_status < 200 || knobs.token_status > 299)
            return Reply::json(knobs.token_status, R"({"error":"server_error"})");
        ChatGptIdentity who = known->second;
        std::string refresh;
        if (knobs.rotate_refresh) {
            std::string next = fmt::format("refresh-{}", n);
            refresh_tokens_[next] = who;
            refresh = fmt::format(R"(,"refresh_token":{})", json_str(next));
        }
        return Reply::json(200, fmt::format(R"({{"access_token":{},"id_token":{}{},"expires_in":{}}})",
                                            json_str(fake_access_token(unix_now() + knobs.access_lifetime)),
                                            json_str(fake_id_token(who)), refresh, knobs.access_lifetime));
    }
    if (r.method == "GET" && r.target == "/copilot_internal/v2/token") {
        auto auth = r.header("authorization").value_or("");
        const bool known = auth.starts_with("token ") &&
                           std::find(github_tokens_.begin(), github_tokens_.end(), auth.substr(6)) != github_tokens_.end();
        if (!known) return Reply::json(401, R"({"message":"Bad credentials"})");
        if (knobs.copilot_status < 200 || knobs.copilot_status > 299)
            return Reply::json(knobs.copilot_status, R"({"message":"no Copilot subscription"})");
        std::string body = fmt::format(R"({{"token":"copilot-{}")", n);
        if (knobs.copilot_expires_at) body += fmt::format(R"(,"expires_at":{})", *knobs.copilot_expires_at);
        if (knobs.copilot_api) body += fmt::format(R"(,"endpoints":{{"api":{}}})", json_str(*knobs.copilot_api));
        return Reply::json(200, body + "}");
    }
    return Reply::json(404, R"({"error":"not_found"})");
}

}  // namespace kavex::fakes
