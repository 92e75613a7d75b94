#include "clients/local_dispatch.hpp"

#include "clients/client_files.hpp"
#include "clients/group_c.hpp"

namespace kavex::clients {

namespace {

template <const char* Id>
Result<std::filesystem::path> group_c_path() {
    return group_c_config_path(Id);
}

constexpr char kZcode[] = "zcode";
constexpr char kCopilot[] = "copilot";
constexpr char kCodebuddy[] = "codebuddy";

Result<std::string> zcode_write(const LocalProviderWrite& w) {
    return write_zcode_provider(w.current, w.base_url, w.key, w.model, w.api_format, w.replace_allowed);
}
template <const char* Id>
Result<std::string> group_c_write(const LocalProviderWrite& w) {
    return merge_group_c_provider(Id, w.current, w.base_url, w.key, w.model, w.api_format, w.replace_allowed);
}
Result<std::optional<std::string>> zcode_restore(const LocalProviderRestore& r) {
    return restore_zcode_provider(r.current, r.before, r.applied);
}
Result<std::optional<std::string>> copilot_restore(const LocalProviderRestore& r) {
    return restore_copilot_providers(r.current, r.before, r.applied);
}
Result<std::optional<std::string>> codebuddy_restore(const LocalProviderRestore& r) {
    if (!r.model) return fail(refusal(kUnsupportedClient));
    return restore_codebuddy_models(r.current, r.before, r.applied, *r.model);
}

constexpr LocalClientAdapter kAdapters[] = {
    {"zcode", group_c_path<kZcode>, zcode_write, zcode_restore},
    {"copilot", group_c_path<kCopilot>, group_c_write<kCopilot>, copilot_restore},
    {"codebuddy", group_c_path<kCodebuddy>, group_c_write<kCodebuddy>, codebuddy_restore},
};

Result<const LocalClientAdapter*> adapter(std::string_view id) {
    for (const auto& a : kAdapters)
        if (a.id == id) return &a;
    return fail(refusal(kUnsupportedClient));
}

}  // namespace

std::span<const LocalClientAdapter> local_client_adapters() { return kAdapters; }

Result<std::filesystem::path> additional_client_config_paths(std::string_view client_id) {
    return TRY(adapter(client_id))->path();
}

Result<std::string> write_additional_client_provider(std::string_view client_id, const LocalProviderWrite& write) {
    return TRY(adapter(client_id))->write(write);
}

Result<std::optional<std::string>> restore_additional_client_provider(std::string_view client_id,
                                                                      const LocalProviderRestore& restore) {
    return TRY(adapter(client_id))->restore(restore);
}

}  // namespace kavex::clients
