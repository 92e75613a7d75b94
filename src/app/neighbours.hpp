#pragma once
// State that the App creates empty and other subsystems fill: the sign-in in
// progress and its session, the revealed-key cache, agent previews, the
// announcement store. Each owning subsystem gives
// these their content; the App only holds them.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "auth/authorize.hpp"
#include "auth/discovery.hpp"
#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"
#include "core/json/value.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"

namespace kavex::app {

// The issuer's discovery document, once one was read in this run.
using Discovery = auth::Discovery;

// A sign-in that waits for its browser callback.
struct PendingLogin {
    std::uint64_t attempt = 0;
    std::optional<std::string> route;  // as the login command received it
    std::shared_ptr<auth::AuthorizeRequest> request;  // its listener closes with the last holder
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

// The announcement read state of one account scope: whether the baseline was
// taken, the ids that were there at that point, and the ids the user acknowledged.
struct ReadState {
    bool initialized = false;
    std::set<std::string> baseline_ids;         // ascending byte order, each id once
    std::vector<std::string> acknowledged_ids;  // in the order acknowledged, each id once

    static auto json_record() {
        using R = ReadState;
        return json::record<R>("ReadState", json::lenient, json::field("initialized", &R::initialized),
                               json::field("baseline_ids", &R::baseline_ids),
                               json::field("acknowledged_ids", &R::acknowledged_ids));
    }
    friend bool operator==(const ReadState&, const ReadState&) = default;
};

// The read state of the scope held and the list fetched last for it; the
// state, items and fetch start always belong to `scope`.
struct AnnouncementStore {
    std::filesystem::path dir;  // "announcements" in the data folder
    std::string scope;          // empty: nothing loaded yet
    ReadState state;
    std::optional<std::vector<api::Announcement>> items;
    std::optional<MonoTime> last_fetch_start;
};

}  // namespace kavex::app
