/*
 * Decodes the bytes as one ReadState, handing parse errors to the caller.
 */
#include "account/read_state.hpp"

namespace kavex::account {

json::Expected<ReadState> parse_read_state_json(std::string_view bytes) { return json::parse_text<ReadState>(bytes); }

}  // namespace kavex::account
