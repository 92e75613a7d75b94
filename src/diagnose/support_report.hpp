#pragma once
// The support report: one redacted JSON text that describes this
// installation for troubleshooting (version and platform, sign-in state,
// vault kind, settings, the published desktop configuration's state, the
// agents view, the running Codex processes). Raw contents of client
// configuration files never go in.
//
// Secrets are taken out twice: structurally (string values of members named
// like a key, token, secret, password or credential; user names and passwords
// in URLs; secret query parameters), then by pattern over the whole text.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "settings/desktop_config_cache.hpp"
#include "settings/settings_records.hpp"

namespace kavex::diagnose {

inline constexpr std::string_view kOmittedContents =
    "已省略原始配置内容，以免导出第三方扩展中的凭据；请参考结构化诊断字段。";

struct SupportReportInputs {
    SystemTime generated_at;
    std::string app_version;
    bool signed_in = false;
    std::string vault_backend;
    settings::Settings settings;
    settings::DesktopConfigStatus desktop_config;
    std::optional<json::Value> agents;  // none when the agents view could not be built
    std::vector<std::string> codex_processes;
};

// Pretty JSON (two-space indentation) after both redactions.
Result<std::string> build_support_report(const SupportReportInputs& inputs);

// The structural half of the redaction, on a value in place.
void mask_secret_members(json::Value& value);
// A text with the user information of every URL in it, and the values of its
// secret query parameters, replaced by "[REDACTED]".
std::string mask_url_credentials(std::string_view text);

}  // namespace kavex::diagnose
