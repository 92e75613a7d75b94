/*
 * Names, builds and serialises the error value that subsystems hand to each other. Codes and
 * reasons become text by indexing tables laid out in enum order, and the code table also serves
 * the JSON codec. A system failure first becomes an IoFailure, text plus an optional errno, and a
 * KavexError is made from that. A refusal is a CONFIG_AMBIGUOUS error whose reason is an ordinary
 * parameter, so it travels with the other params. JSON in either direction passes through the
 * private ErrorForm record, which keeps the field rules in one place.
 */
#include "core/error.hpp"

#include <array>
#include <cstring>

#include "core/json/codec.hpp"

namespace kavex {

namespace {
// Indexed by the enum's numeric value, so the order must follow ErrorCode exactly:
// CONFIG_AMBIGUOUS is value 20 and has to be entry 20. A missing name would still compile and
// leave an empty entry at the end.
constexpr std::array<std::string_view, kErrorCodeCount> kNames = {
    "OIDC_DISABLED",
    "ISSUER_REJECTED",
    "CAPTIVE_PORTAL_SUSPECTED",
    "STATE_MISMATCH",
    "TOKEN_EXCHANGE_FAILED",
    "ID_TOKEN_INVALID",
    "SESSION_REVOKED",
    "SESSION_EXPIRED",
    "RATE_LIMITED",
    "NETWORK_UNREACHABLE",
    "AUTH_FAILED",
    "SCOPE_RECONSENT_REQUIRED",
    "GROUP_UNAVAILABLE",
    "API_ERROR",
    "CODEX_NOT_INSTALLED",
    "CODEX_VERSION_TOO_OLD",
    "NODE_INSTALL_REQUIRED",
    "INSTALL_PERMISSION_REQUIRED",
    "DOWNLOAD_FAILED",
    "CHECKSUM_MISMATCH",
    "CONFIG_AMBIGUOUS",
    "CONFIG_RESTORE_FAILED",
    "DESKTOP_CONFIG_UNAVAILABLE",
    "DESKTOP_CONFIG_INVALID",
    "DESKTOP_CONFIG_UNSUPPORTED",
    "DESKTOP_CONFIG_CHANGED",
    "CREDENTIAL_MISSING_IN_CONFIG",
    "CHATGPT_TOKEN_LEAK_RISK",
    "OFFICIAL_AUTH_FALLBACK_REFUSED",
    "KEY_REVOKED_REMOTELY",
    "QUOTA_INSUFFICIENT",
    "API_KEY_INVALID",
    "GROUP_OR_MODEL_UNAVAILABLE",
    "DISK_FULL",
    "VAULT_UNAVAILABLE",
    "PROVIDER_NOT_SET",
    "CODEX_RUNNING",
    "OFFSET_PRECONDITION_FAILED",
    "IO",
    "INTERNAL",
};

constexpr std::array<std::string_view, kRefusalReasonCount> kReasonNames = {
#define KAVEX_REFUSAL_REASON_NAME(name) #name,
    KAVEX_REFUSAL_REASONS(KAVEX_REFUSAL_REASON_NAME)
#undef KAVEX_REFUSAL_REASON_NAME
};
}  // namespace
}  // namespace kavex

// Stands ahead of ErrorForm, whose code field is an ErrorCode: a specialisation has to be declared
// before the first use that would instantiate it.
template <>
struct kavex::json::EnumNames<kavex::ErrorCode> {
    static constexpr const auto& names = kavex::kNames;
};

namespace kavex {

// The value must be one of the enumerators, since it indexes the table unchecked. The view points
// at a string literal and stays valid for the whole run.
std::string_view error_code_name(ErrorCode code) noexcept { return kNames[static_cast<std::size_t>(code)]; }

std::string_view refusal_reason_name(RefusalReason reason) noexcept {
    return kReasonNames[static_cast<std::size_t>(reason)];
}

std::string error_code_camel(ErrorCode code) {
    std::string out;
    bool upper = true;
    for (char c : error_code_name(code)) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // The first letter of each word is kept and the rest are lowered: CONFIG_AMBIGUOUS gives
        // "C", "onfig", then the underscore is dropped and "A" is kept, "mbiguous" lowered. The
        // arithmetic holds for A to Z only; a digit 2 (50) inside a name would come out as R (82).
        out.push_back(upper ? c : static_cast<char>(c - 'A' + 'a'));
        upper = false;
    }
    return out;
}

std::optional<ErrorCode> error_code_from_name(std::string_view name) noexcept {
    // The match is exact and case-sensitive, and the index found is the enum value because the
    // table is in enum order. An unknown or empty name gives nullopt.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<ErrorCode>(i);
    return std::nullopt;
}

IoFailure io_failure_from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return IoFailure{std::string(text) + " (os error " + std::to_string(err) + ")", err};
}

IoFailure io_failure_from_code(const std::error_code& ec) {
    // Only these two categories carry errno numbers. A value of 28 from another category has its
    // own meaning, but taken as an errno on Linux it would read as ENOSPC and turn into DISK_FULL.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_failure_from_errno(ec.value());
    return IoFailure{ec.message(), std::nullopt};
}

IoFailure io_failure_plain(std::string text) { return IoFailure{std::move(text), std::nullopt}; }

KavexError::KavexError(const IoFailure& io)
    : code_(io.os_error && *io.os_error == ENOSPC ? ErrorCode::DISK_FULL : ErrorCode::IO), message_(io.text) {}

KavexError io_error_to_error(const IoFailure& io) { return KavexError(io); }

// Returns a reference to this same object, not a new one, so the end of a chain on a temporary
// must be moved into a value before the full expression ends.
KavexError&& KavexError::with_param(std::string key, json::Value value) && {
    params_.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
}

KavexError& KavexError::with_param(std::string key, json::Value value) & {
    params_.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

// Inside the body *this is an lvalue, so the inner call picks the & overload below rather than
// calling itself.
KavexError&& KavexError::with_reason(RefusalReason reason) && { return std::move(with_reason(reason)); }

KavexError& KavexError::with_reason(RefusalReason reason) & {
    return with_param("reason", json::Value(refusal_reason_name(reason)));
}

std::string_view KavexError::reason() const noexcept {
    const json::Value* v = param("reason");
    // Params read from JSON may hold a reason of another type; anything but a string counts as no
    // reason.
    return v && v->is_string() ? v->as_str() : std::string_view();
}

KavexError refusal_error(std::string_view message, RefusalReason reason) {
    return KavexError(ErrorCode::CONFIG_AMBIGUOUS, std::string(message)).with_reason(reason);
}

std::unexpected<KavexError> refuse(std::string_view message, RefusalReason reason) {
    return std::unexpected(refusal_error(message, reason));
}

std::unexpected<KavexError> refuse_unreachable(std::string_view message, std::string_view host) {
    return std::unexpected(refusal_error(message, RefusalReason::source_unreachable).with_param_str("host", host));
}

std::string KavexError::display() const { return error_code_camel(code_) + ": " + message_; }

namespace {
// The JSON form, read and written by the record machinery.
struct ErrorForm {
    ErrorCode code = ErrorCode::INTERNAL;
    std::string message;
    std::optional<json::Object> params;

    static auto json_record() {
        return json::record<ErrorForm>("KavexError", json::lenient, json::field("code", &ErrorForm::code),
                                       json::field("message", &ErrorForm::message),
                                       json::field("params", &ErrorForm::params).defaulted().omit_when_none());
    }
};

ErrorForm to_form(const KavexError& e) {
    ErrorForm f{e.code(), e.message(), std::nullopt};
    // Empty params stay unset, so the member is left out instead of written as {}. Reading either
    // form back gives empty params, so such an error compares equal after a round trip.
    if (!e.params().empty()) f.params = e.params();
    return f;
}

KavexError from_form(ErrorForm f) {
    KavexError e(f.code, std::move(f.message));
    if (f.params) e.params_mut() = std::move(*f.params);
    return e;
}
}  // namespace

json::Value KavexError::to_json() const { return json::to_value(to_form(*this)).value(); }

std::string KavexError::to_json_text() const { return json::to_compact(to_form(*this)).value(); }

json::Value KavexError::to_invoke_value() && {
    auto v = json::to_value(to_form(*this));
    // Where to_json takes the value unconditionally, a failed conversion is handed on here as its
    // display text, so the receiver then gets a JSON string in place of the object.
    if (!v) return json::Value(v.error().display());
    return std::move(*v);
}

json::Expected<KavexError> parse_error_json(std::string_view text) {
    // Two failures are kept apart: the error side says the text could not be read, while success
    // carries the KavexError that the text describes.
    return from_form(TRY(json::parse_text<ErrorForm>(text)));
}

json::Expected<KavexError> error_from_value(const json::Value& v) {
    return from_form(TRY(json::from_value<ErrorForm>(v)));
}

json::Expected<KavexError> json::Codec<KavexError>::read(json::Reader& r) {
    return from_form(TRY(json::Codec<ErrorForm>::read(r)));
}

}  // namespace kavex
