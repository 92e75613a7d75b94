#include "agents/additional_clients.hpp"

#include <algorithm>
#include <chrono>

#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "account/credentials.hpp"
#include "account/guard.hpp"
#include "account/auto_key.hpp"
#include "account/user_key_ops.hpp"
#include "agents/claude_verify.hpp"
#include "agents/configure.hpp"
#include "agents/model_rules.hpp"
#include "api/relay.hpp"
#include "api/sse_reader.hpp"
#include "app/desktop_config_refresh.hpp"
#include "app/snapshot.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "clients/additional_clients.hpp"
#include "clients/antigravity.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/config_restore.hpp"
#include "clients/workbuddy.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace kavex::agents {

namespace {

using namespace std::chrono_literals;
using clients::ConfigUndo;

constexpr std::string_view kNoRecord = "没有找到桌面端原始配置记录。";
constexpr std::string_view kRecordInvalid = "原始客户端配置记录无效。";
constexpr std::uint64_t kReplyLimit = 1'048'576;

KavexError ambiguous(std::string_view message) { return new_error(ErrorCode::CONFIG_AMBIGUOUS, std::string(message)); }
KavexError ambiguous(std::string_view message, RefusalReason reason) { return refusal_error(message, reason); }

std::string undo_entry(std::string_view client) { return std::string(kUndoEntryPrefix) + std::string(client); }

ErrorCode status_code(int status) {
    if (status == 401 || status == 403) return ErrorCode::API_KEY_INVALID;
    if (status == 429) return ErrorCode::RATE_LIMITED;
    return ErrorCode::API_ERROR;
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string base_of(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

bool is_gemini_model_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::string gemini_body() {
    json::Object part{{"text", json::Value("Reply exactly: OK")}};
    json::Object content{{"role", json::Value("user")}, {"parts", json::Value(json::Array{json::Value(std::move(part))})}};
    json::Object generation{{"responseModalities", json::Value(json::Array{json::Value("TEXT")})},
                            {"maxOutputTokens", json::Value::from_u64(2048)},
                            {"candidateCount", json::Value::from_u64(1)}};
    json::Object body{{"contents", json::Value(json::Array{json::Value(std::move(content))})},
                      {"generationConfig", json::Value(std::move(generation))}};
    return json::compact_text(json::Value(std::move(body)));
}

std::string workbuddy_body(std::string_view model) {
    json::Object message{{"role", json::Value("user")}, {"content", json::Value("Reply exactly: OK")}};
    json::Object body{{"model", json::Value(model)},
                      {"messages", json::Value(json::Array{json::Value(std::move(message))})},
                      {"stream", json::Value(true)},
                      {"max_tokens", json::Value::from_u64(2048)}};
    return json::compact_text(json::Value(std::move(body)));
}

boost::asio::awaitable<Status> gemini_check(const api::ApiClient& platform, std::string base, std::string key,
                                            std::string model) {
    if (!is_gemini_model_id(model))
        co_return fail(ambiguous("Gemini 模型标识不能包含路径或特殊字符。", RefusalReason::input_invalid));
    http::Request request;
    request.method = http::Method::Post;
    request.url = base_of(base) + "/v1beta/models/" + model + ":streamGenerateContent?alt=sse";
    request.header("x-goog-api-key", key);
    request.header("accept", "text/event-stream");
    request.body = gemini_body();
    request.content_type = "application/json";
    request.connect_timeout = 10s;
    request.total_timeout = 30s;
    auto sent = co_await platform.http_no_redirect.send(std::move(request));
    if (!sent) co_return fail(ErrorCode::NETWORK_UNREACHABLE, "Gemini 原生接口连接失败。");
    http::Response& reply = *sent;
    const int status = reply.status();
    if (status < 200 || status > 299) {
        reply.stop();
        co_return fail(status_code(status), "Gemini 原生流式接口验证失败（HTTP " + std::to_string(status) + "）");
    }
    auto type = reply.header("content-type");
    const bool sse = type && visible_ascii(*type) && type->starts_with("text/event-stream");
    bool got_text = false, finished = false;
    auto take = [&](const json::Value& v) -> Status {
        auto bits = TRY(verify_gemini_reply(v));
        got_text = got_text || bits.first;
        finished = finished || bits.second;
        return {};
    };
    api::VerificationStreamReader reader(kReplyLimit);
    std::vector<api::SseFrame> frames;
    std::string body;
    while (true) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return fail(ErrorCode::NETWORK_UNREACHABLE, "Gemini 流式响应中断。");
        if (chunk->empty()) break;
        if (sse) {
            frames.clear();
            CO_TRY(reader.read_into(*chunk, frames));
            for (const auto& frame : frames) {
                auto event = json::parse_json_value(frame.data);
                if (!event) co_return fail(ambiguous("Gemini 流式事件无效。", RefusalReason::remote_failed));
                CO_TRY(take(*event));
            }
            if (finished) {
                reply.stop();
                break;
            }
        } else {
            if (body.size() + chunk->size() > kReplyLimit)
                co_return fail(ambiguous("Gemini 响应超出验证限制。", RefusalReason::remote_failed));
            body += *chunk;
        }
    }
    if (!sse) {
        auto doc = json::parse_json_value(body);
        if (!doc) co_return fail(ambiguous("Gemini 返回无效响应。", RefusalReason::remote_failed));
        if (const json::Array* items = doc->if_array()) {
            for (const auto& item : *items) CO_TRY(take(item));
        } else {
            CO_TRY(take(*doc));
        }
    }
    if (!got_text || !finished) co_return fail(ErrorCode::API_ERROR, "Gemini 流未包含完整的验证回答。");
    co_return Status{};
}

boost::asio::awaitable<Status> workbuddy_check(const api::ApiClient& platform, std::string base, std::string key,
                                               std::string model) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = base_of(base) + "/v1/chat/completions";
    request.header("authorization", "Bearer " + key);
    request.header("accept", "text/event-stream");
    request.body = workbuddy_body(model);
    request.content_type = "application/json";
    request.connect_timeout = 10s;
    request.total_timeout = 45s;
    auto sent = co_await platform.http_no_redirect.send(std::move(request));
    if (!sent) co_return fail(ErrorCode::NETWORK_UNREACHABLE, "WorkBuddy API 连接失败。");
    http::Response& reply = *sent;
    const int status = reply.status();
    if (status < 200 || status > 299) {
        reply.stop();
        co_return fail(status_code(status), "WorkBuddy Chat Completions 验证失败（HTTP " + std::to_string(status) +
                                                "），请使用支持此接口的模型。");
    }
    auto type = reply.header("content-type");
    const bool sse = type && visible_ascii(*type) && lower(*type).starts_with("text/event-stream");
    bool got_text = false, finished = false;
    api::VerificationStreamReader reader(kReplyLimit);
    std::vector<api::SseFrame> frames;
    std::string body;
    while (true) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return fail(ErrorCode::NETWORK_UNREACHABLE, "WorkBuddy 流式响应中断。");
        if (chunk->empty()) break;
        if (sse) {
            frames.clear();
            CO_TRY(reader.read_into(*chunk, frames));
            for (const auto& frame : frames) {
                if (trim_unicode_space(frame.data) == "[DONE]") {
                    reply.stop();
                    co_return finish_workbuddy_verification(got_text, finished);
                }
                auto event = json::parse_json_value(frame.data);
                if (!event) co_return fail(ErrorCode::API_ERROR, "WorkBuddy 返回无效的流式事件。");
                CO_TRY(verify_workbuddy_stream_reply(got_text, finished, *event));
            }
        } else {
            if (body.size() + chunk->size() > kReplyLimit) co_return fail(ErrorCode::API_ERROR, "WorkBuddy 验证响应过大。");
            body += *chunk;
        }
    }
    if (sse) {
        CO_TRY(reader.finish());
    } else {
        auto doc = json::parse_json_value(body);
        if (!doc) co_return fail(ErrorCode::API_ERROR, "WorkBuddy 返回无效的 JSON 响应。");
        CO_TRY(verify_workbuddy_stream_reply(got_text, finished, *doc));
    }
    co_return finish_workbuddy_verification(got_text, finished);
}

std::string success_message(std::string_view tool, std::size_t models) {
    if (tool == "gemini") return "连接验证通过，配置已保存。请完全退出并重新打开客户端。";
    if (tool == "workbuddy")
        return "连接验证通过，WorkBuddy 模型已添加。请在 WorkBuddy 的模型列表中选择本站模型；如未刷新，请重开 WorkBuddy。";
    if (tool == "antigravity")
        return "Gemini 接口验证通过，网关配置已保存；请完全退出并重开 Antigravity。桌面端登录及对话仍需实际验证。";
    return "连接验证通过，配置已保存。已同步 " + std::to_string(models) +
           " 个可用 Claude 模型；请完全退出并重新打开 Claude Desktop。";
}

Result<std::string> fingerprint_after_write(std::string_view tool, bool provider) {
    if (tool == "workbuddy" && provider) return clients::fingerprint_workbuddy_models();
    return clients::fingerprint_additional_client(tool);
}

// Puts the undo entry back as it was before the call: the earlier text, or none.
Status put_back_record(const Vault& vault, std::string_view tool, const std::optional<SecretString>& prior) {
    if (prior) return vault_put(vault, undo_entry(tool), prior->view());
    return vault_delete(vault, undo_entry(tool));
}

Result<std::string> merged_record_text(const ConfigUndo& written, const std::optional<SecretString>& prior) {
    ConfigUndo merged = written;
    if (prior) {
        auto stored = clients::parse_config_undo(prior->view());
        if (!stored) return fail(ambiguous(kRecordInvalid, RefusalReason::record_damaged));
        clients::plan_client_restore(merged, *stored);
    }
    auto text = clients::config_undo_text(merged);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

bool is_additional_tool(std::string_view tool) { return clients::find_additional_client(tool) != nullptr; }

// Steps after the write: fingerprint, key, merged record, local copy, settings.
async::Task<Status> record_binding(app::App& app, const BindingEnv& env, const std::string& tool,
                               const std::string& handle, const ConfigUndo& undo,
                               const std::optional<SecretString>& prior, const settings::CredentialRef& credential,
                               const SecretString& key, const ClientVerification& verified,
                               const std::optional<ProviderReference>& provider) {
    auto fingerprint = co_await async::run_blocking(env.blocking, [&] { return fingerprint_after_write(tool, provider.has_value()); });
    if (!fingerprint) co_return fail(std::move(fingerprint).error());
    CO_TRY(vault_put(*app.vault, handle, key.view()));
    std::string record = CO_TRY(merged_record_text(undo, prior));
    CO_TRY(vault_put(*app.vault, undo_entry(tool), record));
    if (credential.source == "external" || credential.source == "cli")
        CO_TRY(account::store_local_credential(*app.vault, credential, key));
    const std::string stamp = format_rfc3339_utc(env.clock->now(), UtcStyle::numeric);
    settings::AppliedBinding applied;
    if (provider) {
        applied.credential_ref.source = "local_provider";
        applied.credential_ref.issuer = credential.issuer;
        applied.credential_ref.subject = provider->revision;
        applied.credential_ref.local_handle = provider->id;
    } else {
        applied.credential_ref = credential;
    }
    applied.vault_handle = handle;
    applied.model = verified.model;
    applied.relay_base_url = verified.relay_base_url;
    applied.applied_at = stamp;
    applied.verified_at = stamp;
    applied.verification = "passed";
    applied.configuration_fingerprint = std::move(*fingerprint);
    settings::AgentState state;
    state.applied_binding = std::move(applied);
    state.model = verified.model;
    state.connected = true;

    // The change is made on a copy of the settings as they are now, and
    // kept only once saved: another task's change meanwhile survives, and
    // a failed save leaves nothing behind (no queued handle of a binding
    // that stays).
    auto live = co_await app.settings.write();
    settings::Settings next = *live;
    if (tool != "gemini")
        if (auto it = next.agents.find(tool); it != next.agents.end() && it->second.applied_binding) {
            const std::string& old = it->second.applied_binding->vault_handle;
            if (old.starts_with("tool-credential-" + tool + "-") && old != handle)
                next.pending_local_credential_cleanup.push_back(old);
        }
    next.configuration_keys.insert_or_assign(tool, credential);
    next.agents.insert_or_assign(tool, std::move(state));
    KAVEX_AWAIT_TRY(saved, async::run_blocking(env.blocking, [&] { return settings::save_settings(next); }));
    *live = std::move(next);
    co_return Status{};
    }

}  // namespace

// ---- connection check

Result<std::pair<bool, bool>> verify_gemini_reply(const json::Value& reply) {
    if (const json::Value* error = reply.get("error"); (error && !error->is_null()) ||
                                                        json::pointer(reply, "/promptFeedback/blockReason"))
        return fail(ErrorCode::API_ERROR, "Gemini 返回错误或拦截了连接测试。");
    bool got_text = false, finished = false;
    if (const json::Value* candidates = reply.get("candidates"); candidates && candidates->is_array()) {
        for (const auto& candidate : *candidates->if_array()) {
            if (const json::Value* reason = candidate.get("finishReason"); reason && reason->is_string()) {
                if (*reason->if_string() != "STOP") return fail(ErrorCode::API_ERROR, "Gemini 验证响应未正常完成。");
                finished = true;
            }
            const json::Value* parts = json::pointer(candidate, "/content/parts");
            if (!parts || !parts->is_array()) continue;
            for (const auto& part : *parts->if_array()) {
                const json::Value* thought = part.get("thought");
                const json::Value* text = part.get("text");
                if (thought && thought->is_bool() && *thought->if_bool()) continue;
                if (text && text->is_string() && !trim_unicode_space(*text->if_string()).empty()) got_text = true;
            }
        }
    }
    return std::pair{got_text, finished};
}

Status verify_workbuddy_stream_reply(bool& got_text, bool& finished, const json::Value& reply) {
    if (const json::Value* error = reply.get("error"); error && !error->is_null())
        return fail(ErrorCode::API_ERROR, "WorkBuddy 流式接口返回错误，请更换兼容模型或线路。");
    const json::Value* choices = reply.get("choices");
    if (!choices || !choices->is_array()) return {};
    for (const auto& choice : *choices->if_array()) {
        if (const json::Value* index = choice.get("index")) {
            auto n = index->as_u64();
            if (n && *n != 0 && !index->if_f64()) continue;
        }
        if (const json::Value* reason = choice.get("finish_reason"); reason && reason->is_string()) {
            if (*reason->if_string() != "stop") return fail(ErrorCode::API_ERROR, "WorkBuddy 验证回答未正常完成。");
            finished = true;
        }
        const json::Value* text = json::pointer(choice, "/delta/content");
        if (!text) text = json::pointer(choice, "/message/content");
        if (text && text->is_string() && !trim_unicode_space(*text->if_string()).empty()) got_text = true;
    }
    return {};
}

Status finish_workbuddy_verification(bool got_text, bool finished) {
    if (got_text && finished) return {};
    return fail(ErrorCode::API_ERROR, "WorkBuddy 流未包含完整的验证回答。");
}

boost::asio::awaitable<Result<ClientVerification>> verify_additional_client_connection(
    app::App& app, std::string client, std::optional<std::string> requested_model, LineConfig line,
    api::ApiClient platform, SecretString key, std::optional<api::UserKey> personal_key,
    std::map<std::string, settings::AgentState> agents) {
    std::string base = line.base_url;
    if (client == "antigravity") base = CO_TRY(clients::normalize_antigravity_base_url(line.base_url));
    KAVEX_AWAIT_TRY(catalog, api::fetch_relay_model_list(api::with_relay_base_url(platform, base), key));
    std::vector<std::string> models = std::move(*catalog);
    retain_key_limited_models(models, personal_key);

    std::optional<std::string> candidate;
    if (auto it = agents.find(client); it != agents.end() && it->second.model) candidate = it->second.model;
    if (client == "claude_desktop") {
        KAVEX_AWAIT_TRY(published, app::current_desktop_config(app));
        if (!candidate) candidate = published->config.claude.default_model;
    }
    if (candidate && (std::find(models.begin(), models.end(), *candidate) == models.end() ||
                      !model_suits_client(client, *candidate)))
        candidate.reset();
    if (requested_model) candidate = requested_model;
    std::string model = CO_TRY(check_client_model_compatibility(models, candidate, client));

    if (client == "gemini" || client == "antigravity") {
        KAVEX_AWAIT_TRY(ok, gemini_check(platform, base, std::string(key.view()), model));
    } else if (client == "workbuddy") {
        KAVEX_AWAIT_TRY(ok, workbuddy_check(platform, base, std::string(key.view()), model));
    } else {
        KAVEX_AWAIT_TRY(ok, verify_claude_messages(platform, base, std::string(key.view()), model));
    }
    co_return ClientVerification{base, std::move(model), std::move(models)};
}

// ---- configuration

async::Task<Result<ClientConfigureResult>> configure_additional_client(
    app::App& app, const BindingEnv& env, std::optional<settings::CredentialRef> credential, std::string tool,
    std::optional<std::string> model, std::optional<std::string> relay_line_id,
    std::optional<std::string> expected_fingerprint, std::optional<ProviderReference> provider) {
    if (!is_additional_tool(tool)) co_return fail(ambiguous(clients::kUnknownClient, RefusalReason::unsupported));
    std::optional<clients::WorkBuddySnapshot> workbuddy;
    if (tool == "workbuddy") {
        auto loaded = co_await async::run_blocking(env.blocking, [] { return clients::load_workbuddy_models(); });
        if (!loaded) co_return fail(std::move(loaded).error());
        workbuddy = std::move(*loaded);
    } else if (tool == "antigravity") {
        KAVEX_AWAIT_TRY(policy, async::run_blocking(env.blocking, [] { return clients::check_antigravity_policy(); }));
    }

    if (!credential) {
        std::vector<std::string> tools{tool};
        KAVEX_AWAIT_TRY(shared, account::resolve_shared_tool_key(app, env.token, std::move(tools)));
        credential = shared->credential;
    }
    KAVEX_AWAIT_TRY(first_key, account::resolve_credential_key(app, *credential, env.token));
    std::optional<api::UserKey> personal;
    if (credential->source == "user") {
        if (!credential->id) co_return fail(ambiguous("缺少密钥编号。", RefusalReason::input_invalid));
        KAVEX_AWAIT_TRY(record, account::resolve_personal_user_key(app, env.token, *credential->id));
        personal = std::move(*record);
    }
    settings::Settings copy = *co_await app.settings.read();
    SiteConfig site = *co_await app.site.read();
    api::ApiClient platform = co_await account::copy_api_client(app);

    std::vector<LineConfig> candidates;
    if (relay_line_id) {
        for (const auto& line : site.lines)
            if (line.id == *relay_line_id) candidates.push_back(line);
        if (candidates.empty()) co_return fail(ambiguous("所选线路已不存在。", RefusalReason::not_found));
    } else {
        std::optional<std::string> preferred;
        if (tool == "gemini") {
            if (auto it = copy.agents.find("gemini"); it != copy.agents.end() && it->second.applied_binding)
                preferred = it->second.applied_binding->relay_base_url;
        } else {
            preferred = copy.relay_base_url;
        }
        candidates = site.lines;
        if (preferred)
            std::stable_partition(candidates.begin(), candidates.end(),
                                  [&](const LineConfig& l) { return l.base_url == *preferred; });
    }

    std::optional<ClientVerification> verified;
    std::optional<KavexError> last_failure;
    for (const auto& line : candidates) {
        auto tried = co_await verify_additional_client_connection(app, tool, model, line, platform,
                                                                  *first_key, personal, copy.agents);
        if (tried) {
            verified = std::move(*tried);
            break;
        }
        KavexError failure = binding::scrub_error_secret(tried.error(), first_key->view());
        if (is_fatal_candidate_code(failure.code())) co_return fail(std::move(failure));
        last_failure = std::move(failure);
    }
    if (!verified)
        co_return fail(last_failure ? std::move(*last_failure) : ambiguous("没有可用线路。", RefusalReason::not_found));

    KAVEX_AWAIT_TRY(second_key, account::resolve_credential_key(app, *credential, env.token));
    if (second_key->view() != first_key->view()) co_return fail(ambiguous("凭据在验证期间发生变化，请重新配置。", RefusalReason::changed_meanwhile));
    if (expected_fingerprint) {
        auto now = co_await async::run_blocking(env.blocking, [&] {
            return tool == "workbuddy" ? clients::fingerprint_workbuddy_models()
                                       : clients::fingerprint_additional_client(tool);
        });
        if (!now) co_return fail(std::move(now).error());
        if (*now != *expected_fingerprint) co_return fail(ambiguous("验证期间客户端配置已变化，请刷新后重试。", RefusalReason::changed_meanwhile));
    }
    const std::size_t model_count =
        std::min(clients::build_claude_desktop_models(verified->model, verified->models).size(),
                 clients::kClaudeModelLimit);

    auto prior_text = vault_get(*app.vault, undo_entry(tool));
    if (!prior_text) co_return fail(std::move(prior_text).error());
    std::optional<SecretString> prior = std::move(*prior_text);
    if (prior && (tool == "antigravity" || tool == "claude_desktop")) {
        auto it = copy.agents.find(tool);
        if (it == copy.agents.end() || !it->second.applied_binding) {
            auto left = clients::parse_config_undo(prior->view());
            if (!left) co_return fail(ambiguous(kRecordInvalid, RefusalReason::record_damaged));
            auto restored = co_await async::run_blocking(env.blocking, [&] { return clients::is_at_original_state(*left); });
            if (!restored) co_return fail(std::move(restored).error());
            if (!*restored) co_return fail(ambiguous("发现未完成的桌面客户端配置恢复记录，请先检查客户端配置。", RefusalReason::unfinished));
            CO_TRY(vault_delete(*app.vault, undo_entry(tool)));
            prior.reset();
        }
    }
    std::optional<ConfigUndo> previous;
    if (prior) {
        auto parsed = clients::parse_config_undo(prior->view());
        if (!parsed) co_return fail(ambiguous(kRecordInvalid, RefusalReason::record_damaged));
        previous = std::move(*parsed);
    }

    // The write: the record that takes it back reaches the vault before the
    // first file changes, so that no end of this process leaves a change
    // without its way back.
    std::optional<ConfigUndo> planned;
    auto written = co_await async::run_blocking(env.blocking, [&]() -> Result<ConfigUndo> {
        clients::BeforeWrite keep = [&](const ConfigUndo& plan) -> Status {
            std::string text = TRY(merged_record_text(plan, prior));
            TRY(vault_put(*app.vault, undo_entry(tool), text));
            planned = plan;
            return {};
        };
        if (tool == "antigravity") TRY(clients::check_antigravity_policy());
        if (tool == "workbuddy")
            return clients::write_workbuddy_models(*workbuddy, verified->relay_base_url, first_key->view(),
                                                   verified->model, previous ? &*previous : nullptr, keep);
        clients::AdditionalClientWrite w{verified->relay_base_url, std::string(first_key->view()), verified->model,
                                         verified->models, expected_fingerprint, previous ? &*previous : nullptr,
                                         keep};
        return clients::apply_additional_client_config(tool, w);
    });
    if (!written) {
        if (planned) {
            // Back where it started: the record goes back too; otherwise it stays for the restore.
            auto back = co_await async::run_blocking(env.blocking, [&] { return clients::is_at_original_state(*planned); });
            if (back && *back) (void)put_back_record(*app.vault, tool, prior);
        }
        co_return fail(binding::scrub_error_secret(written.error(), first_key->view()));
    }
    const ConfigUndo undo = std::move(*written);

    const auto now = env.clock->now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::string handle = "tool-credential-" + tool + "-" + std::to_string(micros);
    Status done = co_await record_binding(app, env, tool, handle, undo, prior, *credential, *first_key, *verified,
                                          provider);
    if (!done) {
        (void)vault_delete(*app.vault, handle);
        auto reverted = co_await async::run_blocking(env.blocking, [&] { return clients::revert_config_undo(undo); });
        if (!reverted) co_return fail(std::move(reverted).error());
        CO_TRY(put_back_record(*app.vault, tool, prior));
        co_return fail(binding::scrub_error_secret(done.error(), first_key->view()));
    }
    co_return ClientConfigureResult{tool, verified->model, verified->relay_base_url, success_message(tool, model_count)};
}

async::Task<Result<ClientConfigureResult>> additional_client_configure(app::App& app, const BindingEnv& env,
                                                                       ConfigureRequest request) {
    const std::string& tool = request.tool;
    if (tool != "codex_cli" && !is_additional_tool(tool)) co_return fail(ambiguous(clients::kUnknownClient, RefusalReason::unsupported));
    if (request.codex_multi_agent) {
        if (tool != "codex_cli") co_return fail(ambiguous("多智能体设置仅适用于 Codex。", RefusalReason::unsupported));
        const std::vector<std::string> codex{"codex"};
        CO_TRY(binding::check_multi_agent_target(codex, request.codex_multi_agent));
    }
    if (tool == "codex_cli") {
        bool full_access = false;
        {
            auto settings = co_await app.settings.read();
            if (auto it = settings->agents.find("codex"); it != settings->agents.end()) full_access = it->second.full_access;
        }
        ConfigRunRequest run;
        run.credential_ref = request.credential_ref;
        run.model = request.model;
        run.relay_line_id = request.relay_line_id;
        run.codex_multi_agent = request.codex_multi_agent;
        run.target_tools = {"codex"};
        run.codex_cli_only = true;
        run.full_access = full_access;
        KAVEX_AWAIT_TRY(outcome, check_target_tool_bindings(app, env, std::move(run)));
        for (const auto& target : outcome->result.targets)
            if (!target.verified) {
                if (target.error) co_return fail(*target.error);
                co_return fail(ambiguous("Codex CLI 配置验证未通过。"));
            }
        co_return ClientConfigureResult{"codex_cli", outcome->preview.model, outcome->preview.relay_base_url,
                                        "Codex CLI 已配置并验证，与 Codex App 共用中文配置。"};
    }
    CO_TRY(account::require_account_for(app, request.credential_ref));
    auto operation = co_await app.operation_lock.lock();
    if (tool == "workbuddy") {
        auto loaded = co_await async::run_blocking(env.blocking, [] { return clients::load_workbuddy_models(); });
        if (!loaded) co_return fail(std::move(loaded).error());
    } else if (tool == "gemini" || tool == "claude_desktop") {
        KAVEX_AWAIT_TRY(refreshed, app::refresh_published_desktop_config(app, true, env.blocking));
    }
    co_return co_await configure_additional_client(app, env, request.credential_ref, tool, request.model,
                                                   request.relay_line_id, std::nullopt, std::nullopt);
}

// ---- restore

namespace {

async::Task<Status> check_policy_of(const BindingEnv& env, std::string_view client) {
    if (client != "antigravity") co_return Status{};
    co_return co_await async::run_blocking(env.blocking, [] { return clients::check_antigravity_policy(); });
}

}  // namespace

async::Task<Result<ConfigUndo>> revert_additional_client_record(const BindingEnv& env, const SecretString& stored,
                                                                std::string_view invalid_message) {
    auto record = clients::parse_config_undo(stored.view());
    if (!record) co_return fail(ambiguous(invalid_message));
    // Only what does not hold its earlier content yet is put back, so that a
    // configuration ended between two of its writes, or undone by hand, can
    // be taken back too.
    auto pending = co_await async::run_blocking(env.blocking, [&] { return clients::entries_not_at_original(*record); });
    if (!pending) co_return fail(std::move(pending).error());
    if (!pending->files.empty() || !pending->registry.empty()) {
        KAVEX_AWAIT_TRY(reverted, async::run_blocking(env.blocking, [&] { return clients::revert_config_undo(*pending); }));
    }
    co_return std::move(*pending);
}

async::Task<Result<FurtherClientsRevert>> plan_additional_clients_revert(app::App& app, const BindingEnv& env) {
    FurtherClientsRevert plan;
    for (std::string_view client : {"gemini", "claude_desktop", "workbuddy", "antigravity"}) {
        auto stored = vault_get(*app.vault, undo_entry(client));
        if (!stored) co_return fail(std::move(stored).error());
        if (!*stored) continue;
        KAVEX_AWAIT_TRY(allowed, check_policy_of(env, client));
        auto record = clients::parse_config_undo((*stored)->view());
        if (!record) co_return fail(ambiguous("原始客户端配置记录无效，已保留当前配置。"));
        auto pending = co_await async::run_blocking(env.blocking, [&]() -> Result<ConfigUndo> {
            ConfigUndo left = TRY(clients::entries_not_at_original(*record));
            TRY(clients::check_config_undo(left));
            return left;
        });
        if (!pending) co_return fail(std::move(pending).error());
        plan.clients.push_back({std::string(client), std::move(*pending)});
    }
    co_return plan;
}

async::Task<Status> revert_additional_clients_for_uninstall(app::App& app, const BindingEnv& env,
                                                            const FurtherClientsRevert& plan,
                                                            std::vector<std::string>& reverted) {
    for (const FurtherClientsRevert::Client& client : plan.clients) {
        // The plan checked these entries already, but the move back and the
        // modes' way back ran since, and the clients themselves write their
        // files whenever they like: the revert checks them again before it
        // writes any, so an edit made meanwhile is kept.
        if (!client.pending.files.empty() || !client.pending.registry.empty()) {
            KAVEX_AWAIT_TRY(done, async::run_blocking(env.blocking, [&] { return clients::revert_config_undo(client.pending); }));
        }
        CO_TRY(vault_delete(*app.vault, undo_entry(client.client)));
        reverted.push_back(client.client);
    }
    co_return Status{};
}

async::Task<Status> restore_additional_client(app::App& app, const BindingEnv& env, std::string client) {
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(allowed, check_policy_of(env, client));
    auto stored = vault_get(*app.vault, undo_entry(client));
    if (!stored) co_return fail(std::move(stored).error());
    if (!*stored) co_return fail(ambiguous(kNoRecord, RefusalReason::not_found));
    KAVEX_AWAIT_TRY(pending, revert_additional_client_record(env, **stored, kRecordInvalid));
    const bool revert = !pending->files.empty() || !pending->registry.empty();

    Status saved;
    {
        auto live = co_await app.settings.write();
        settings::Settings next = *live;
        if (auto it = next.agents.find(client); it != next.agents.end() && it->second.applied_binding) {
            const std::string& handle = it->second.applied_binding->vault_handle;
            if (handle.starts_with("tool-credential-" + client + "-")) next.pending_local_credential_cleanup.push_back(handle);
        }
        next.agents.erase(client);
        next.configuration_keys.erase(client);
        saved = co_await async::run_blocking(env.blocking, [&] { return settings::save_settings(next); });
        if (saved) *live = std::move(next);
    }
    if (saved) {
        (void)vault_delete(*app.vault, undo_entry(client));
        co_return Status{};
    }
    // The settings in memory were never changed; the client's files go back
    // to what the program had written.
    if (revert) {
        auto again = co_await async::run_blocking(env.blocking, [&] { return clients::reapply_config_undo(*pending); });
        if (!again) co_return fail(ambiguous("恢复设置失败，客户端配置未能自动补偿，请检查客户端配置。", RefusalReason::partly_done));
    }
    co_return saved;
}

}  // namespace kavex::agents
