#pragma once
// A request that got no answer, refused in the user's words: the message
// says which request, and the window's bold line says why by the cause.

#include <string_view>

#include "core/error.hpp"
#include "core/http/types.hpp"

namespace kavex::http {

// CONFIG_AMBIGUOUS, reason source_unreachable, with params.host and
// params.cause (failure_cause_name); the transport's own words end the
// message in brackets, where the window shows them only in the details.
KavexError unreachable_refusal(std::string_view message, std::string_view host, const TransportError& e);

}  // namespace kavex::http
