#include "fakes/balance_vendors.hpp"

namespace kavex::fakes {

namespace {

struct Endpoint {
    std::string_view host_and_path;
    std::string_view body;
};
constexpr Endpoint kEndpoints[] = {
    {"api.novita.ai/v3/user/balance", R"({"availableBalance":123456,"currency":"USD"})"},
    {"openrouter.ai/api/v1/credits", R"({"data":{"total_credits":10,"total_usage":2.5}})"},
    {"api.siliconflow.com/v1/user/info", R"({"code":20000,"data":{"totalBalance":"12.5","balance":"10"}})"},
    {"api.siliconflow.cn/v1/user/info", R"({"code":20000,"data":{"totalBalance":"88.25"}})"},
    {"api.stepfun.com/v1/accounts", R"({"balance":42.5,"type":"prepaid"})"},
    {"api.deepseek.com/user/balance",
     R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"0.00"},)"
     R"({"currency":"USD","total_balance":"5.20"}]})"},
};

std::string host_of(const RecordedRequest& r) {
    std::string host = r.header("host").value_or("");
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    return host;
}

}  // namespace

const std::vector<std::string>& FakeBalanceVendors::hosts() {
    static const std::vector<std::string> all = {"api.novita.ai",      "openrouter.ai",  "api.siliconflow.com",
                                                 "api.siliconflow.cn", "api.stepfun.com", "api.stepfun.ai",
                                                 "api.deepseek.com"};
    return all;
}

std::string FakeBalanceVendors::default_body(std::string_view host_and_path) {
    for (const auto& e : kEndpoints)
        if (e.host_and_path == host_and_path) return std::string(e.body);
    return {};
}

FakeBalanceVendors::FakeBalanceVendors()
    : server_(ScriptedServer::Options{true, make_test_pki(hosts(), {"127.0.0.1"})}) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void FakeBalanceVendors::accept_key(std::string key) {
    std::lock_guard held(lock_);
    keys_.insert(std::move(key));
}

void FakeBalanceVendors::set_reply(const std::string& host_and_path, Reply reply) {
    std::lock_guard held(lock_);
    replies_.insert_or_assign(host_and_path, std::move(reply));
}

Reply FakeBalanceVendors::answer(const RecordedRequest& r) {
    const std::string key = host_of(r) + r.target;
    std::lock_guard held(lock_);
    if (auto scripted = replies_.find(key); scripted != replies_.end()) return scripted->second;
    const std::string body = default_body(key);
    if (body.empty() || r.method != "GET") return Reply::json(404, R"({"error":"not found"})");
    const std::string auth = r.header("authorization").value_or("");
    const bool known = auth.starts_with("Bearer ") && keys_.contains(auth.substr(7));
    if (!known || r.header("accept") != std::optional<std::string>("application/json"))
        return Reply::json(401, R"({"error":"invalid api key"})");
    return Reply::json(200, body);
}

}  // namespace kavex::fakes
