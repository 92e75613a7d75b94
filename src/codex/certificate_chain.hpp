#pragma once
// What the certificate chain check of the Codex connection diagnosis reports
// from its child process: one JSON object, every member a required string.
// Members it does not know are skipped; a member given twice is refused.

#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kavex::codex {

struct Chain {
    std::string status;
    std::string intermediates_pem;
    std::string roots_pem;
    std::string message;

    static auto json_record() {
        using C = Chain;
        return json::record<C>("Chain", json::lenient, json::field("status", &C::status),
                               json::field("intermediates_pem", &C::intermediates_pem),
                               json::field("roots_pem", &C::roots_pem), json::field("message", &C::message));
    }
    friend bool operator==(const Chain&, const Chain&) = default;
};

// The child's text read as the record; the caller turns a failure into its own error.
inline json::Expected<Chain> read_chain(std::string_view text) { return json::parse_text<Chain>(text); }

}  // namespace kavex::codex
