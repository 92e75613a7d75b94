/*
 * Checks a line in two stages, a TCP connect and then an authorised catalog request, each timed
 * separately on the monotonic clock. One ProbeResult travels through both stages and gains fields
 * as they succeed, so an early exit still carries what was learned before it. Only a 200 answer
 * has its body read and judged by is_model_catalog; other statuses are decided from the number
 * alone. The list variant gathers the results first and stores them together after the last line.
 */
#include "lines/quick_check.hpp"

#include "api/request.hpp"
#include "core/json/reader.hpp"
#include "core/url.hpp"
#include "lines/async_tools.hpp"
#include "lines/probe_protocol.hpp"

namespace kavex::lines {

namespace {

// Takes the partly filled result and changes only status and error, so after a failed request the
// line id, the check time and tcp_ms survive.
ProbeResult network_failed(ProbeResult r, std::string error) {
    r.status = "network_failed";
    r.error = std::move(error);
    return r;
}

}  // namespace

Result<http::Client> quick_check_client(const http::Network& network) {
    http::ClientConfig config;
    config.user_agent = std::string(kDesktopUserAgent);
    config.redirects = http::RedirectPolicy::none();
    config.proxy = {http::ProxyMode::System, {}};
    auto client = http::Client::create(network, std::move(config));
    if (!client) return fail(internal_error(client.error().display()));
    return std::move(*client);
}

bool is_model_catalog(std::string_view body) {
    auto v = json::parse_json_value(body);
    if (!v) return false;
    auto* o = v->if_object();
    if (!o || o->contains("error")) return false;
    auto* data = o->find("data");
    auto* list = data ? data->if_array() : nullptr;
    // A body such as {"data":[]} must be refused here: the loop below would have nothing to reject
    // and the function would return true.
    if (!list || list->empty()) return false;
    for (const auto& model : *list) {
        auto* m = model.if_object();
        auto* id = m ? m->find("id") : nullptr;
        if (!id || !id->is_string()) return false;
    }
    return true;
}

async::Task<ProbeResult> quick_check_line(const MeasureEnv& env, const http::Client& client, const LineConfig& line,
                                          const SecretString& key) {
    Timekeeper& time = real_timekeeper();
    ProbeResult r;
    r.line_id = line.id;
    r.at = format_rfc3339_utc(env.clock->now(), UtcStyle::numeric);
    auto parsed = url::parse(line.base_url);
    if (!parsed) co_return network_failed(std::move(r), std::string(url::parse_error_text(parsed.error())));
    // A port written in the URL wins, then the scheme's known default; 443 is used when there is
    // neither.
    const std::uint16_t port = parsed->port_or_known_default().value_or(443);

    const MonoTime connecting = time.now();
    auto tcp = co_await connect_tcp(env, parsed->host(), port, env.connect_budget);
    if (tcp.kind == TcpOutcome::Kind::timed_out) co_return network_failed(std::move(r), "TCP 连接超时");
    if (tcp.kind == TcpOutcome::Kind::failed) co_return network_failed(std::move(r), "TCP 连接失败：" + tcp.error);
    r.tcp_ms = whole_ms(time.now() - connecting);

    const MonoTime requested = time.now();
    http::Request request = http::Request::get(trim_trailing_slashes(line.base_url) + "/v1/models");
    request.header("Authorization", api::bearer_value(key));
    request.holds_secrets = true;
    request.total_timeout = env.request_budget;
    auto response = co_await client.send(std::move(request));
    if (!response) co_return network_failed(std::move(r), "HTTP 请求失败：" + response.error().display());
    // Taken before the body is read, so http_ms leaves out the time read_rest needs.
    r.http_ms = whole_ms(time.now() - requested);
    const int status = response->status();
    r.http_status = static_cast<std::uint16_t>(status);
    if (status == 200) {
        auto body = co_await response->read_rest();
        // A body that cannot be read gives invalid_response, the same verdict as one of the wrong
        // shape.
        r.ok = body && is_model_catalog(*body);
        r.status = r.ok ? "verified" : "invalid_response";
        if (!r.ok) r.error = "返回内容不是有效的模型目录";
    } else if (status == 401 || status == 403) {
        r.status = "auth_failed";
        r.error = "线路可达，但密钥认证失败";
    } else {
        r.status = "http_failed";
        r.error = "线路返回 HTTP " + std::to_string(status);
    }
    co_return r;
}

// The coroutine owns the lines and the key, but env and client are references and must outlive the
// task.
async::Task<Result<std::vector<ProbeResult>>> quick_check_lines(const MeasureEnv& env, const http::Client& client,
                                                                std::vector<LineConfig> lines, SecretString key,
                                                                boost::asio::thread_pool* pool) {
    std::vector<ProbeResult> results;
    for (const auto& line : lines) results.push_back(co_await quick_check_line(env, client, line, key));
    // Recorded on the file as it is now, so a line switch made meanwhile keeps its line.
    auto save = [&results] {
        return update_lines_state([&](LinesState& state) {
            for (const auto& r : results) record_probe_result(state, r);
        });
    };
    Result<LinesState> saved = LinesState{};
    // The lambda refers to results in this coroutine's frame, which stays alive while the save is
    // awaited.
    if (pool) saved = co_await async::run_blocking(*pool, save);
    else saved = save();
    // When the save fails the caller gets only the error, not the measured results.
    if (!saved) co_return fail(std::move(saved).error());
    co_return results;
}

}  // namespace kavex::lines
