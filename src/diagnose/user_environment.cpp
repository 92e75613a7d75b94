#include "diagnose/user_environment.hpp"

#include <cstdlib>

#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "diagnose/ca_store.hpp"
#include "diagnose/refusal.hpp"
#include "platform/environment.hpp"

namespace kavex::diagnose {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFamily = "OpenAI.Codex_2p2nqsd0c76g0";
constexpr std::string_view kAppId = "OpenAI.Codex_2p2nqsd0c76g0!App";
constexpr std::string_view kAliasName = "chatgpt-desktop.exe";

struct AliasData {
    std::string package_family;
    std::string app_user_model_id;
    std::string target;
    std::string app_type;

    static auto json_record() {
        using A = AliasData;
        return json::record<A>("AppExecutionAlias", json::strict, json::field("package_family", &A::package_family),
                               json::field("app_user_model_id", &A::app_user_model_id),
                               json::field("target", &A::target), json::field("app_type", &A::app_type));
    }
};

std::optional<std::string> set_value(std::optional<std::string> v) {
    if (!v || trim_unicode_space(*v).empty()) return std::nullopt;
    return v;
}

std::optional<std::string> process_value(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !json::valid_utf8(v)) return std::nullopt;
    return set_value(std::string(v));
}

// A leading "\\?\" dropped, "/" turned into "\", ASCII letters lower-cased.
std::string normalised_target(std::string_view p) {
    if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
    std::string out;
    for (char c : p) {
        if (c == '/') c = '\\';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

// Out of line: inlined here, g++ 12 takes the error's moves for out-of-bounds copies.
}  // namespace

Result<std::optional<std::string>> read_user_environment_value(std::string_view name) {
    auto stored = platform::read_stored_environment_checked(platform::EnvironmentStore::user);
    // A store that is there but cannot be read is not one without the value:
    // a Codex started later reads what it holds.
    if (!stored) return refusal("无法读取当前用户环境配置。", RefusalReason::system_unavailable);
    if (!*stored) return std::optional<std::string>();
    std::optional<std::string> value;
    for (const auto& v : **stored)
        if (v.name == name) value = v.value;  // a later file overrides an earlier one
    return set_value(std::move(value));
}

Result<std::optional<std::string>> read_environment_value(std::string_view name) {
    auto user = TRY(read_user_environment_value(name));
    if (user) return user;
    return process_value(name);
}

Result<std::optional<std::string>> resolve_ca_certificate_path() {
    auto user = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
    auto process = process_value("CODEX_CA_CERTIFICATE");
    if (process && is_own_bundle(*process)) process.reset();
    auto ssl = TRY(read_environment_value("SSL_CERT_FILE"));
    if (user) return user;
    if (process) return process;
    return ssl;
}

std::string codex_home_missing_text(const fs::path& home) {
    return "尚未找到 Codex 数据目录 " + home.string() +
           "。先运行一次 Codex 并发送一条消息，它会创建这个目录，然后再检测；若 Codex 使用其他目录，请在当前用户环境配置中设置 "
           "CODEX_HOME。";
}

Result<fs::path> resolve_recovery_codex_home() {
    auto user = TRY(read_user_environment_value("CODEX_HOME"));
    auto process = process_value("CODEX_HOME");
    fs::path chosen;
    if (user && process) {
        auto a = platform::canonical_path(*user);
        auto b = platform::canonical_path(*process);
        if (!a || !b || !paths_equal(*a, *b))
            return refusal("当前用户与启动器的 CODEX_HOME 指向不同目录，请重开启动器和助手后检测，避免修错聊天。",
                           RefusalReason::changed_meanwhile);
        chosen = *user;
    } else if (user || process) {
        chosen = user ? *user : *process;
    } else {
        chosen = home_dir() / ".codex";
    }
    auto info = platform::stat_follow(chosen);
    // Nothing there yet is what a user who never ran Codex has (Codex makes
    // its home on its first run): the message says so and that the next step
    // is that run, and the reason lets the window's headline say it too,
    // under the same code.
    if (chosen.is_absolute() && !info && info.error() == std::errc::no_such_file_or_directory)
        return refusal(codex_home_missing_text(chosen), RefusalReason::codex_home_missing);
    const bool usable = chosen.is_absolute() && info && info->kind == platform::FileKind::directory;
    if (!usable)
        return refusal("无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。", RefusalReason::codex_home_invalid);
    auto canonical = platform::canonical_path(chosen);
    if (!canonical) return fail(io_error(canonical.error()));
    return *canonical;
}

Status ensure_recovery_home_unchanged(const fs::path& home) {
    auto now = TRY(resolve_recovery_codex_home());
    if (!paths_equal(now, home))
        return refusal("CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。", RefusalReason::changed_meanwhile);
    return {};
}

Result<bool> write_user_ca_certificate_variable(const std::optional<std::string>& value,
                                                const std::function<bool()>& broadcast) {
    if (auto ec = platform::write_user_variable("CODEX_CA_CERTIFICATE", value)) return fail(io_error(ec));
    return broadcast ? broadcast() : platform::announce_environment_change();
}

Status apply_ca_certificate_to_command(platform::ChildCommand& command) {
    auto ca = TRY(resolve_ca_certificate_path());
    if (!ca) {
        command.remove_env("CODEX_CA_CERTIFICATE");
        return {};
    }
    auto canonical = platform::canonical_path(*ca);
    if (!canonical) return fail(io_error(canonical.error()));
    command.set_env("CODEX_CA_CERTIFICATE", canonical->string());
    return {};
}

Result<VerifiedAlias> verify_codex_app_alias(const fs::path& expected_target) {
    auto local = process_value("LOCALAPPDATA");
    if (!local) return refusal("无法确认当前用户的 Windows 应用别名目录。", RefusalReason::system_unavailable);
    auto folder_path = platform::canonical_path(fs::path(*local) / "Microsoft" / "WindowsApps");
    if (!folder_path) return fail(io_error(folder_path.error()));
    auto folder = platform::open_read(*folder_path, true);
    if (!folder) return fail(io_error(folder.error()));
    const fs::path alias = *folder_path / kAliasName;
    auto link = platform::open_read(alias, true);
    if (!link)
        return refusal("Codex 的官方应用执行别名未启用，请在 Windows 应用执行别名设置中启用后重试。",
                       RefusalReason::unsupported);
    constexpr std::string_view kNotOfficial = "应用执行别名未指向已验证的官方 Codex 包，未启动任何程序。";
    auto bytes = platform::read_to_end_limited(*link, 16'384);
    if (!bytes || bytes->size() > 16'383) return refusal(kNotOfficial, RefusalReason::unsupported);
    auto data = json::parse_text<AliasData>(*bytes);
    if (!data || data->package_family != kFamily || data->app_user_model_id != kAppId ||
        data->app_type != "0" || normalised_target(data->target) != normalised_target(expected_target.string()))
        return refusal(kNotOfficial, RefusalReason::unsupported);
    VerifiedAlias out;
    out.alias = alias;
    out.target = data->target;
    out.folder = std::move(*folder);
    out.link = std::move(*link);
    return out;
}

}  // namespace kavex::diagnose
