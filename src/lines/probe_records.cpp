/*
 * Converts probe records between JSON and C++ values and sorts error classes into outcomes and
 * phases. Reading an instant from a Reader or from a parsed Value ends in instant_of, so both
 * accept the same texts. phase_of_class builds on outcome_of_class, which keeps the sorting in one
 * switch.
 */
#include "lines/probe_records.hpp"

namespace kavex::json {

namespace {

Expected<lines::UtcInstant> instant_of(std::string_view text, Reader* r) {
    if (auto parsed = parse_rfc3339(text)) return lines::UtcInstant{parsed->instant};
    std::string message = "invalid value: string \"" + std::string(text) + "\", expected an RFC 3339 date-time";
    // r is null when the value comes from a parsed tree; then the error is built from the message
    // alone.
    return std::unexpected(r ? r->error(std::move(message)) : Error{std::move(message)});
}

}  // namespace

Expected<lines::UtcInstant> Codec<lines::UtcInstant>::read(Reader& r) {
    int b = r.skip_ws();
    // A negative result means the input ended, which gets its own error instead of a wrong-type
    // one.
    if (b < 0) return std::unexpected(eof_value(r));
    if (b != '"') return std::unexpected(r.invalid_type(wanted()));
    auto s = TRY(r.read_str());
    return instant_of(s, &r);
}

Expected<lines::UtcInstant> Codec<lines::UtcInstant>::from_value(const Value& v) {
    if (auto* s = v.if_string()) return instant_of(*s, nullptr);
    return std::unexpected(value_invalid_type(v, wanted()));
}

}  // namespace kavex::json

namespace kavex::lines {

json::Expected<LineProbeHistory> read_probe_history(std::string_view text) {
    return json::parse_text<LineProbeHistory>(text);
}

std::string probe_history_text(const LineProbeHistory& history) {
    // Every record has a JSON form: writing cannot fail.
    return json::to_pretty(history).value();
}

ProbeOutcome outcome_of_class(ProbeErrorClass c) {
    switch (c) {
        case ProbeErrorClass::unsupported:
        case ProbeErrorClass::disabled:
        case ProbeErrorClass::auth_required:
        case ProbeErrorClass::auth_failed:
        case ProbeErrorClass::ambiguous: return ProbeOutcome::blocked;
        case ProbeErrorClass::rate_limited: return ProbeOutcome::rate_limited;
        case ProbeErrorClass::cancelled: return ProbeOutcome::cancelled;
        // Takes the network, timeout, stream, profile and nonce classes, and also busy and
        // unknown.
        default: return ProbeOutcome::failed;
    }
}

ProbePhase phase_of_class(ProbeErrorClass c) {
    switch (outcome_of_class(c)) {
        case ProbeOutcome::blocked: return ProbePhase::blocked;
        case ProbeOutcome::cancelled: return ProbePhase::cancelled;
        // rate_limited lands here too, since ProbePhase has no case for it.
        default: return ProbePhase::failed;
    }
}

}  // namespace kavex::lines
