/*
 * Plays the sign-in servers of ChatGPT and GitHub on one scripted server: device codes are handed
 * out, polled, approved or denied, and then turned into tokens. Requests enter through one router,
 * which copies the knobs, waits out the delay and holds the lock while a handler works on the
 * shared maps. A ChatGPT sign-in runs from device to one-time code to access and refresh tokens; a
 * GitHub one runs from device straight to a token, which then opens the user and Copilot
 * endpoints. One counter numbers whatever is issued, so names stay distinct but need not be
 * consecutive.
 */
#include "fakes/official_auth.hpp"

#include <algorithm>
#include <string_view>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace kavex::fakes {

namespace {

// Encodes three bytes as four characters and leaves out the "=" padding, as the parts of a JWT
// require. A rest of one byte gives two characters and a rest of two gives three: "M" becomes
// "TQ".
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter where char is signed: a byte above 0x7F would
        // otherwise extend its sign over the bits of its neighbours.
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

// A form field's text: "+" is a space, "%XY" escapes decoded.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            // Expects two hex digits, so "%2F" becomes "/". A percent sign with fewer than two
            // characters after it doesn't get here and is copied as it stands.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value: "a=1%262" gives "1&2".
// A pair without "=" is dropped, a repeated name keeps its last value, and just the first "="
// separates, so "a=b=c" gives "b=c".
std::map<std::string, std::string> form_fields(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos) out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    }
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The string value of a top-level member of a small JSON object (our own
// requests: compact, no escapes in the values the fake reads).
std::optional<std::string> json_member(std::string_view body, std::string_view key) {
    // Looks for the quoted key as text and takes its first occurrence at whatever depth, so the
    // key must not appear earlier in the body as a value or in a nested object.
    const std::string quoted = "\"" + std::string(key) + "\"";
    auto at = body.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    at = body.find(':', at + quoted.size());
    if (at == std::string_view::npos) return std::nullopt;
    at = body.find_first_not_of(" \t\r\n", at + 1);
    // A number, null or object counts as absent, just like a missing key.
    if (at == std::string_view::npos || body[at] != '"') return std::nullopt;
    const auto end = body.find('"', at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(at + 1, end - at - 1));
}

}  // namespace

// Joins header, payload and a third part that is the same for each token and not computed from the
// payload. A client can read the claims, but a signature check has nothing to verify.
std::string fake_token(const std::string& payload_json) {
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload_json) + ".c2ln";
}

std::string fake_id_token(const ChatGptIdentity& who) {
    // The fragment starts with its own comma because it follows the email claim. Without a
    // workspace the token simply lacks the account claim.
    std::string auth = who.workspace ? fmt::format(R"(,"https://api.openai.com/auth":{{"chatgpt_account_id":{}}})",
                                                   json_str(*who.workspace))
                                     : std::string();
    return fake_token(fmt::format(R"({{"sub":{},"email":{}{}}})", json_str(who.sub), json_str(who.email), auth));
}

// Carries the expiry alone, in Unix seconds; who signed in is told by the id token.
std::string fake_access_token(std::int64_t exp) { return fake_token(fmt::format(R"({{"exp":{}}})", exp)); }

FakeOfficialAuth::FakeOfficialAuth(std::string client_id, std::string github_client_id)
    : client_id_(std::move(client_id)), github_client_id_(std::move(github_client_id)) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

// Makes a refresh token known without a sign-in, so a test can start at the refresh grant. Adding
// the same token again replaces its identity.
void FakeOfficialAuth::add_refresh_token(const std::string& refresh_token, ChatGptIdentity who) {
    std::lock_guard g(lock_);
    refresh_tokens_[refresh_token] = std::move(who);
}

// A token stored without a user is still a known one: GET /user refuses it with 401, while the
// Copilot exchange accepts it.
void FakeOfficialAuth::add_github_token(const std::string& token, std::optional<GitHubUser> user) {
    std::lock_guard g(lock_);
    github_tokens_[token] = std::move(user);
}

void FakeOfficialAuth::set_knobs(OfficialAuthKnobs knobs) {
    std::lock_guard g(lock_);
    knobs_ = std::move(knobs);
}

// Confirms a ChatGPT device; the overload for a GitHub user matches GitHub devices alone, so a
// code of the other kind returns false. The search walks all devices because the map is keyed by
// device code, while the caller knows the user code.
bool FakeOfficialAuth::approve(const std::string& user_code, ChatGptIdentity who) {
    std::lock_guard g(lock_);
    for (auto& [code, d] : devices_)
        if (d.user_code == user_code && !d.github) {
            d.state = Device::State::Approved;
            d.who = std::move(who);
            return true;
        }
    return false;
}

bool FakeOfficialAuth::approve(const std::string& user_code, GitHubUser user) {
    std::lock_guard g(lock_);
    for (auto& [code, d] : devices_)
        if (d.user_code == user_code && d.github) {
            d.state = Device::State::Approved;
            d.user = std::move(user);
            return true;
        }
    return false;
}

// Works on both kinds of device. The poll handlers test for denial before anything else about the
// state, so it also overrides an earlier approval.
bool FakeOfficialAuth::deny(const std::string& user_code) {
    std::lock_guard g(lock_);
    for (auto& [code, d] : devices_)
        if (d.user_code == user_code) {
            d.state = Device::State::Denied;
            return true;
        }
    return false;
}

std::vector<std::string> FakeOfficialAuth::user_codes() const {
    std::lock_guard g(lock_);
    return user_codes_;
}

// Takes no lock itself: the caller must hold it, and must not use the returned pointer after
// releasing it.
FakeOfficialAuth::Device* FakeOfficialAuth::find_device(const std::string& device_code) {
    auto it = devices_.find(device_code);
    return it == devices_.end() ? nullptr : &it->second;
}

// Runs before the handlers look at the state, so the poll that passes the limit is already
// answered as approved. With approve_after_polls at 2, polls one and two stay pending and the
// third succeeds. Testing for Pending keeps a manual approval or denial from being overwritten.
void FakeOfficialAuth::count_poll(Device& d, const OfficialAuthKnobs& knobs) {
    ++d.polls;
    if (d.state == Device::State::Pending && knobs.approve_after_polls && d.polls > *knobs.approve_after_polls) {
        d.state = Device::State::Approved;
        d.who = knobs.auto_identity;
        d.user = knobs.auto_user;
    }
}

Reply FakeOfficialAuth::chatgpt_tokens(const ChatGptIdentity& who, std::optional<std::string> refresh,
                                       const OfficialAuthKnobs& knobs) {
    // Stays empty when no new refresh token is issued, and the answer then has no such member: the
    // client has to go on using the one it holds.
    std::string member;
    if (refresh) {
        refresh_tokens_[*refresh] = who;
        member = fmt::format(R"(,"refresh_token":{})", json_str(*refresh));
    }
    return Reply::json(200, fmt::format(R"({{"access_token":{},"id_token":{}{},"expires_in":{}}})",
                                        json_str(fake_access_token(unix_now() + knobs.access_lifetime)),
                                        json_str(fake_id_token(who)), member, knobs.access_lifetime));
}

// As the OpenAI sign-in answers: the interval as a decimal text.
Reply FakeOfficialAuth::openai_start(const RecordedRequest& r) {
    // A missing client_id yields an empty optional, which is unequal to the expected id and so is
    // refused as well.
    if (json_member(r.body, "client_id") != client_id_) return Reply::json(400, R"({"error":"invalid_client"})");
    const std::uint64_t n = ++issued_;
    Device d;
    d.user_code = fmt::format("CODX-{:04}", n);
    const std::string device = fmt::format("deviceauth_{}", n);
    user_codes_.push_back(d.user_code);
    // The body is built before the device is moved into the map, because it still reads the user
    // code from it.
    const std::string body = fmt::format(R"({{"device_auth_id":{},"user_code":{},"interval":"5"}})", json_str(device),
                                         json_str(d.user_code));
    devices_.emplace(device, std::move(d));
    return Reply::json(200, body);
}

Reply FakeOfficialAuth::openai_poll(const RecordedRequest& r, const OfficialAuthKnobs& knobs) {
    Device* d = find_device(json_member(r.body, "device_auth_id").value_or(""));
    // Both the device id and its user code must match, and a GitHub device is refused here.
    if (!d || d->github || json_member(r.body, "user_code") != d->user_code)
        return Reply::json(400, R"({"error":"invalid_request"})");
    count_poll(*d, knobs);
    if (d->state == Device::State::Denied) return Reply::json(400, R"({"error":"access_denied"})");
    // Pending until the user confirms; the one-time code goes out once.
    if (d->state == Device::State::Pending || d->code_issued)
        return Reply::json(403, R"({"error":{"message":"Device authorization is pending"}})");
    d->code_issued = true;
    const std::uint64_t n = ++issued_;
    const std::string code = fmt::format("authcode-{}", n);
    const std::string verifier = fmt::format("verifier-{}", n);
    // Ties the code to its verifier and to the approved identity; token_grant checks the first and
    // issues tokens for the second.
    codes_[code] = {verifier, d->who};
    return Reply::json(200, fmt::format(R"({{"authorization_code":{},"code_challenge":"challenge","code_verifier":{}}})",
                                        json_str(code), json_str(verifier)));
}

// Serves both the code exchange and the refresh. A number is drawn before the grant is checked, so
// failed attempts leave gaps in the names of refresh tokens.
Reply FakeOfficialAuth::token_grant(const RecordedRequest& r, const OfficialAuthKnobs& knobs) {
    auto fields = form_fields(r.body);
    // Reading with [] gives an empty text for a field that wasn't sent, so missing fields fall
    // into the same refusals as wrong ones.
    if (fields["client_id"] != client_id_) return Reply::json(400, R"({"error":"invalid_client"})");
    const std::uint64_t n = ++issued_;
    if (fields["grant_type"] == "authorization_code") {
        auto known = codes_.find(fields["code"]);
        if (known == codes_.end() || known->second.first != fields["code_verifier"] ||
            fields["redirect_uri"] != origin() + "/deviceauth/callback")
            return Reply::json(400, R"({"error":"invalid_grant"})");
        // Copied first, because erasing the entry ends the life of the identity it holds.
        ChatGptIdentity who = known->second.second;
        codes_.erase(known);  // a code is good for one exchange
        // The injected failure comes after the code is spent, so repeating the exchange with the
        // same code gets invalid_grant. On the refresh path below, a failure leaves the token
        // usable for a retry.
        if (knobs.token_status < 200 || knobs.token_status > 299)
            return Reply::json(knobs.token_status, R"({"error":"server_error"})");
        return chatgpt_tokens(who, fmt::format("refresh-{}", n), knobs);
    }
    if (fields["grant_type"] != "refresh_token") return Reply::json(400, R"({"error":"unsupported_grant_type"})");
    auto known = refresh_tokens_.find(fields["refresh_token"]);
    if (known == refresh_tokens_.end()) return Reply::json(401, R"({"error":"invalid_grant"})");
    if (knobs.token_status < 200 || knobs.token_status > 299)
        return Reply::json(knobs.token_status, R"({"error":"server_error"})");
    ChatGptIdentity who = known->second;
    // Rotation adds a new refresh token and leaves the old one in the map, so both are accepted
    // afterwards.
    return chatgpt_tokens(who, knobs.rotate_refresh ? std::optional(fmt::format("refresh-{}", n)) : std::nullopt, knobs);
}

Reply FakeOfficialAuth::github_start(const RecordedRequest& r) {
    auto fields = form_fields(r.body);
    if (fields["client_id"] != github_client_id_) return Reply::json(400, R"({"error":"unauthorized_client"})");
    const std::uint64_t n = ++issued_;
    Device d;
    // Marks the kind, which keeps this device out of the ChatGPT poll and approval even though
    // both kinds share one map.
    d.github = true;
    d.user_code = fmt::format("GHUB-{:04}", n);
    const std::string device = fmt::format("ghdevice{:032}", n);
    user_codes_.push_back(d.user_code);
    const std::string body =
        fmt::format(R"({{"device_code":{},"user_code":{},"verification_uri":"https://github.com/login/device",)"
                    R"("expires_in":899,"interval":5}})",
                    json_str(device), json_str(d.user_code));
    devices_.emplace(device, std::move(d));
    return Reply::json(200, body);
}

// GitHub answers a device poll with 200 whatever its outcome.
Reply FakeOfficialAuth::github_poll(const RecordedRequest& r, const OfficialAuthKnobs& knobs) {
    auto fields = form_fields(r.body);
    if (fields["client_id"] != github_client_id_ ||
        fields["grant_type"] != "urn:ietf:params:oauth:grant-type:device_code")
        return Reply::json(400, R"({"error":"unsupported_grant_type"})");
    Device* d = find_device(fields["device_code"]);
    if (!d || !d->github) return Reply::json(200, R"({"error":"incorrect_device_code"})");
    // Counted after the device is known to be a GitHub one, so refused requests don't bring the
    // automatic approval closer.
    count_poll(*d, knobs);
    if (d->state == Device::State::Denied) return Reply::json(200, R"({"error":"access_denied"})");
    if (d->state == Device::State::Pending) return Reply::json(200, R"({"error":"authorization_pending"})");
    // The token goes out once; a later poll with the same device code is told that it has expired.
    if (d->code_issued) return Reply::json(200, R"({"error":"token_expired"})");
    d->code_issued = true;
    const std::string token = fmt::format("gho_fake{}", ++issued_);
    // Registers the token for the approved user, which is what lets the /user and Copilot requests
    // recognize it.
    github_tokens_[token] = d->user;
    return Reply::json(200, fmt::format(R"({{"access_token":{},"token_type":"bearer","scope":"read:user"}})",
                                        json_str(token)));
}

// Routes by method and exact target, so a path with a query string falls through to the 404.
Reply FakeOfficialAuth::answer(const RecordedRequest& r) {
    OfficialAuthKnobs knobs;
    {
        std::lock_guard g(lock_);
        // Copied before the delay, so a request that is already waiting keeps the knobs it arrived
        // under. Approvals and denials made during the wait do count, since devices are read
        // afterwards.
        knobs = knobs_;
    }
    // Sleeps without the lock, so that other requests and the test's own calls can go on
    // meanwhile.
    if (knobs.delay.count() > 0) std::this_thread::sleep_for(knobs.delay);
    // Held until the reply is built; the handlers below rely on it and take no lock of their own.
    std::lock_guard g(lock_);

    if (r.method == "POST" && r.target == "/api/accounts/deviceauth/usercode") return openai_start(r);
    if (r.method == "POST" && r.target == "/api/accounts/deviceauth/token") return openai_poll(r, knobs);
    if (r.method == "POST" && r.target == "/oauth/token") return token_grant(r, knobs);
    if (r.method == "POST" && r.target == "/login/device/code") return github_start(r);
    if (r.method == "POST" && r.target == "/login/oauth/access_token") return github_poll(r, knobs);
    if (r.method == "GET" && r.target == "/user") {
        auto auth = r.header("authorization").value_or("");
        // This endpoint expects the "Bearer " scheme, the Copilot one below "token "; the offsets
        // 7 and 6 are the lengths of those prefixes. Another scheme is treated like an unknown
        // token.
        auto known = auth.starts_with("Bearer ") ? github_tokens_.find(auth.substr(7)) : github_tokens_.end();
        if (known == github_tokens_.end() || !known->second) return Reply::json(401, R"({"message":"Bad credentials"})");
        if (knobs.user_status < 200 || knobs.user_status > 299)
            return Reply::json(knobs.user_status, R"({"message":"Server Error"})");
        return Reply::json(200, fmt::format(R"({{"login":{},"id":{},"type":"User"}})", json_str(known->second->login),
                                            known->second->id));
    }
    if (r.method == "GET" && r.target == "/copilot_internal/v2/token") {
        const std::uint64_t n = ++issued_;
        auto auth = r.header("authorization").value_or("");
        const bool known = auth.starts_with("token ") && github_tokens_.contains(auth.substr(6));
        if (!known) return Reply::json(401, R"({"message":"Bad credentials"})");
        // Tested after the token, so an unknown token gets 401 whatever status is injected.
        if (knobs.copilot_status < 200 || knobs.copilot_status > 299)
            return Reply::json(knobs.copilot_status, R"({"message":"no Copilot subscription"})");
        // The object stays open while the optional members are added, and the closing brace comes
        // with the reply. An unset knob leaves its member out altogether rather than sending null.
        std::string body = fmt::format(R"({{"token":"copilot-{}")", n);
        if (knobs.copilot_expires_at) body += fmt::format(R"(,"expires_at":{})", *knobs.copilot_expires_at);
        if (knobs.copilot_api) body += fmt::format(R"(,"endpoints":{{"api":{}}})", json_str(*knobs.copilot_api));
        return Reply::json(200, body + "}");
    }
    return Reply::json(404, R"({"error":"not_found"})");
}

}  // namespace kavex::fakes
