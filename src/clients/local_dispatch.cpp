#include "clients/local_dispatch.hpp"

#include "clients/client_files.hpp"
#include "clients/community.hpp"
#include "clients/group_a.hpp"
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
    if (!r.model) return fail(refusal_error(kUnsupportedClient, RefusalReason::unsupported));
    return restore_codebuddy_models(r.current, r.before, r.applied, *r.model);
}

template <const char* Id>
Result<std::filesystem::path> group_a_path() {
    return group_a_config_path(Id);
}
template <const char* Id>
Result<std::string> group_a_write(const LocalProviderWrite& w) {
    return write_group_a_provider(Id, w);
}
template <const char* Id>
Result<std::optional<std::string>> group_a_restore(const LocalProviderRestore& r) {
    return restore_group_a_config(Id, r);
}

constexpr char kKimi[] = "kimi";
constexpr char kMinimax[] = "mcode";
constexpr char kQoder[] = "qoder";
constexpr char kQoderCn[] = "qoder_cn";
constexpr char kGrok[] = "grokbuild";

template <const char* Id>
Result<std::filesystem::path> community_path() {
    return community_config_path(Id);
}
template <const char* Id>
Result<std::string> community_write(const LocalProviderWrite& w) {
    return write_community_provider(Id, w);
}
template <const char* Id>
Result<std::optional<std::string>> community_restore(const LocalProviderRestore& r) {
    return restore_community_provider(Id, r);
}

constexpr char kPi[] = "pi";
constexpr char kOmp[] = "omp";
constexpr char kHermes[] = "hermes";
constexpr char kOpenclaw[] = "openclaw";

constexpr LocalClientAdapter kAdapters[] = {
    {kPi, community_path<kPi>, community_write<kPi>, community_restore<kPi>},
    {kOmp, community_path<kOmp>, community_write<kOmp>, community_restore<kOmp>},
    {kHermes, community_path<kHermes>, community_write<kHermes>, community_restore<kHermes>},
    {kOpenclaw, community_path<kOpenclaw>, community_write<kOpenclaw>, community_restore<kOpenclaw>},
    {kKimi, group_a_path<kKimi>, group_a_write<kKimi>, group_a_restore<kKimi>},
    {kMinimax, group_a_path<kMinimax>, group_a_write<kMinimax>, group_a_restore<kMinimax>},
    {kQoder, group_a_path<kQoder>, group_a_write<kQoder>, group_a_restore<kQoder>},
    {kQoderCn, group_a_path<kQoderCn>, group_a_write<kQoderCn>, group_a_restore<kQoderCn>},
    {kGrok, group_a_path<kGrok>, group_a_write<kGrok>, group_a_restore<kGrok>},
    {"zcode", group_c_path<kZcode>, zcode_write, zcode_restore},
    {"copilot", group_c_path<kCopilot>, group_c_write<kCopilot>, copilot_restore},
    {"codebuddy", group_c_path<kCodebuddy>, group_c_write<kCodebuddy>, codebuddy_restore},
};

Result<const LocalClientAdapter*> adapter(std::string_view id) {
    for (const auto& a : kAdapters)
        if (a.id == id) return &a;
    return fail(refusal_error(kUnsupportedClient, RefusalReason::unsupported));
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
