#pragma once
// Codex and Claude Code as a client family of local providers: the
// fingerprint and state of their files for a provider, and the switch that
// writes a provider into them. A switch backs the files up, writes them
// through the clients' writers inside a journaled transaction of
// settings.json (so a crash leaves them all old or all new), reads them back,
// stores the key under a new vault handle and records the binding; any
// failure from the first write on puts the files, the settings in memory and
// the vault back.

#include <functional>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "core/time.hpp"
#include "providers/client_adapters.hpp"

namespace kavex::agents {

inline constexpr std::string_view kLocalProviderCodexId = "kavex_local";
inline constexpr std::string_view kLocalToolCredentialPrefix = "tool-credential-local-";

struct ToolSwitchEnv {
    boost::asio::thread_pool* blocking = nullptr;  // none: file work on the task (tests)
    const Clock* clock = &real_clock();
    // Tests: told each step of a switch as it is reached ("planned", "backed-up",
    // "written", "verified", "key-stored", "settings-ready").
    std::function<Status(std::string_view step)> step;
};

providers::ClientAdapter tool_provider_adapter(ToolSwitchEnv env = {});

}  // namespace kavex::agents
