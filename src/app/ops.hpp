#pragma once
// Small value operations and fixed messages that application operations of
// several subsystems share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "app/neighbours.hpp"
#include "core/json/value.hpp"
#include "settings/settings_records.hpp"

namespace kavex::app {

// The fixed user messages of low-level failures; the low-level error is dropped.
namespace msg {
inline constexpr std::string_view codex_config_encoding = "Codex 配置编码无效。";
inline constexpr std::string_view codex_auth_encoding = "Codex 登录文件编码无效。";
inline constexpr std::string_view codex_config_parse = "Codex 配置解析失败。";
inline constexpr std::string_view config_encoding = "配置编码错误。";
inline constexpr std::string_view codex_config_override = "Codex 配置存在覆盖项或格式错误，请检查后重试。";
inline constexpr std::string_view claude_merge = "Claude 配置无法安全合并，请检查配置格式。";
inline constexpr std::string_view codex_merge = "Codex 配置无法安全合并，请检查配置格式和认证覆盖项。";
inline constexpr std::string_view backup_encoding = "备份编码不支持。";
inline constexpr std::string_view model_catalog_encoding = "模型目录备份编码错误。";
inline constexpr std::string_view config_undo_invalid = "原始客户端配置记录无效。";
inline constexpr std::string_view gemini_invalid_reply = "Gemini 返回无效响应。";
inline constexpr std::string_view workbuddy_invalid_json = "WorkBuddy 返回无效的 JSON 响应。";
inline constexpr std::string_view discovery_parse_prefix = "discovery parse: ";
inline constexpr std::string_view fallback_login_unavailable = "备用登录入口不可用。";
inline constexpr std::string_view key_cache_unavailable = "本地密钥缓存不可用。";
inline constexpr std::string_view line_probe_poisoned = "line-probe state lock poisoned";
inline constexpr std::string_view capability_invalid_prefix = "invalid capability response: ";
inline constexpr std::string_view detection_incomplete_prefix = "环境检测未完成：";
inline constexpr std::string_view balance_client = "无法建立余额查询客户端。";
inline constexpr std::string_view ca_repair_running = "另一个证书修复正在运行。";
}  // namespace msg

// "kavex_local" when the flag is set.
std::optional<std::string> local_provider_id_if(bool flag);
// {"models":[...]} as compact text when the flag is set.
std::optional<std::string> models_catalog_text(bool flag, const std::vector<std::string>& models);
std::optional<std::string> hash_optional_text(const std::optional<std::string>& text);
// Absent, or blank after trimming white space: absent; otherwise the text untrimmed.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);
// A present list stays; otherwise a list holding only `value`.
json::Value or_box_value(std::optional<json::Value> list, json::Value value);
// The bytes as text, or CONFIG_AMBIGUOUS with `message` when they are not UTF-8.
Result<std::string> utf8_string_from_bytes(std::string_view bytes, std::string_view message);
bool is_local_provider_tag(const json::Value& v);
bool find_stack_value(std::string_view kind);
// A signed 64-bit decimal after an optional "ready:"; one optional sign.
std::optional<std::int64_t> parse_ready_prefixed_int(std::string_view text);
// Equal length, ASCII letters compared without case.
bool ascii_eq_ignore_case(std::string_view a, std::string_view b);
// "text/html" anywhere, exact bytes.
bool is_html_content_type(std::string_view content_type);
// Exactly one absent, or any of source, issuer, subject differ.
bool credential_ref_differs(const std::optional<settings::CredentialRef>& a,
                            const std::optional<settings::CredentialRef>& b);
// Equal component by component, else different; an absent first path always differs.
bool paths_differ(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b);
// Without an expected value nothing differs; an absent stored value differs.
bool stored_value_differs(const std::optional<std::string>& stored, const std::optional<std::string>& expected);
// At most the first 6000 characters.
std::string take_release_notes(std::string_view notes);
// A JSON non-negative integer, or a string of digits with an optional leading "+".
using json::parse_signed_integer_value;
// A copy of the cached key under `key` in one map of the key cache.
std::optional<SecretString> lookup_string_key(const KeyCacheMap& map, std::string_view key);

}  // namespace kavex::app
