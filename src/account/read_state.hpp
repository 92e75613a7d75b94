#pragma once
// Reading an announcement read-state file; the record lives with the App's
// announcement store (app/neighbours.hpp).

#include <string_view>

#include "app/neighbours.hpp"
#include "core/json/codec.hpp"

namespace kavex::account {

using app::ReadState;

// Reads a read-state file's bytes (also called parse_announcement_read_state_json).
json::Expected<ReadState> parse_read_state_json(std::string_view bytes);

}  // namespace kavex::account
