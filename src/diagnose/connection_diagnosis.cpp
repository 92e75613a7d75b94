/*
 * Builds a record of one Codex home in a single ordered pass: the config file picks a profile, the
 * profile picks a provider, and the provider gives the endpoint, headers and query. Credentials,
 * the CA file and environment values are gathered next, and file identities are taken last. The
 * bytes and values read are kept in the record, so diagnosis_fingerprint can hash them and
 * recheck_codex_connection can compare two such hashes. ensure_diagnosed_files_unchanged is the
 * narrower test: it rereads just the files and relies on the order in which their identities were
 * stored.
 */
#include "diagnose/connection_diagnosis.hpp"

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "diagnose/ca_store.hpp"
#include "diagnose/pem_bundle.hpp"
#include "diagnose/refusal.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::diagnose {

namespace fs = std::filesystem;

namespace {

// Read after the variables the config names, and their order here is the order in the record. The
// environment is hashed as an ordered array, so reordering these names changes the fingerprint.
constexpr const char* kFixedVariables[] = {"CODEX_HOME",  "CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "HTTPS_PROXY",
                                           "HTTP_PROXY", "ALL_PROXY",            "NO_PROXY"};

// The reason, not the message, is what is_official_endpoint_unavailable tests, so both messages
// used with this helper are recognised alike.
KavexError official_unavailable(std::string message) {
    return refusal_error(std::move(message), RefusalReason::official_endpoint_unavailable);
}

Result<fs::path> canonical_or_io(const fs::path& p) {
    auto c = platform::canonical_path(p);
    if (!c) return fail(io_error(c.error()));
    return std::move(*c);
}

// Null both for a missing key and for a value that is not an object, so a lookup in a config with
// the wrong shape ends like a lookup of an absent key.
const json::Value* member(const json::Value& object, std::string_view key) {
    const json::Object* o = object.if_object();
    return o ? o->find(key) : nullptr;
}

// A value of another type counts as absent: base_url = 5 in a provider leads to the missing
// endpoint error, not to a type error.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_str());
}

bool has_visible_character(std::string_view text) { return !trim_unicode_space(text).empty(); }

}  // namespace

// Searches from the back because the fixed variables are appended last. If env_http_headers
// already named HTTPS_PROXY, the later fixed entry answers. An entry without a value gives none,
// the same as a name that was not recorded.
std::optional<std::string> CodexConnectionDiagnosis::variable(std::string_view name) const {
    for (auto it = environment.rbegin(); it != environment.rend(); ++it)
        if (it->name == name) return it->value;
    return std::nullopt;
}

// HTTP_PROXY is recorded in the environment but not handed to the probe; endpoints that reach this
// point are https.
ProbeTarget CodexConnectionDiagnosis::probe_target() const {
    ProbeTarget t;
    t.endpoint = endpoint;
    t.headers = headers;
    t.proxy.https_proxy = variable("HTTPS_PROXY");
    t.proxy.all_proxy = variable("ALL_PROXY");
    t.proxy.no_proxy = variable("NO_PROXY");
    return t;
}

KavexError missing_endpoint_error(std::string_view provider_id) {
    if (provider_id == "openai") return official_unavailable("当前官方配置没有显式 API 地址，网络检查跳过。");
    return ambiguous_error("当前自定义服务商未配置有效 API 地址，请检查配置。");
}

// Compares the reason's name, so the user-facing wording can change without affecting callers.
bool is_official_endpoint_unavailable(const KavexError& error) {
    return error.reason() == refusal_reason_name(RefusalReason::official_endpoint_unavailable);
}

bool is_local_http_endpoint(const KavexError& error) {
    return error.reason() == refusal_reason_name(RefusalReason::local_http_endpoint);
}

// Stops at the first failure and returns no partial record. The order matters: the provider must
// be settled before its headers and credentials are read, and the identities at the end follow the
// paths found on the way.
Result<CodexConnectionDiagnosis> diagnose_codex_connection(const fs::path& given_home) {
    CodexConnectionDiagnosis d;
    d.home = TRY(canonical_or_io(given_home));
    {
        // A config.toml that does not exist means the default provider without an explicit
        // address, which is reported as unavailable. Other errors, such as denied access, become a
        // plain refusal so that they are not mistaken for the default setup.
        auto config = platform::canonical_path(d.home / "config.toml");
        if (!config) {
            if (config.error() == std::errc::no_such_file_or_directory || config.error() == std::errc::not_a_directory)
                return fail(official_unavailable("默认官方配置没有显式 API 地址，网络检查跳过。"));
            return refusal("无法读取 Codex 配置，请检查目录权限。");
        }
        d.config_path = std::move(*config);
    }
    d.config_bytes = TRY(read_file_capped(d.config_path, kConfigReadLimit));
    if (!json::valid_utf8(d.config_bytes)) return refusal("Codex 配置不是有效 UTF-8。");
    auto document = toml::parse_document(d.config_bytes);
    if (!document) return refusal("Codex 配置无法解析，未修改。");
    // Every table's keys in ascending byte order from here on.
    const json::Value root = toml::to_json(document->root(), toml::KeyOrder::Sorted);

    const json::Value* profile_entry = nullptr;
    // A profile that is named must resolve: a non-string name or one without an entry under
    // profiles is refused instead of falling back to the root settings.
    if (const json::Value* profile = member(root, "profile")) {
        const json::Value* profiles = member(root, "profiles");
        if (profile->is_string() && profiles && profiles->is_object()) profile_entry = member(*profiles, profile->as_str());
        if (!profile_entry) return refusal("当前 Codex profile 不存在。");
        d.profile = std::string(profile->as_str());
    }
    // The profile's model_provider wins over the root's. With root "a" and profile "b" the
    // provider is "b"; without one in the profile it is "a"; without either it is "openai".
    const json::Value* deciding = profile_entry ? member(*profile_entry, "model_provider") : nullptr;
    if (!deciding) deciding = member(root, "model_provider");
    d.provider_id = deciding && deciding->is_string() ? std::string(deciding->as_str()) : "openai";

    const json::Value* providers = member(root, "model_providers");
    const json::Value* provider = providers ? member(*providers, d.provider_id) : nullptr;
    const auto base_url = provider ? string_member(*provider, "base_url") : std::nullopt;
    // From here on provider is not null, because base_url can only have a value when the
    // provider's entry was found. The dereferences below depend on this return.
    if (!base_url) return fail(missing_endpoint_error(d.provider_id));
    auto parsed = url::parse(*base_url);
    if (!parsed) return refusal("当前服务商地址无效。");
    // A provider on this machine over plain http (a local proxy) has no TLS
    // to check: not a failure, nothing to repair.
    // Its origin goes with the refusal, so the views still name the provider.
    if (parsed->scheme() == "http" && url::has_loopback_host(*parsed) && !parsed->has_credentials())
        return std::unexpected(refusal_error(kLocalHttpEndpoint, RefusalReason::local_http_endpoint)
                                   .with_param_str("origin", parsed->origin().serialize()));
    if (parsed->scheme() != "https" || !parsed->has_host() || parsed->has_credentials() || parsed->fragment())
        return refusal("诊断仅支持无内嵌凭据的 HTTPS 服务商地址。", RefusalReason::unsupported);
    // Trailing slashes go before the suffix is tested, so "/v1/" becomes "/v1/responses", while
    // "/v1/responses/" becomes "/v1/responses" and is not extended twice. The text is copied into
    // endpoint_path before set_path replaces the path.
    std::string_view path = parsed->path();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string endpoint_path(path);
    if (!endpoint_path.ends_with("/responses")) endpoint_path += "/responses";
    parsed->set_path(endpoint_path);
    d.endpoint = std::move(*parsed);

    // Names arrive in sorted order because root was converted with sorted keys, so the header
    // order does not depend on how the config is laid out. A table that is not an object is
    // skipped, but a non-string value inside one ends the diagnosis.
    if (const json::Value* headers = member(*provider, "http_headers"); headers && headers->is_object()) {
        for (const auto& [name, value] : *headers->if_object()) {
            if (!value.is_string()) return refusal("服务商请求头格式无效。");
            TRY(add_provider_header(d.headers, name.view(), value.as_str()));
        }
    }
    if (const json::Value* headers = member(*provider, "env_http_headers"); headers && headers->is_object()) {
        for (const auto& [name, variable] : *headers->if_object()) {
            if (!variable.is_string()) return refusal("服务商环境请求头格式无效。");
            auto value = TRY(read_environment_value(variable.as_str()));
            // Recorded even when unset, so that setting the variable later changes the
            // fingerprint. Only a variable with a value yields a header.
            d.environment.push_back({std::string(variable.as_str()), value});
            if (value) TRY(add_provider_header(d.headers, name.view(), *value));
        }
    }
    if (const json::Value* query = member(*provider, "query_params"); query && query->is_object()) {
        for (const auto& [name, value] : *query->if_object()) {
            if (!value.is_string()) return refusal("服务商查询参数无效。");
            d.endpoint.append_query_pair(name.view(), value.as_str());
        }
    }

    // The file is optional: when the stat fails, auth_path stays empty and so does auth_bytes.
    // Once it is seen, a failure to resolve or read it ends the diagnosis.
    if (platform::stat_follow(d.home / "auth.json")) {
        d.auth_path = TRY(canonical_or_io(d.home / "auth.json"));
        d.auth_bytes = TRY(read_file_capped(*d.auth_path, kConfigReadLimit));
    }

    // Credential order: env_key replaces experimental_bearer_token, and auth.json is consulted
    // only when neither gave a candidate. A bearer token that is present but blank still counts as
    // a candidate, so auth.json is then not used.
    std::optional<std::string> candidate;
    if (auto token = string_member(*provider, "experimental_bearer_token")) {
        candidate = *token;
        d.credential_source = "experimental_bearer_token";
    }
    if (auto env_key = string_member(*provider, "env_key")) {
        auto value = TRY(read_environment_value(*env_key));
        // A named but unset variable is an error even when a bearer token was found above, so no
        // other credential is quietly used in its place.
        if (!value)
            return fail(ErrorCode::CREDENTIAL_MISSING_IN_CONFIG,
                        "当前服务商指定的密钥环境变量未设置；未改用其他账户凭据。");
        d.environment.push_back({*env_key, value});
        candidate = std::move(value);
        d.credential_source = "env_key";
    }
    if (!candidate && !d.auth_bytes.empty()) {
        auto auth = json::parse_json_value(d.auth_bytes);
        if (!auth) return refusal("Codex 凭据文件无法解析。");
        if (auto key = string_member(*auth, "OPENAI_API_KEY")) {
            candidate = *key;
            d.credential_source = "auth_json";
        }
    }
    // A candidate of nothing but white space sends no authorization header, and the source is
    // cleared so that the record does not claim a credential.
    if (candidate && has_visible_character(*candidate)) {
        TRY(add_provider_header(d.headers, "authorization", "Bearer " + *candidate));
    } else {
        d.credential_source.clear();
    }

    d.user_ca_certificate = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
    if (auto ca = TRY(resolve_ca_certificate_path())) {
        d.ca_path = TRY(canonical_or_io(*ca));
        d.ca_bytes = TRY(read_file_capped(*d.ca_path, kCaReadLimit));
        // Parsed only to refuse a bundle that does not parse; the record keeps the raw bytes,
        // which the fingerprint hashes.
        TRY(parse_pem_certificate_bundle(d.ca_bytes));
    }
    for (const char* name : kFixedVariables) d.environment.push_back({name, TRY(read_environment_value(name))});

    // The order config, auth, CA with absent files left out is a contract:
    // ensure_diagnosed_files_unchanged pairs identities with files by index. Without auth.json the
    // CA file's identity is at index 1, not 2.
    d.file_identities.push_back(TRY(read_file_identity(d.config_path)));
    if (d.auth_path) d.file_identities.push_back(TRY(read_file_identity(*d.auth_path)));
    if (d.ca_path) d.file_identities.push_back(TRY(read_file_identity(*d.ca_path)));

    // Failing to resolve the recovery home does not fail the diagnosis; it only leaves the match
    // false.
    auto recovery = resolve_recovery_codex_home();
    d.recovery_home_matches = recovery && paths_equal(*recovery, d.home);
    return d;
}

// Headers, endpoint and provider id are left out because they derive from the hashed file bytes
// and environment values. Each part has a fixed position and an absent one is written as null, so
// a missing auth.json differs from an empty one: the digests agree, but one path is null. Changing
// the order or the parts changes every fingerprint.
Result<std::string> diagnosis_fingerprint(const CodexConnectionDiagnosis& d) {
    auto path_value = [](const fs::path& p) -> Result<json::Value> {
        // JSON text needs valid UTF-8, so a path that is not is an error here rather than being
        // altered and hashed as something else.
        if (!json::valid_utf8(p.native())) return fail(internal_error("path contains invalid UTF-8 characters"));
        return json::Value(p.native());
    };
    auto optional_path = [&](const std::optional<fs::path>& p) -> Result<json::Value> {
        if (!p) return json::Value();
        return path_value(*p);
    };
    json::Array environment;
    for (const auto& e : d.environment)
        environment.push_back(json::Array{json::Value(e.name), e.value ? json::Value(*e.value) : json::Value()});
    json::Array identities;
    for (const auto& i : d.file_identities) identities.push_back(json::Value(i));
    json::Array parts{TRY(path_value(d.home)),
                      TRY(path_value(d.config_path)),
                      TRY(optional_path(d.auth_path)),
                      json::Value(sha256_hex(d.config_bytes)),
                      json::Value(sha256_hex(d.auth_bytes)),
                      d.user_ca_certificate ? json::Value(*d.user_ca_certificate) : json::Value(),
                      TRY(optional_path(d.ca_path)),
                      json::Value(sha256_hex(d.ca_bytes)),
                      json::Value(std::move(environment)),
                      json::Value(std::move(identities))};
    return sha256_hex(json::compact_text(json::Value(std::move(parts))));
}

// The recovery home is tested first, and only if it matched before. Both fingerprints are then
// computed by the same function, so a difference means that some input changed, including
// environment values that the file check does not cover.
Status recheck_codex_connection(const CodexConnectionDiagnosis& previous, const fs::path& home) {
    if (previous.recovery_home_matches) TRY(ensure_recovery_home_unchanged(previous.home));
    auto fresh = TRY(diagnose_codex_connection(home));
    auto now = TRY(diagnosis_fingerprint(fresh));
    auto before = TRY(diagnosis_fingerprint(previous));
    if (now != before)
        return refusal("Codex 配置、凭据、目录或 CA 已变化，请重新检测。", RefusalReason::changed_meanwhile);
    return {};
}

Status ensure_diagnosed_files_unchanged(const CodexConnectionDiagnosis& d) {
    struct Read {
        const fs::path* path;
        const std::string* bytes;
        std::uint64_t limit;
    };
    // Must list the files in the order in which diagnose_codex_connection stored their identities,
    // and with the same read limits.
    std::vector<Read> reads{{&d.config_path, &d.config_bytes, kConfigReadLimit}};
    if (d.auth_path) reads.push_back({&*d.auth_path, &d.auth_bytes, kConfigReadLimit});
    if (d.ca_path) reads.push_back({&*d.ca_path, &d.ca_bytes, kCaReadLimit});
    for (std::size_t i = 0; i < reads.size(); ++i) {
        auto bytes = read_file_capped(*reads[i].path, reads[i].limit);
        auto identity = read_file_identity(*reads[i].path);
        // An unreadable file, different bytes, a missing identity and a different identity all
        // count as a change. The index test comes before the access, so a record with too few
        // identities is refused instead of read past its end. A file replaced by an identical copy
        // can pass the byte comparison, which is why the identity is compared too.
        if (!bytes || *bytes != *reads[i].bytes || !identity || i >= d.file_identities.size() ||
            *identity != d.file_identities[i])
            return refusal("Codex 配置、凭据、目录或 CA 已变化，请重新检测。", RefusalReason::changed_meanwhile);
    }
    return {};
}

// A failure to open any of the files returns the error and no list. Optional files are skipped, so
// an index in the result does not by itself tell which file it is.
Result<std::vector<platform::File>> protect_diagnosed_files(const CodexConnectionDiagnosis& d) {
    std::vector<platform::File> held;
    held.push_back(TRY(open_file_read_shared(d.config_path)));
    if (d.auth_path) held.push_back(TRY(open_file_read_shared(*d.auth_path)));
    if (d.ca_path) held.push_back(TRY(open_file_read_shared(*d.ca_path)));
    return held;
}

}  // namespace kavex::diagnose
