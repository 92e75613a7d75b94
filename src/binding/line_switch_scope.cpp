#include "binding/line_switch_scope.hpp"

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "platform/text_units.hpp"

namespace kavex::binding {

Result<std::string> line_switch_scope_fingerprint(std::string_view line_id, std::string_view base_url,
                                                  const std::map<std::string, settings::AgentState>& agents,
                                                  const ScopeDigests& digests,
                                                  const std::optional<settings::DesktopConfigVersion>& version) {
    json::TextWriter w;
    w.begin_array();
    w.string(line_id);
    w.string(base_url);
    w.begin_object();
    for (const auto& [key, state] : agents) {
        w.key(key);
        json::Codec<settings::AgentState>::write(w, state);
    }
    w.end_object();
    w.begin_object();
    for (const auto& [path, digest] : digests) {
        const std::string text = path.string();
        if (!platform::is_valid_utf8(text)) return fail(internal_error("path contains invalid UTF-8 characters"));
        w.key(text);
        if (digest) w.string(*digest);
        else w.null();
    }
    w.end_object();
    if (version) json::Codec<settings::DesktopConfigVersion>::write(w, *version);
    else w.null();
    w.end_array();
    if (w.failure()) return fail(internal_error(*w.failure()));
    return sha256_hex(w.text());
}

Status ensure_scope_matches(std::string_view expected, std::string_view computed) {
    if (!expected.empty() && expected == computed) return {};
    return refuse("连接的工具、凭据或配置已改变，请重新预览线路切换", RefusalReason::changed_meanwhile);
}

}  // namespace kavex::binding
