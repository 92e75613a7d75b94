#pragma once
// The further clients a local provider binds, reached by their id: where the
// client's configuration file lies, what it must hold with the program's
// provider entry in it, and what it must hold again when the binding is
// undone. Each client is one row of a table; the caller does the file work.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::clients {

inline constexpr std::string_view kUnsupportedClient = "不支持此客户端。";

struct LocalProviderWrite {
    std::optional<std::string> current;  // the file's text; none: no file
    std::string base_url;
    std::string key;
    std::string model;
    std::string api_format;  // "openai_responses", "openai_chat", "anthropic", "gemini_native"
    bool replace_allowed = false;
    std::optional<std::uint64_t> context_window;
};

struct LocalProviderRestore {
    std::optional<std::string> current;
    std::optional<std::string> before;
    std::string applied;
    std::optional<std::string> model;  // the binding's model id
};

struct LocalClientAdapter {
    std::string_view id;
    Result<std::filesystem::path> (*path)();
    Result<std::string> (*write)(const LocalProviderWrite& write);
    // The text the file must receive; none: the file must not exist.
    Result<std::optional<std::string>> (*restore)(const LocalProviderRestore& restore);
};
std::span<const LocalClientAdapter> local_client_adapters();

Result<std::filesystem::path> additional_client_config_paths(std::string_view client_id);
Result<std::string> write_additional_client_provider(std::string_view client_id, const LocalProviderWrite& write);
Result<std::optional<std::string>> restore_additional_client_provider(std::string_view client_id,
                                                                      const LocalProviderRestore& restore);

}  // namespace kavex::clients
