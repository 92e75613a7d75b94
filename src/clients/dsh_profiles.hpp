#pragma once
// DeepSeek Harness bound to a local provider: every profile gets the provider
// "kavex-desktop" under the provider plugin "llm-pi-ai" (its key named by the
// reference KAVEX_DESKTOP_DSH), the credentials file gets that reference, and
// the headless profile gets an enabled credentials plugin. Pure text work: the
// caller reads and writes the files and keeps what each held before; a
// restore takes out only what the program added, and only while it is still
// exactly as written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/yaml/document.hpp"

namespace kavex::clients {

inline constexpr std::string_view kDshProviderPlugin = "llm-pi-ai";
inline constexpr std::string_view kDshCredentialsPlugin = "credentials";
inline constexpr std::string_view kDshProviderId = "kavex-desktop";

struct DshProviderSettings {
    std::string base_url;
    std::string key;
    std::string model;
    std::string api_format;  // "anthropic", "openai_responses" or "openai_chat"
};

struct DshProfileSource {
    std::string name;                    // "web", "desktop", "headless" or "acp"
    std::optional<std::string> content;  // none: the file does not exist
};

struct DshProviderFiles {
    std::string credentials;
    std::vector<std::string> profiles;  // one per source, in order
};

// All or nothing: a refusal in any file gives no text at all.
Result<DshProviderFiles> render_dsh_provider(const std::optional<std::string>& credentials,
                                             const std::vector<DshProfileSource>& profiles,
                                             const DshProviderSettings& settings);
// One profile's text from the edited plugin list; `position` is the provider
// plugin's. `file` names the profile where the editor cannot keep its layout.
Result<std::string> render_dsh_profile(const std::optional<std::string>& content, const json::Value& edited,
                                       std::size_t position, bool headless,
                                       std::string_view file = "cordis.patch.yml");
// The profile as an editable list of plugin entries, refused when the provider
// plugin, the credentials plugin or any key holds an alias or a tag.
Result<yaml::Document> parse_dsh_profile_document(const std::optional<std::string>& content);
// Whether the profile switches the provider plugin off.
Result<bool> dsh_profile_disables_provider_plugin(const std::optional<std::string>& content);

// The profile as it must be after the binding is undone; none: there was no file.
Result<std::optional<std::string>> restore_dsh_profile(const std::optional<std::string>& current,
                                                       const std::optional<std::string>& before,
                                                       std::string_view written);
// The position of the one provider plugin entry, none when there is none.
Result<std::optional<std::size_t>> find_dsh_provider_plugin(const json::Value& profile);
// A copy of /config/providers/kavex-desktop of the entry at `position`.
std::optional<json::Value> dsh_profile_provider_entry(const json::Value& profile, std::size_t position);

}  // namespace kavex::clients
