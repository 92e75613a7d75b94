#pragma once
// State that the App creates empty and other subsystems fill: the sign-in in
// progress and its session, the revealed-key cache, agent previews, the
// announcement store and the line-probe state. Each owning subsystem gives
// these their content; the App only holds them.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "auth/discovery.hpp"
#include "core/async/sync.hpp"
#include "core/json/value.hpp"
#include "core/secret.hpp"

namespace kavex::app {

// The issuer's discovery document, once one was read in this run.
using Discovery = auth::Discovery;

// A sign-in that waits for its browser callback.
struct PendingLogin {
    std::uint64_t attempt = 0;
    json::Value state;
};

// Locally cached revealed personal keys; the values are the keys themselves.
using KeyCacheMap = std::map<std::string, SecretString, std::less<>>;
struct KeyCache {
    KeyCacheMap by_handle;
    KeyCacheMap by_key_id;
};

// Agent configuration previews waiting to be applied, by preview id.
using ConfigPreviews = std::map<std::string, json::Value>;

struct AnnouncementStore {
    std::filesystem::path dir;  // "announcements" in the data folder; nothing read yet
};

struct LineProbeState {
    bool running = false;
    std::optional<std::string> run_id;
    bool cancel_requested = false;  // the running run is asked to stop
};

}  // namespace kavex::app
