/*
 * Wires the operating system's elevation query into a setup, gates work on its answer, and looks
 * up single variables in the tools' environment.
 */
#include "install/install_setup.hpp"

#include "core/json/reader.hpp"
#include "platform/elevation.hpp"

namespace kavex::install {

InstallSetup InstallSetup::system() {
    InstallSetup setup;
    setup.is_elevated = []() -> Result<bool> {
        auto elevated = platform::is_process_elevated();
        if (!elevated) return fail(io_error(elevated.error()));
        return *elevated;
    };
    return setup;
}

Status require_elevation(const InstallSetup& setup) {
    bool elevated = false;
    // With no is_elevated set, the process counts as not elevated; a query that fails returns its
    // own error, not INSTALL_PERMISSION_REQUIRED.
    if (setup.is_elevated) elevated = TRY(setup.is_elevated());
    if (!elevated) return fail(ErrorCode::INSTALL_PERMISSION_REQUIRED, std::string(kElevationRequired));
    return {};
}

std::optional<std::string> process_env_text(const ToolHost& tools, std::string_view name) {
    EnvMap env = environment_snapshot(tools);
    const std::string* value = env_find(env, name, tools.style);
    if (value == nullptr || !json::valid_utf8(*value)) return std::nullopt;
    // Returned as a copy, since env ends with this call.
    return *value;
}

}  // namespace kavex::install
