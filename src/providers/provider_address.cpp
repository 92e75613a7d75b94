#include "providers/provider_address.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::providers {

namespace {

template <std::size_t N>
bool allowed(const std::optional<std::string>& value, const std::array<std::string_view, N>& values) {
    return !value || std::find(values.begin(), values.end(), *value) != values.end();
}

bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = utf8_next(s, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

bool valid_text(std::string_view text, std::size_t limit) {
    return !trim_unicode_space(text).empty() && text.size() <= limit && !has_control_character(text);
}

struct ClientFormats {
    std::string_view client;
    std::string_view fallback;
    std::array<std::string_view, 4> accepted;
};

constexpr std::string_view kChat = "openai_chat", kResponses = "openai_responses", kAnthropic = "anthropic",
                           kGemini = "gemini_native";
constexpr ClientFormats kClientFormats[] = {
    {"codex", kResponses, {kResponses}},
    {"grokbuild", kResponses, {kResponses}},
    {"claude", kAnthropic, {kAnthropic}},
    {"claude_desktop", kAnthropic, {kAnthropic}},
    {"gemini", kGemini, {kGemini}},
    {"antigravity", kGemini, {kGemini}},
    {"workbuddy", kChat, {kChat}},
    {"codebuddy", kChat, {kChat}},
    {"pi", kChat, {kChat, kResponses, kAnthropic, kGemini}},
    {"kimi", kChat, {kChat, kResponses, kAnthropic, kGemini}},
    {"omp", kChat, {kChat, kResponses, kAnthropic, kGemini}},
    {"opencode", kChat, {kChat, kResponses, kAnthropic, kGemini}},
    {"openclaw", kChat, {kChat, kResponses, kAnthropic, kGemini}},
    {"dsh", kChat, {kChat, kResponses, kAnthropic}},
    {"mcode", kChat, {kChat, kResponses, kAnthropic}},
    {"qoder", kChat, {kChat, kResponses, kAnthropic}},
    {"qoder_cn", kChat, {kChat, kResponses, kAnthropic}},
    {"zcode", kChat, {kChat, kResponses, kAnthropic}},
    {"hermes", kChat, {kChat, kResponses, kAnthropic}},
    {"copilot", kChat, {kChat, kResponses, kAnthropic}},
};

}  // namespace

Result<std::string> normalize_client_api_format(std::string_view client, std::optional<std::string_view> api_format) {
    const ClientFormats* row = nullptr;
    for (const auto& r : kClientFormats)
        if (r.client == client) row = &r;
    if (!row) return refuse("不支持的服务商客户端。", RefusalReason::unsupported);
    if (!api_format || api_format->empty()) return std::string(row->fallback);
    for (std::string_view accepted : row->accepted)
        if (!accepted.empty() && accepted == *api_format) return std::string(accepted);
    return refuse("API 协议与客户端不兼容，请重新选择。", RefusalReason::input_invalid);
}

Result<std::string> validate_local_provider_fields(std::string_view client, std::optional<std::string_view> api_format,
                                                   std::string_view name, std::string_view model,
                                                   std::string_view base_url) {
    // Every client of the protocol table takes user-defined providers.
    bool known = false;
    for (const auto& r : kClientFormats) known = known || r.client == client;
    if (!known) return refuse("此工具尚不支持配置。", RefusalReason::unsupported);
    TRY(normalize_client_api_format(client, api_format));
    if (!valid_text(name, 120) || !valid_text(model, 200))
        return refuse("请输入有效的服务商名称与模型。", RefusalReason::input_invalid);
    auto parsed = url::Url::parse(trim_unicode_space(base_url));
    if (!parsed) return refuse("请输入完整的 HTTP 或 HTTPS API 地址。", RefusalReason::input_invalid);
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host() ||
        parsed->has_credentials() || parsed->query() || parsed->fragment())
        return refuse("API 地址不能包含用户名、密码、查询参数或片段。", RefusalReason::input_invalid);
    return std::string(url::trim_trailing_slashes(parsed->href()));
}

std::string strip_v1_suffix(std::string_view text) {
    text = url::trim_trailing_slashes(text);
    while (text.ends_with("/v1")) text.remove_suffix(3);
    return std::string(text);
}

Result<std::string> normalize_provider_base_url(std::string_view line_base_url, std::string_view api_format,
                                                std::optional<std::string_view> requested) {
    const std::string root =
        api_format == "gemini_native" ? std::string(url::trim_trailing_slashes(line_base_url)) : strip_v1_suffix(line_base_url);
    std::string candidate = api_format == "openai_chat" || api_format == "openai_responses" ? root + "/v1" : root;
    if (requested) {
        std::string_view trimmed = trim_unicode_space(*requested);
        if (!trimmed.empty()) candidate = std::string(trimmed);
    }
    auto line = url::Url::parse(root);
    if (!line) return refuse("平台线路地址无效。", RefusalReason::input_invalid);
    auto wanted = url::Url::parse(candidate);
    if (!wanted) return refuse("请输入完整的 API 请求地址。", RefusalReason::input_invalid);
    const std::string line_path(url::trim_trailing_slashes(line->path()));
    const std::string path = wanted->path();
    const bool on_line = (wanted->scheme() == "https" || wanted->scheme() == "http") &&
                         wanted->host() == line->host() &&
                         wanted->port_or_known_default() == line->port_or_known_default() &&
                         !wanted->has_credentials() && !wanted->query() && !wanted->fragment() &&
                         (path == line_path || path.starts_with(line_path + "/"));
    if (!on_line)
        return refuse("API 地址须使用所选平台线路的域名与路径前缀，可调整协议路径；请通过线路选择更换域名。",
                      RefusalReason::input_invalid);
    return std::string(url::trim_trailing_slashes(wanted->href()));
}

Status validate_provider_advanced(std::string_view client, const settings::ProviderAdvanced& a,
                                  const std::vector<std::string>& models) {
    static constexpr std::array<std::string_view, 6> kEfforts{"none", "minimal", "low", "medium", "high", "xhigh"};
    static constexpr std::array<std::string_view, 3> kApprovals{"untrusted", "on-request", "never"};
    static constexpr std::array<std::string_view, 3> kSandboxes{"read-only", "workspace-write", "danger-full-access"};
    static constexpr std::array<std::string_view, 4> kPermissions{"default", "acceptEdits", "plan", "bypassPermissions"};
    if (!allowed(a.reasoning_effort, kEfforts) || !allowed(a.approval_policy, kApprovals) ||
        !allowed(a.sandbox_mode, kSandboxes) || !allowed(a.claude_permission_mode, kPermissions))
        return refuse("高级选项包含无效的客户端设置。", RefusalReason::input_invalid);

    const bool codex_options = a.reasoning_effort || a.review_model || a.approval_policy || a.sandbox_mode ||
                               a.model_auto_compact_token_limit;
    const bool claude_options =
        a.claude_opus_model || a.claude_sonnet_model || a.claude_haiku_model || a.claude_permission_mode;
    const bool window = a.model_context_window.has_value();
    const bool codex = client == "codex", claude = client == "claude";
    const bool window_required = client == "kimi" || client == "grokbuild";
    if ((codex_options && !codex) || (claude_options && !claude) || (window && !codex && !window_required))
        return refuse("高级选项与当前客户端不兼容。", RefusalReason::input_invalid);
    if (window_required && !window) return refuse("请填写模型实际支持的上下文长度。", RefusalReason::input_invalid);

    for (const auto* model : {&a.review_model, &a.claude_opus_model, &a.claude_sonnet_model, &a.claude_haiku_model})
        if (*model && std::find(models.begin(), models.end(), **model) == models.end())
            return refuse("高级选项中的模型必须在已选模型列表中。", RefusalReason::input_invalid);
    if ((a.model_context_window && *a.model_context_window <= 0) ||
        (a.model_auto_compact_token_limit && *a.model_auto_compact_token_limit <= 0))
        return refuse("上下文与压缩阈值须为正整数 tokens。", RefusalReason::input_invalid);
    if (a.model_context_window && a.model_auto_compact_token_limit &&
        *a.model_auto_compact_token_limit > *a.model_context_window)
        return refuse("自动压缩阈值不能超过最大上下文。", RefusalReason::input_invalid);
    return {};
}

Status apply_codex_advanced_options(toml::Document& document, const settings::ProviderAdvanced& a,
                                    const std::optional<std::string>& review_model) {
    toml::Table* target = &document.root();
    if (const toml::Value* profile = target->get_value("profile"); profile && profile->as_string()) {
        toml::Table* profiles = target->get_table_like("profiles");
        target = profiles ? profiles->get_table_like(*profile->as_string()) : nullptr;
        if (!target) return refuse("Codex 当前 profile 无效，请先修复客户端配置。");
    }
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"model_reasoning_effort", &a.reasoning_effort},
        {"review_model", &review_model},
        {"approval_policy", &a.approval_policy},
        {"sandbox_mode", &a.sandbox_mode},
    };
    for (const auto& [key, value] : texts)
        if (*value) target->set_keeping_decor(key, toml::Value::string(**value));
    const std::pair<std::string_view, const std::optional<std::int64_t>*> numbers[] = {
        {"model_context_window", &a.model_context_window},
        {"model_auto_compact_token_limit", &a.model_auto_compact_token_limit},
    };
    for (const auto& [key, value] : numbers)
        if (*value) target->set_keeping_decor(key, toml::Value::integer(**value));
    return {};
}

}  // namespace kavex::providers
