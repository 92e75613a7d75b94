#include "diagnose/read_guards.hpp"

#include <limits>

#include "core/digest.hpp"
#include "diagnose/refusal.hpp"
#include "platform/file.hpp"

namespace kavex::diagnose {

Result<std::optional<std::string>> read_config_file_guarded(const std::filesystem::path& path) {
    auto file = platform::open_read(path, true);
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        if (file.error() == std::errc::too_many_symbolic_link_levels)
            return refusal(kNotPlainConfig, RefusalReason::unsafe_path);
        return fail(io_error(file.error()));
    }
    auto info = platform::stat_open(*file);
    if (!info) return fail(io_error(info.error()));
    if (info->kind != platform::FileKind::regular) return refusal(kNotPlainConfig, RefusalReason::unsafe_path);
    auto bytes = platform::read_to_end_limited(*file, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) return fail(io_error(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_config_file_digest(const std::filesystem::path& path) {
    auto bytes = TRY(read_config_file_guarded(path));
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(sha256_hex(*bytes));
}

Result<SecretString> load_tool_credential(const Vault& vault, const std::optional<settings::AppliedBinding>& binding) {
    if (!binding) return refusal("旧版配置缺少独立凭据记录，请先为此工具确认配置", RefusalReason::connect_first);
    auto saved = TRY(vault_get(vault, binding->vault_handle));
    if (!saved) return fail(ErrorCode::API_KEY_INVALID, "此工具保存的凭据已丢失，请重新配置");
    return std::move(*saved);
}

Status ensure_binding_unchanged(const std::optional<settings::AppliedBinding>& current,
                                const settings::AppliedBinding& expected) {
    if (!current || !(*current == expected))
        return refusal("工具的凭据或配置已改变，请重新检测并确认", RefusalReason::changed_meanwhile);
    return {};
}

Status ensure_recommendation_unchanged(std::string_view now, std::string_view expected) {
    if (now.empty() || now != expected)
        return refusal("推荐线路已改变，请重新检测并确认", RefusalReason::changed_meanwhile);
    return {};
}

}  // namespace kavex::diagnose
