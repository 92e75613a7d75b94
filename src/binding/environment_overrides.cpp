#include "binding/environment_overrides.hpp"

#include <array>
#include <span>

#include "platform/environment.hpp"

namespace kavex::binding {

namespace {

constexpr std::array<std::string_view, 1> kCodex = {"OPENAI"};
constexpr std::array<std::string_view, 1> kClaude = {"ANTHROPIC"};
constexpr std::array<std::string_view, 4> kGemini = {"GEMINI", "GOOGLE_GEMINI", "GOOGLE_GENAI", "GOOGLE_API_KEY"};
constexpr std::array<std::string_view, 2> kOpenCode = {"OPENCODE_CONFIG_CONTENT", "OPENCODE_DISABLE"};

std::span<const std::string_view> prefixes_of(std::string_view client) {
    if (client == "codex") return kCodex;
    if (client == "claude") return kClaude;
    if (client == "gemini") return kGemini;
    if (client == "opencode") return kOpenCode;
    return {};
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::vector<EnvironmentOverride> read_machine_environment_value(std::string_view client) {
    const auto prefixes = prefixes_of(client);
    std::vector<EnvironmentOverride> found;
    if (prefixes.empty()) return found;
    const std::pair<platform::EnvironmentStore, std::string_view> stores[] = {
        {platform::EnvironmentStore::user, kUserEnvironmentKeyName},
        {platform::EnvironmentStore::machine, kMachineEnvironmentKeyName}};
    for (const auto& [store, key] : stores) {
        auto variables = platform::read_stored_environment(store);
        if (!variables) continue;
        for (const auto& v : *variables) {
            const std::string upper = upper_ascii(v.name);
            for (auto prefix : prefixes)
                if (upper.starts_with(prefix)) {
                    found.push_back({v.name, std::string(key)});
                    break;
                }
        }
    }
    return found;
}

}  // namespace kavex::binding
