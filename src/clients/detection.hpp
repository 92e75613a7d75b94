#pragma once
// What every detection of a client program reports: whether it is installed
// (and recent enough), where, which version, what was found on the way and
// what went wrong.

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::clients {

struct Detection {
    bool installed = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::vector<std::string> evidence;
    std::vector<std::string> warnings;

    static auto json_record() {
        using R = Detection;
        return json::record<R>("Detection", json::lenient, json::field("installed", &R::installed),
                               json::field("path", &R::path), json::field("version", &R::version),
                               json::field("evidence", &R::evidence), json::field("warnings", &R::warnings));
    }
    friend bool operator==(const Detection&, const Detection&) = default;
};

}  // namespace kavex::clients
