#pragma once
// Turns a failure reply of the platform API into the error the front end can act on.

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace kavex {

// The code follows the reply's status and text (matched without regard to ASCII
// case); the message is the text exactly as received; params hold "status".
KavexError classify_upstream_error(std::uint16_t status, std::string_view text);

}  // namespace kavex
