#pragma once
// Gemini CLI: its settings.json and .env in the Gemini home switched to API-key
// sign-in with the binding's key, model and base URL; its detection through
// the launcher's "--version"; its installation from the official npm package
// into a private prefix with a launcher in the program's tool folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/detection.hpp"
#include "core/error.hpp"
#include "install/tool_environment.hpp"

namespace kavex::clients {

struct GeminiTexts {
    std::string settings;  // settings.json
    std::string env;       // .env
};

// The new texts of both files from their current bytes (none: no file). Reads
// and writes nothing.
Result<GeminiTexts> build_gemini_config(const std::optional<std::string>& settings,
                                        const std::optional<std::string>& env, std::string_view base_url,
                                        std::string_view key, std::string_view model);

// How detection and installation reach the machine; tests hand in fakes.
struct GeminiHost {
    install::ToolHost tools = install::ToolHost::system();
    std::chrono::nanoseconds version_limit = std::chrono::seconds(12);
    std::chrono::nanoseconds npm_limit = std::chrono::seconds(600);
    std::string npm_registry = "https://registry.npmjs.org/";
};

// The launcher's file name: "gemini.cmd" (Windows) or "gemini" (here).
std::string_view gemini_launcher_name(install::PathStyle style = install::kHostPathStyle);
// The first directory entry of that name on the PATH text that is a regular file.
std::optional<std::filesystem::path> find_in_path_dirs(std::string_view path_value, std::string_view file_name,
                                                       install::PathStyle style = install::kHostPathStyle);
Detection detect_gemini_cli(const GeminiHost& host = {});
Result<Detection> install_gemini_cli(const GeminiHost& host = {});

// A path in double quotes; one holding LF, CR, '"' or '%' cannot be quoted
// (the POSIX launcher also refuses '$', '`' and '\', which the shell would read).
Result<std::string> quote_launcher_path(std::string_view path, install::PathStyle style = install::kHostPathStyle);
// The launcher's text: the batch file of Windows, a shell script here.
std::string gemini_launcher_text(std::string_view quoted_node, std::string_view quoted_entry,
                                 install::PathStyle style = install::kHostPathStyle);

}  // namespace kavex::clients
