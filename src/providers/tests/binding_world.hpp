/*
 * Builds the isolated surroundings in which a test and the child process it kills see the same
 * files, vault and providers. point_env_at must run first, because the client paths and the data
 * folder are worked out from the environment it sets. plant_originals then writes a client's
 * starting files, world_vault opens the shared vault, and client_texts reads the files back for
 * comparison. Providers and keys are computed from the client id and a letter, so both processes
 * arrive at the same values without passing them along.
 */
#pragma once
// A temp world for the client binding tests and their kill helper: HOME, the
// data folder and every variable that moves a client's folder point into it;
// the vault sits on a credential store kept in a folder (so that a killed
// child and the test share it); and the table of clients with the original
// files each starts from.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/local_dispatch.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers::test {

namespace fs = std::filesystem;

// A credential store of one file per entry, written atomically.
class DirCredentialStore final : public platform::CredentialStore {
public:
    explicit DirCredentialStore(fs::path dir) : dir_(std::move(dir)) {}
    // Touches no file: an entry is just its two names, and whether anything is stored shows on
    // read.
    platform::CredentialResult<platform::CredentialEntry> open(std::string_view service,
                                                               std::string_view user) override {
        return platform::CredentialEntry{std::string(service), std::string(user)};
    }
    // A file that cannot be opened is reported as an absent entry, not as a failure.
    platform::CredentialResult<std::optional<std::string>> read(const platform::CredentialEntry& e) override {
        std::ifstream in(file(e), std::ios::binary);
        if (!in) return std::optional<std::string>();
        return std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    platform::CredentialResult<void> write(const platform::CredentialEntry& e, std::string_view secret) override {
        if (!atomic_write(file(e), secret, true)) return std::unexpected(platform::CredentialFailure{});
        return {};
    }
    // False when there was no such entry. The error_code overload keeps a file system error from
    // being thrown.
    platform::CredentialResult<bool> remove(const platform::CredentialEntry& e) override {
        std::error_code ec;
        return fs::remove(file(e), ec);
    }

private:
    // Hashing turns any service and user into a plain file name. The line break keeps pairs apart
    // that would otherwise join to the same text: "ab" with "c" and "a" with "bc" both give "abc"
    // without it.
    [[nodiscard]] fs::path file(const platform::CredentialEntry& e) const {
        return dir_ / sha256_hex(e.service + "\n" + e.user);
    }
    fs::path dir_;
};

// An absent file is nullopt and an empty one is an empty string, so a test can tell whether a
// restore removed a file or merely emptied it. Binary mode keeps line ends as stored.
inline std::optional<std::string> read_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, since an output stream does not, and replaces the old content.
inline void write_file_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline constexpr const char* kMovedVariables[] = {
    "GEMINI_CLI_HOME", "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR", "COPILOT_PROVIDERS_CONFIG", "COPILOT_HOME",
    "COPILOT_PROVIDER_BASE_URL", "KIMI_CODE_HOME", "MINIMAX_DATA_DIR", "MAVIS_DATA_DIR", "QODER_CONFIG_DIR",
    "QODERCN_CONFIG_DIR", "PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "PI_PROFILE", "OMP_PROFILE", "HERMES_HOME",
    "KAVEX_VAULT_FILE", "OPENCODE_CONFIG", "LOCALAPPDATA"};

// Points the environment at `root` (the kill helper inherits it).
inline void point_env_at(const fs::path& root) {
    // These are cleared rather than set. A value inherited from the shell that runs the tests
    // could otherwise lead a client's path out of the temp world and onto real files.
    for (const char* name : kMovedVariables) ::unsetenv(name);
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("KAVEX_REGISTRY_ROOT", (root / "registry").c_str(), 1);
}

// The root must be the one given to point_env_at, as the data folder comes from the environment.
// The kill helper gets it back as the parent of the data folder, so "data" has to stay directly
// under the root. Each call makes a new store object, and the entries are shared through the
// keychain folder.
inline Vault world_vault(const fs::path& root) {
    return open_vault(std::make_shared<DirCredentialStore>(root / "keychain"), data_dir());
}

// One client of the table: the files it starts with (none: absent) and the protocol of its providers.
struct ClientCase {
    std::string_view client;
    // Matched by index with client_paths: for gemini the first text is settings.json and the
    // second .env.
    std::vector<std::optional<std::string>> originals;
    std::string_view api_format;
};

inline const std::vector<ClientCase>& client_cases() {
    // The texts hold comments, uneven spacing, mixed line ends and, for codebuddy, no final line
    // break. A byte comparison after a restore therefore catches a file that was merely parsed and
    // written out again. Clients with nullopt start without a file, so there a restore has to end
    // with none.
    static const std::vector<ClientCase> cases = {
        {"gemini", {"{\n  \"theme\": \"dark\"\n}\n", "# mine\nA=1\r\nexport B = 2\n"}, "gemini_native"},
        {"opencode", {"{\n  // mine\n  \"theme\": \"dark\",\n  \"provider\": {\"mine\": {}}\n}\n"}, "openai_chat"},
        {"pi", {"{\n    // my models\n    \"providers\" : {\n        \"mine\": {\"baseUrl\": \"https://m.example\"}\n    }\n}\n"},
         "openai_chat"},
        {"omp", {"# Oh My Pi models\nproviders:\n  mine:\n    api: openai-completions\nlast:    1\n"}, "openai_chat"},
        {"hermes", {"model:\n  default: x   # mine\ncustom_providers:\n  - name: mine\n    base_url: https://m.example\n"},
         "openai_chat"},
        {"openclaw", {std::nullopt}, "openai_chat"},
        {"kimi", {"# Kimi settings\ndefault_model = \"mine\"\n\n[providers.mine]\ntype = \"openai\"\n"}, "anthropic"},
        {"mcode", {"# MiniMax\nnotes: |\n  two\n  lines\n"}, "anthropic"},
        {"qoder", {"{\n    // Qoder settings\n    \"providers\": {\"mine\": {}}\n}\n"}, "anthropic"},
        {"qoder_cn", {std::nullopt}, "anthropic"},
        {"grokbuild", {"[models]\ndefault = \"mine\"   # mine\n\n[model.mine]\nmodel = \"m\"\n"}, "openai_responses"},
        {"zcode", {std::nullopt}, "anthropic"},
        {"copilot", {"{\n\"providers\": [{\"name\": \"mine\", \"baseUrl\": \"https://m.example\"}]\n}\n"}, "openai_chat"},
        {"codebuddy", {"{\n  \"models\": [],\n  \"availableModels\": [\"x\"]\n}"}, "openai_chat"},
    };
    return cases;
}

inline const ClientCase& client_case(std::string_view client) {
    for (const auto& c : client_cases())
        if (c.client == client) return c;
    // An unknown client is a mistake in the test itself, and there is no case to return a
    // reference to.
    std::abort();
}

// Has to name the same clients as the Bound family in client_family, since it decides which store
// and restore functions a test calls.
inline bool is_bound_client(std::string_view client) { return client == "gemini" || client == "opencode"; }

// The client's files in their order.
inline std::vector<fs::path> client_paths(std::string_view client) {
    // The order must match the originals in the table; swapped, the settings text would be planted
    // in .env.
    if (client == "gemini") return {gemini_home() / "settings.json", gemini_home() / ".env"};
    if (client == "opencode") return {opencode_config_path().value()};
    return {clients::additional_client_config_paths(client).value()};
}

// Has the same shape as ClientCase::originals, absent files included, so the two can be compared
// directly.
inline std::vector<std::optional<std::string>> client_texts(std::string_view client) {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : client_paths(client)) out.push_back(read_file_text(p));
    return out;
}

inline void plant_originals(const ClientCase& c) {
    const auto paths = client_paths(c.client);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Needs one original for each path. A client that starts without a file has any leftover
        // removed, so planting again after an earlier run gives the same start.
        if (c.originals[i]) write_file_text(paths[i], *c.originals[i]);
        else fs::remove(paths[i]);
    }
}

inline bool needs_context_window(std::string_view client) { return client == "kimi" || client == "grokbuild"; }

// For the id "pi-a" this gives "sk-local-pi-a-0123456789". The id inside makes each key different,
// so a key written for the wrong provider shows up.
inline std::string provider_key(std::string_view id) { return "sk-local-" + std::string(id) + "-0123456789"; }

// Provider "a" or "b" of the client.
inline settings::LocalProvider client_provider(const ClientCase& c, std::string_view which) {
    // For gemini and "b" the id is "gemini-b" and the model "model-b". Name, address and vault
    // handle differ between the two letters as well, so the files show which provider was written
    // last.
    settings::LocalProvider p;
    p.id = std::string(c.client) + "-" + std::string(which);
    p.revision = "r1";
    p.agent = std::string(c.client);
    p.name = std::string(c.client) + " 服务商 " + std::string(which);
    p.base_url = "https://relay-" + std::string(which) + ".example/v1";
    p.model = "model-" + std::string(which);
    p.api_format = std::string(c.api_format);
    // One mask fits every provider, because all keys from provider_key share their first six and
    // last four characters.
    p.masked_key = "sk-loc…6789";
    p.vault_handle = "local-provider-key-" + p.id;
    // Kimi Code and Grok Build write the model's context window, which only a platform binding carries.
    if (needs_context_window(c.client)) {
        // The platform is optional and has to be created before its fields are set. Providers of
        // the other clients stay without one.
        p.platform.emplace();
        p.platform->advanced.model_context_window = 131072;
    }
    return p;
}

}  // namespace kavex::providers::test
