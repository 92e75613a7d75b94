#include "clients/client_files.hpp"

#include <cstdlib>

#include "binding/client_config_files.hpp"
#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"

namespace kavex::clients {

KavexError refusal(std::string_view message) { return KavexError(ErrorCode::CONFIG_AMBIGUOUS, std::string(message)); }

Result<std::optional<std::string>> read_client_file_checked(const std::filesystem::path& path) {
    if (auto info = platform::stat_nofollow(path);
        info && (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink))
        return std::unexpected(refusal_error(kNotPlainFile, RefusalReason::unsafe_path));
    return read_optional_file(path);
}

Result<json::Object> parse_client_json_object(const std::optional<std::string>& bytes) {
    if (!bytes) return json::Object();
    auto value = json::parse_json_value(*bytes);
    if (!value) return std::unexpected(refusal(kUnparsableConfig));
    json::Object* object = value->if_object();
    if (!object) return std::unexpected(refusal(kNotJsonObject));
    return std::move(*object);
}

std::string env_line_key(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t next = i;
        if (!is_unicode_space(utf8_next(line, next))) break;
        i = next;
    }
    line.remove_prefix(i);
    if (line.starts_with("export ")) line.remove_prefix(7);
    line = line.substr(0, line.find('='));
    return std::string(trim_unicode_space(line));
}

std::vector<std::string_view> split_env_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string write_json_value_pretty(const json::Value& value) { return json::pretty_text(value); }

bool compare_entries_by_id(const json::Value& a, const json::Value& b) {
    auto id = [](const json::Value& v) {
        const json::Value* i = v.get("id");
        return i && i->is_string() ? std::string_view(*i->if_string()) : std::string_view();
    };
    // char_traits<char> compares as unsigned char.
    return id(a) < id(b);
}

bool json_equal(const json::Value& a, const json::Value& b) {
    auto integer = [](const json::Value& v) -> std::optional<std::pair<bool, std::uint64_t>> {
        if (auto* u = v.if_u64()) return std::pair{false, *u};
        if (auto* i = v.if_i64()) return std::pair{*i < 0, *i < 0 ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i)};
        return std::nullopt;
    };
    if (auto ia = integer(a)) {
        auto ib = integer(b);
        return ib && *ia == *ib;
    }
    if (a.kind() != b.kind()) return false;
    if (const json::Array* xa = a.if_array()) {
        const json::Array& xb = *b.if_array();
        if (xa->size() != xb.size()) return false;
        for (std::size_t i = 0; i < xa->size(); ++i)
            if (!json_equal((*xa)[i], xb[i])) return false;
        return true;
    }
    if (const json::Object* oa = a.if_object()) {
        const json::Object& ob = *b.if_object();
        if (oa->size() != ob.size()) return false;
        for (const auto& [k, v] : *oa) {
            const json::Value* other = ob.find(k);
            if (!other || !json_equal(v, *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool json_equal_opt(const json::Value* a, const json::Value* b) {
    if (!a || !b) return !a && !b;
    return json_equal(*a, *b);
}

bool has_control_character(std::string_view text) { return binding::has_control_character(text); }

bool is_usable_text(std::string_view text) {
    return !trim_unicode_space(text).empty() && !has_control_character(text);
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_regular_path(const std::filesystem::path& path) {
    auto info = platform::stat_follow(path);
    return info && info->kind == platform::FileKind::regular;
}

Status visit_stored_environments(
    std::string_view uncheckable,
    const std::function<Status(const platform::RegistryKey& key, const std::vector<std::string>& names)>& visit) {
    const std::pair<platform::RegistryRoot, std::string_view> keys[] = {
        {platform::RegistryRoot::current_user, platform::kUserEnvironmentKey},
        {platform::RegistryRoot::local_machine, platform::kMachineEnvironmentKey}};
    for (const auto& [root, path] : keys) {
        auto key = platform::open_registry_key(root, path);
        if (!key) {
            if (platform::registry_not_found(key.error())) continue;
            return fail(refusal(uncheckable));
        }
        auto names = key->value_names();
        if (!names) return fail(refusal(uncheckable));
        TRY(visit(*key, *names));
    }
    return {};
}

EndpointCheck check_secure_endpoint(std::string_view address) {
    auto parsed = url::Url::parse(address);
    if (!parsed) return {EndpointFault::unparsable, std::nullopt};
    const url::Url& u = *parsed;
    const bool secure = u.scheme() == "https" && u.has_host() && u.host_kind() != url::HostKind::Empty &&
                        u.username().empty() && u.password().empty() && !u.query() && !u.fragment();
    return {secure ? EndpointFault::none : EndpointFault::not_secure, std::move(*parsed)};
}

}  // namespace kavex::clients
