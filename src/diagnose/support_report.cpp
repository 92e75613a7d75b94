/*
 * Gathers the installation's state into one JSON tree, hides secrets in it and prints it as text.
 * The order matters: the tree is complete before mask_secret_members walks it, and redact_secrets
 * runs last, over the printed text, so a new report member has to be inserted before the masking
 * step. The walk decides by member name through secret_name and hands strings that contain a URL
 * to mask_url_credentials, which applies the wider secret_parameter test to query parameters. The
 * inputs are const; the masking changes only the report's own tree.
 */
#include "diagnose/support_report.hpp"

#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace kavex::diagnose {

namespace {

// Holds none of the characters at which the URL scan below stops, so masking an already masked URL
// gives the same text again.
constexpr std::string_view kRedacted = "[REDACTED]";

// A member whose string value is a secret by its name. Masked display forms
// ("masked_key") and the names of vault entries ("vault_handle") are not.
bool secret_name(std::string_view name) {
    // Compared in lower case, so "Authorization" and "API_KEY" match the lower-case words below.
    const std::string n = ascii_lower(name);
    // The exceptions must come first: "masked_key" also ends in "_key" and would be hidden by the
    // next test.
    if (n.starts_with("masked") || n.ends_with("_masked") || n.ends_with("handle")) return false;
    if (n == "key" || n.ends_with("_key") || n.ends_with("-key") || n.ends_with("apikey")) return true;
    for (std::string_view word : {"secret", "password", "passwd", "token", "authorization", "cookie", "credential",
                                  "private_key", "privatekey", "api_key", "access_key"})
        if (n.find(word) != std::string::npos) return true;
    return false;
}

// Adds names that mean a secret only in a URL. They are compared whole, so "code" is hidden but
// "country_code" is not, and a JSON member named "code" stays readable.
bool secret_parameter(std::string_view name) {
    const std::string n = ascii_lower(name);
    return secret_name(n) || n == "sig" || n == "signature" || n == "code";
}

// Quotes, spaces and angle brackets end the host part too, because the URL may sit inside prose or
// markup. Without them an '@' later in the sentence would be taken for the end of the user
// information.
bool authority_end(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '<' || c == '>' || c == '\\';
}

// Accepts null and gives null for a value that is not an object or lacks the key, so lookups can
// be nested without a check at each level.
json::Value* child(json::Value* v, std::string_view key) {
    json::Object* o = v ? v->if_object() : nullptr;
    return o ? o->find(key) : nullptr;
}

// Narrower than authority_end: '/', '?', '<', '>' and '\\' may occur inside a parameter value, and
// stopping there would leave the rest of a secret in the text.
bool query_end(char c) { return c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string mask_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t scheme = text.find("://", i);
        if (scheme == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t at = scheme + 3;
        out.append(text.substr(i, at - i));
        std::size_t end = at;
        while (end < text.size() && !authority_end(text[end])) ++end;
        const std::string_view authority = text.substr(at, end - at);
        // The last '@' counts, since a password may contain one: "u:p@ss@host" becomes
        // "[REDACTED]@host".
        if (const std::size_t user = authority.rfind('@'); user != std::string_view::npos) {
            out.append(kRedacted);
            out.append(authority.substr(user));
        } else {
            out.append(authority);
        }
        i = end;
        // The query of this URL: secret parameters lose their values.
        std::size_t path_end = i;
        // Stops at a further "://" as well, so that the outer loop finds a URL nested in the path
        // and masks its user information in turn.
        while (path_end < text.size() && text[path_end] != '?' && !query_end(text[path_end]) &&
               text.substr(path_end, 3) != "://")
            ++path_end;
        out.append(text.substr(i, path_end - i));
        i = path_end;
        if (i < text.size() && text[i] == '?') {
            std::size_t q_end = i + 1;
            while (q_end < text.size() && !query_end(text[q_end])) ++q_end;
            std::string_view query = text.substr(i + 1, q_end - i - 1);
            out.push_back('?');
            std::size_t p = 0;
            // The bound includes query.size(): after a trailing '&' p equals the size, the pair is
            // empty, and the loop ends through the break. "a=1&token=x" comes out as
            // "a=1&token=[REDACTED]".
            while (p <= query.size()) {
                std::size_t amp = query.find('&', p);
                std::string_view pair = query.substr(p, amp == std::string_view::npos ? std::string_view::npos : amp - p);
                const std::size_t eq = pair.find('=');
                if (eq != std::string_view::npos && secret_parameter(pair.substr(0, eq))) {
                    out.append(pair.substr(0, eq + 1));
                    out.append(kRedacted);
                } else {
                    out.append(pair);
                }
                if (amp == std::string_view::npos) break;
                out.push_back('&');
                p = amp + 1;
            }
            i = q_end;
        }
    }
    return out;
}

void mask_secret_members(json::Value& value) {
    // An explicit stack instead of recursion, so deep nesting does not use up the call stack. The
    // stored pointers stay valid because values are replaced but no container gains or loses an
    // element, and a container is not touched again once its children are pushed.
    std::vector<json::Value*> pending{&value};
    while (!pending.empty()) {
        json::Value* v = pending.back();
        pending.pop_back();
        if (json::Object* o = v->if_object()) {
            for (auto& [name, member] : *o) {
                if (member.is_string() && secret_name(name.view()) && !member.as_str().empty()) member = json::Value(kRedacted);
                else pending.push_back(&member);
            }
        } else if (json::Array* a = v->if_array()) {
            for (auto& element : *a) pending.push_back(&element);
        } else if (json::String* s = v->if_string()) {
            // The masked text is built in full before the assignment destroys the string that s
            // points into.
            if (s->view().find("://") != std::string_view::npos) *v = json::Value(mask_url_credentials(s->view()));
        }
    }
}

Result<std::string> build_support_report(const SupportReportInputs& in) {
    auto settings = json::to_value(in.settings);
    // Settings that cannot be serialized fail the whole report; there is no partial one.
    if (!settings) return fail(internal_error(settings.error().display()));
    json::Object desktop;
    desktop.insert_or_assign("backend_url", json::Value(in.desktop_config.backend_url));
    desktop.insert_or_assign("status", json::Value(in.desktop_config.status));
    desktop.insert_or_assign("fetched_version", in.desktop_config.current
                                                    ? json::Value::from_u64(in.desktop_config.current->config_version)
                                                    : json::Value());
    desktop.insert_or_assign("fetched_at",
                             in.desktop_config.fetched_at ? json::Value(*in.desktop_config.fetched_at) : json::Value());
    desktop.insert_or_assign("checked_at",
                             in.desktop_config.checked_at ? json::Value(*in.desktop_config.checked_at) : json::Value());
    desktop.insert_or_assign("error", in.desktop_config.error ? in.desktop_config.error->to_json() : json::Value());
    json::Array processes;
    for (const auto& p : in.codex_processes) processes.push_back(json::Value(p));

    json::Object report;
    report.insert_or_assign("generated_at", json::Value(format_rfc3339_utc(in.generated_at, UtcStyle::numeric)));
    report.insert_or_assign("app_version", json::Value(in.app_version));
    report.insert_or_assign("os", json::Value("linux"));
#if defined(__aarch64__)
    report.insert_or_assign("arch", json::Value("aarch64"));
#else
    report.insert_or_assign("arch", json::Value("x86_64"));
#endif
    report.insert_or_assign("signed_in", json::Value(in.signed_in));
    report.insert_or_assign("vault_backend", json::Value(in.vault_backend));
    report.insert_or_assign("settings", std::move(*settings));
    report.insert_or_assign("desktop_config", json::Value(std::move(desktop)));
    report.insert_or_assign("agents", in.agents ? *in.agents : json::Value());
    report.insert_or_assign("configuration_contents", json::Value(kOmittedContents));
    report.insert_or_assign("codex_processes", json::Value(std::move(processes)));
    json::Value whole(std::move(report));
    // A gateway's profile entries are the gateway's own settings, keys among them: none is shown.
    if (json::Value* gateways = child(child(&whole, "settings"), "provider_gateways"); gateways && gateways->if_object())
        for (auto& [id, gateway] : *gateways->if_object())
            if (json::Value* profiles = child(&gateway, "profiles"); profiles && profiles->if_object())
                for (auto& [name, value] : *profiles->if_object())
                    if (value.is_string()) value = json::Value(kRedacted);
    // Runs after the profiles step, which is needed because profile entries may carry names that
    // secret_name does not recognise.
    mask_secret_members(whole);
    return redact_secrets(json::pretty_text(whole));
}

}  // namespace kavex::diagnose
