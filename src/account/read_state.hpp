#pragma once
// The announcement read state: whether the baseline was taken, the ids that
// were there at that point, and the ids the user acknowledged.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::account {

struct ReadState {
    bool initialized = false;
    std::set<std::string> baseline_ids;         // ascending byte order, each id once
    std::vector<std::string> acknowledged_ids;  // in the order acknowledged, repeats kept

    static auto json_record() {
        using R = ReadState;
        return json::record<R>("ReadState", json::lenient, json::field("initialized", &R::initialized),
                               json::field("baseline_ids", &R::baseline_ids),
                               json::field("acknowledged_ids", &R::acknowledged_ids));
    }
    friend bool operator==(const ReadState&, const ReadState&) = default;
};

// Reads a read-state file's bytes (also called parse_announcement_read_state_json).
json::Expected<ReadState> parse_read_state_json(std::string_view bytes);

}  // namespace kavex::account
