#include "binding/config_preview.hpp"

#include "binding/client_config_files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace kavex::binding {

namespace {

constexpr std::string_view kEnvKeys[] = {
    "ANTHROPIC_BASE_URL",           "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",              "ANTHROPIC_DEFAULT_OPUS_MODEL",   "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
};

}  // namespace

std::string hide_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    std::string out;
    std::size_t at = 0;
    while (true) {
        std::size_t hit = text.find(secret, at);
        if (hit == std::string::npos) break;
        out.append(text, at, hit - at);
        out.append(kHiddenMarker);
        at = hit + secret.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string preview_tool_config_file(const std::filesystem::path& path, const std::optional<std::string>& content,
                                     std::string_view provider_id, std::string_view secret,
                                     const CodexConfigSummary& summarize_codex) {
    if (!content) return "文件尚不存在";
    if (paths_equal(path, codex_auth_path())) return "凭据文件（所有内容已隐藏）";
    if (paths_equal(path, codex_config_path())) {
        std::optional<std::string> summary;
        if (summarize_codex) summary = summarize_codex(utf8_lossy(*content), provider_id);
        return redact_secrets(summary ? *summary : std::string("配置文件无法解析"));
    }

    auto parsed = json::parse_json_value(*content);
    const json::Value* env = nullptr;
    if (parsed) {
        if (const auto* root = parsed->if_object()) env = root->find("env");
    }
    if (!env || !env->if_object()) return "工具首次运行配置（其他内容已隐藏）";
    json::Object shown;
    for (std::string_view key : kEnvKeys) {
        const json::Value* v = env->if_object()->find(key);
        if (!v) continue;
        bool credential = key == "ANTHROPIC_AUTH_TOKEN" || key == "ANTHROPIC_API_KEY";
        shown.insert_or_assign(std::string(key), credential ? json::Value(kHiddenMarker) : *v);
    }
    std::string text = json::pretty_text(json::Value(std::move(shown)));
    return hide_secret(redact_secrets(text), secret);
}

KavexError scrub_error_secret(const KavexError& error, std::string_view secret) {
    KavexError out(error.code(), redact_secrets(hide_secret(error.message(), secret)));
    if (error.params().empty()) return out;
    std::string params = json::compact_text(json::Value(error.params()));
    auto back = json::parse_json_value(redact_secrets(hide_secret(std::move(params), secret)));
    if (back && back->if_object()) out.params_mut() = *back->if_object();
    return out;
}

}  // namespace kavex::binding
