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
#include "core/time.hpp"

namespace kavex::app {

// The issuer's discovery document, once one was read in this run.
using Discovery = auth::Discovery;

// A sign-in that waits for its browser callback.
struct PendingLogin {
    std::uint64_t attempt = 0;
    json::Value state;
};

// A map of secrets by name (its values are wiped when they leave it).
using KeyCacheMap = std::map<std::string, SecretString, std::less<>>;

// A revealed personal key held in memory: until `expires_at` (monotonic) and
// only while the App's login generation is still `epoch`.
struct CachedKeyEntry {
    SecretString secret;
    MonoTime expires_at{};
    std::uint64_t epoch = 0;
};
// The personal-key cache: revealed keys by cache handle (at most 64), and the
// instants before which no reveal is sent for an issuer (at most 16). The
// account subsystem gives it its rules; sign-in attempts empty `keys`.
struct KeyCache {
    std::map<std::string, CachedKeyEntry, std::less<>> keys;
    std::map<std::string, MonoTime, std::less<>> reveal_limits;
    // The monotonic time source; none: the system's. Tests hold time still.
    std::shared_ptr<const Clock> clock;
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
