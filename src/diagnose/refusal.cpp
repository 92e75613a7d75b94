/*
 * Passes a message without a reason on to refuse.
 */
#include "diagnose/refusal.hpp"

namespace kavex::diagnose {

std::unexpected<KavexError> refusal(std::string_view message) { return refuse(message); }

}  // namespace kavex::diagnose
