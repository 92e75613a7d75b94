/*
 * Joins the transport's words to the caller's message, and attaches host and cause as parameters
 * of their own beside that text.
 */
#include "core/http/refusal.hpp"

#include <string>

#include "core/text.hpp"

namespace kavex::http {

KavexError unreachable_refusal(std::string_view message, std::string_view host, const TransportError& e) {
    return refusal_error(std::string(message) + raw_detail_tail(e.display()), RefusalReason::source_unreachable)
        .with_param_str("host", host)
        .with_param_str("cause", failure_cause_name(e));
}

}  // namespace kavex::http
