#include "providers/provider_address.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::providers {

namespace {

std::unexpected<KavexError> refuse(std::string_view message) { return fail(ErrorCode::CONFIG_AMBIGUOUS, std::string(message)); }

template <std::size_t N>
bool allowed(const std::optional<std::string>& value, const std::array<std::string_view, N>& values) {
    return !value || std::find(values.begin(), values.end(), *value) != values.end();
}

}  // namespace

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
    if (!line) return refuse("平台线路地址无效。");
    auto wanted = url::Url::parse(candidate);
    if (!wanted) return refuse("请输入完整的 API 请求地址。");
    const std::string line_path(url::trim_trailing_slashes(line->path()));
    const std::string path = wanted->path();
    const bool on_line = (wanted->scheme() == "https" || wanted->scheme() == "http") &&
                         wanted->host() == line->host() &&
                         wanted->port_or_known_default() == line->port_or_known_default() &&
                         !wanted->has_credentials() && !wanted->query() && !wanted->fragment() &&
                         (path == line_path || path.starts_with(line_path + "/"));
    if (!on_line) return refuse("API 地址须使用所选平台线路的域名与路径前缀，可调整协议路径；请通过线路选择更换域名。");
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
        return refuse("高级选项包含无效的客户端设置。");

    const bool codex_options = a.reasoning_effort || a.review_model || a.approval_policy || a.sandbox_mode ||
                               a.model_auto_compact_token_limit;
    const bool claude_options =
        a.claude_opus_model || a.claude_sonnet_model || a.claude_haiku_model || a.claude_permission_mode;
    const bool window = a.model_context_window.has_value();
    const bool codex = client == "codex", claude = client == "claude";
    const bool window_required = client == "kimi" || client == "grokbuild";
    if ((codex_options && !codex) || (claude_options && !claude) || (window && !codex && !window_required))
        return refuse("高级选项与当前客户端不兼容。");
    if (window_required && !window) return refuse("请填写模型实际支持的上下文长度。");

    for (const auto* model : {&a.review_model, &a.claude_opus_model, &a.claude_sonnet_model, &a.claude_haiku_model})
        if (*model && std::find(models.begin(), models.end(), **model) == models.end())
            return refuse("高级选项中的模型必须在已选模型列表中。");
    if ((a.model_context_window && *a.model_context_window <= 0) ||
        (a.model_auto_compact_token_limit && *a.model_auto_compact_token_limit <= 0))
        return refuse("上下文与压缩阈值须为正整数 tokens。");
    if (a.model_context_window && a.model_auto_compact_token_limit &&
        *a.model_auto_compact_token_limit > *a.model_context_window)
        return refuse("自动压缩阈值不能超过最大上下文。");
    return {};
}

}  // namespace kavex::providers
