#pragma once
// The resource link that waits for the front end, as pending_resource_link
// answers it: the record, or null when none waits.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace kavex::shell {

struct PendingResourceLink {
    std::uint64_t id = 0;
    std::string url;

    static auto json_record() {
        using R = PendingResourceLink;
        return json::record<R>("PendingResourceLink", json::lenient, json::field("id", &R::id),
                               json::field("url", &R::url));
    }
    friend bool operator==(const PendingResourceLink&, const PendingResourceLink&) = default;
};

// The result of pending_resource_link: null with an empty queue.
using PendingResourceLinkResult = std::optional<PendingResourceLink>;

}  // namespace kavex::shell
