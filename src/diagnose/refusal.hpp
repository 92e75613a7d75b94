#pragma once
// The refusals of the diagnosis: CONFIG_AMBIGUOUS with a complete sentence,
// and with what the refusal is about when it is no configuration that cannot
// be read.

#include <string_view>

#include "core/error.hpp"

namespace kavex::diagnose {

// Out of line: inlined, g++ 12 takes the error's moves for out-of-bounds copies.
[[gnu::noinline]] std::unexpected<KavexError> refusal(std::string_view message);
inline std::unexpected<KavexError> refusal(std::string_view message, RefusalReason reason) {
    return refuse(message, reason);
}

}  // namespace kavex::diagnose
