#pragma once
// Whether Codex's config.toml shows Codex connected exactly the way the
// assistant verified it, and the config.toml the legacy repair writes: the
// managed provider entry "custom", a copy of the verified provider's entry
// named with the legacy route name, which the moved conversations then use. A
// "custom" entry that belongs to the user is never overwritten. Text in, text
// out, through the format-preserving editor; nothing here touches a file.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/toml/document.hpp"
#include "repair/legacy_records.hpp"

namespace kavex::repair {

// The name that marks a "custom" entry as the assistant's own.
inline constexpr std::string_view kLegacyRoutePrefix = "Kavex legacy route: ";
// The official OpenAI API: a "custom" entry pointing there may be replaced,
// and a relay endpoint on that host is refused.
inline constexpr std::string_view kOfficialApiHost = "api.openai.com";
inline constexpr std::string_view kOfficialApiBase = "https://api.openai.com/v1";

inline constexpr std::string_view kLegacyNotConnected = "请先在助手中连接 Codex，确认中转服务商与密钥。";
inline constexpr std::string_view kLegacyConfigNotUtf8 = "Codex 配置不是有效 UTF-8，未修改。";
inline constexpr std::string_view kLegacyConfigNotToml = "Codex 配置无法解析，请先在工具配置中确认。";
inline constexpr std::string_view kLegacyProviderDiffers = "当前服务商与助手已验证记录不一致，请先确认 Codex 连接。";
inline constexpr std::string_view kLegacyProviderMissing = "当前中转服务商配置缺失。";
inline constexpr std::string_view kLegacyNotResponses = "当前服务商不是 Responses 接口，未修改旧对话。";
inline constexpr std::string_view kLegacyBaseUrlMissing = "当前中转地址缺失。";
inline constexpr std::string_view kLegacyEndpointInvalid = "已保存的接口地址无效。";
inline constexpr std::string_view kLegacyEndpointNotRelay = "旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。";
inline constexpr std::string_view kLegacyEndpointDiffers = "当前接口与已验证线路不一致，请先确认 Codex 连接。";
inline constexpr std::string_view kLegacyOtherAuth = "当前服务商使用其他认证方式，请先通过助手重新连接。";
inline constexpr std::string_view kLegacyAuthDiffers = "当前认证与助手已验证记录不一致，请先重新连接 Codex。";
inline constexpr std::string_view kLegacyAuthMissing = "当前认证配置缺失，请先重新连接 Codex。";
inline constexpr std::string_view kLegacyAuthUnreadable = "当前认证配置无法解析，请先重新连接 Codex。";
inline constexpr std::string_view kLegacyAuthFileDiffers = "旧式认证与已验证密钥不一致，请先通过助手重新连接。";
inline constexpr std::string_view kLegacyCustomIsUsers =
    "custom 服务商已有用户配置，为保护其线路和认证设置，未进行覆盖。";
inline constexpr std::string_view kLegacyCustomOtherKey = "custom 服务商使用其他密钥，未覆盖用户配置。";
inline constexpr std::string_view kLegacyRenderUnreadable = "配置校验失败。";
inline constexpr std::string_view kLegacyEditUnreadable = "修复后的配置校验失败。";
inline constexpr std::string_view kLegacyProvidersNotTable = "配置服务商表无效。";
inline constexpr std::string_view kLegacyProvidersLackEntry = "配置服务商表缺失。";
inline constexpr std::string_view kLegacyTableBoundary = "配置中存在不明确的表边界，未进行修改。";

// "Kavex legacy route: " and the provider id.
std::string legacy_route_name(std::string_view provider);
// Whether a "custom" entry carries the route name of `provider` (never for
// the provider "custom" itself).
bool is_legacy_route_for(const toml::Item& custom, std::string_view provider);
// The entry "custom" becomes: a copy of the provider's entry as written (a
// table stays a table, an inline table inline), named with the route name.
// `replaced` is the "custom" entry it takes the place of, whose header it keeps.
toml::Item legacy_route_entry(const toml::Item& provider_entry, std::string_view provider,
                              const toml::Item* replaced);

// The bytes as an editable document: UTF-8 (else `not_utf8`), every leading
// U+FEFF dropped, TOML (else `not_toml`).
Result<toml::Document> parse_config_text(std::string_view bytes, std::string_view not_utf8, std::string_view not_toml);
// The same with the scan's refusals.
Result<toml::Document> parse_legacy_config(std::string_view bytes);

// An https relay base URL with its path ending in "/v1", serialised; two
// endpoints are the same when these texts are.
Result<std::string> normalize_relay_endpoint(std::string_view text);

// The config.toml text the repair writes: the input bytes themselves when the
// managed entry is already current, else the edited document; or the refusal
// that shows Codex not connected as verified.
Result<std::string> plan_legacy_config(std::string_view config, const std::optional<std::string>& auth,
                                       const LegacyRepairContext& context);

// Whether the "custom" entry is named with the context's route name.
Result<bool> has_legacy_route_marker(std::string_view config, const LegacyRepairContext& context);

// Takes "custom" out of the root's model_providers table, when there is one.
void strip_custom_provider(toml::Table& root);

// The text with the key emptied that its active provider entry carries, and
// the "custom" alias the repair made of that entry: the site's key, in a
// config.toml the repair found connected. None when it carries none (or
// does not read as TOML). The rest of the text stays as it is.
std::optional<std::string> without_route_key(std::string_view config);

}  // namespace kavex::repair
