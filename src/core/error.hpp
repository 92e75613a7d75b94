#pragma once
// KavexError: the one failure value that crosses subsystem boundaries.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/error.hpp"
#include "core/try.hpp"
#include "core/json/value.hpp"
#include "core/json/codec.hpp"

namespace kavex {

enum class ErrorCode : std::uint8_t {
    OIDC_DISABLED,
    ISSUER_REJECTED,
    CAPTIVE_PORTAL_SUSPECTED,
    STATE_MISMATCH,
    TOKEN_EXCHANGE_FAILED,
    ID_TOKEN_INVALID,
    SESSION_REVOKED,
    SESSION_EXPIRED,
    RATE_LIMITED,
    NETWORK_UNREACHABLE,
    AUTH_FAILED,
    SCOPE_RECONSENT_REQUIRED,
    GROUP_UNAVAILABLE,
    API_ERROR,
    CODEX_NOT_INSTALLED,
    CODEX_VERSION_TOO_OLD,
    NODE_INSTALL_REQUIRED,
    INSTALL_PERMISSION_REQUIRED,
    DOWNLOAD_FAILED,
    CHECKSUM_MISMATCH,
    CONFIG_AMBIGUOUS,
    CONFIG_RESTORE_FAILED,
    DESKTOP_CONFIG_UNAVAILABLE,
    DESKTOP_CONFIG_INVALID,
    DESKTOP_CONFIG_UNSUPPORTED,
    DESKTOP_CONFIG_CHANGED,
    CREDENTIAL_MISSING_IN_CONFIG,
    CHATGPT_TOKEN_LEAK_RISK,
    OFFICIAL_AUTH_FALLBACK_REFUSED,
    KEY_REVOKED_REMOTELY,
    QUOTA_INSUFFICIENT,
    API_KEY_INVALID,
    GROUP_OR_MODEL_UNAVAILABLE,
    DISK_FULL,
    VAULT_UNAVAILABLE,
    PROVIDER_NOT_SET,
    CODEX_RUNNING,
    OFFSET_PRECONDITION_FAILED,
    IO,
    INTERNAL,
};

inline constexpr std::size_t kErrorCodeCount = 40;

// What a refusal under CONFIG_AMBIGUOUS is about, when it is not a file that
// cannot be read safely (the code's own line): the window headlines it by its
// reason, and its message stays the detail. Sent as params.reason, by name.
// This list is the only one: the enum, its count and the names (and from them
// the window's type of reasons) are made from it.
#define KAVEX_REFUSAL_REASONS(X) \
    X(input_invalid)                 /* what the user filled in breaks a rule */                     \
    X(not_found)                     /* what the operation names is gone */                          \
    X(changed_meanwhile)             /* changed since it was read or shown */                        \
    X(already_exists)                /* a name or target is taken */                                 \
    X(still_enabled)                 /* to be disabled in its clients first */                       \
    X(not_in_library)                /* to be taken into the library first */                        \
    X(nothing_to_import)             /* the client holds nothing to take in */                       \
    X(not_ours)                      /* not put there by this program */                             \
    X(unsafe_path)                   /* a link, a special file or a place outside */                 \
    X(content_unsupported)           /* files or names this program cannot carry */                  \
    X(too_large)                     /* over a size or count limit */                                \
    X(unsupported)                   /* the client or kind has no such operation */                  \
    X(source_unreachable)            /* a remote host did not answer (params.host) */                \
    X(remote_failed)                 /* a remote answer that cannot be used (params.status) */       \
    X(download_damaged)              /* a download arrived damaged or cut short */                   \
    X(record_damaged)                /* one of this program's own records is damaged */              \
    X(busy)                          /* another operation holds what this one needs */               \
    X(backup_invalid)                /* a backup file that cannot be restored */                     \
    X(unfinished)                    /* an earlier operation left its journal */                     \
    X(partly_done)                   /* done in part: the message says what is left */               \
    X(authorization_failed)          /* an official account's sign-in did not finish */              \
    X(connect_first)                 /* the client is to be connected first */                       \
    X(step_first)                    /* another step is to be taken first: the message says which */ \
    X(system_unavailable)            /* a system facility failed */                                  \
    X(certificate_untrusted)         /* a certificate chain that does not verify */                  \
    /* Each named for the one refusal it stands for. */                                              \
    X(wrong_passphrase)                                                                              \
    X(remote_auth_refused)           /* with params.status */                                        \
    X(codex_home_missing)                                                                            \
    X(codex_home_invalid)                                                                            \
    X(nothing_to_back_up)                                                                            \
    X(webdav_parent_blocked)                                                                         \
    X(webdav_parent_missing)                                                                         \
    X(webdav_key_is_folder)                                                                          \
    X(bucket_missing)                                                                                \
    X(remote_clock_skewed)                                                                           \
    X(remote_changed)                                                                                \
    X(skill_name_not_portable)                                                                       \
    X(official_endpoint_unavailable)                                                                 \
    X(local_http_endpoint)

enum class RefusalReason : std::uint8_t {
#define KAVEX_REFUSAL_REASON_ENUM(name) name,
    KAVEX_REFUSAL_REASONS(KAVEX_REFUSAL_REASON_ENUM)
#undef KAVEX_REFUSAL_REASON_ENUM
};

#define KAVEX_REFUSAL_REASON_ONE(name) +1
inline constexpr std::size_t kRefusalReasonCount = 0 KAVEX_REFUSAL_REASONS(KAVEX_REFUSAL_REASON_ONE);
#undef KAVEX_REFUSAL_REASON_ONE

// "input_invalid"
std::string_view refusal_reason_name(RefusalReason reason) noexcept;

// "CONFIG_AMBIGUOUS"
std::string_view error_code_name(ErrorCode code) noexcept;
// "ConfigAmbiguous": the display and debug form.
std::string error_code_camel(ErrorCode code);
std::optional<ErrorCode> error_code_from_name(std::string_view name) noexcept;

// An I/O failure as the operating system reported it.
struct IoFailure {
    std::string text;      // the description, " (os error N)" included when there is a number
    std::optional<int> os_error;
};
IoFailure io_failure_from_errno(int err);
IoFailure io_failure_from_code(const std::error_code& ec);
// An I/O failure that carries no system number (for example "unexpected end of file").
IoFailure io_failure_plain(std::string text);

class KavexError {
public:
    KavexError(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
    // A file-system failure passes on as IO, or DISK_FULL when the device is full.
    KavexError(const IoFailure& io);
    // A JSON reading or writing failure inside the system is INTERNAL with the reader's text.
    KavexError(const json::Error& e) : code_(ErrorCode::INTERNAL), message_(e.display()) {}

    [[nodiscard]] ErrorCode code() const noexcept { return code_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const json::Object& params() const noexcept { return params_; }
    json::Object& params_mut() noexcept { return params_; }
    [[nodiscard]] const json::Value* param(std::string_view key) const noexcept { return params_.find(key); }

    // Sets a parameter: appended when new, replaced where it stands otherwise.
    KavexError&& with_param(std::string key, json::Value value) &&;
    KavexError& with_param(std::string key, json::Value value) &;
    KavexError&& with_param_str(std::string key, std::string_view value) && {
        return std::move(*this).with_param(std::move(key), json::Value(value));
    }
    KavexError&& with_param_u64(std::string key, std::uint64_t value) && {
        return std::move(*this).with_param(std::move(key), json::Value::from_u64(value));
    }
    // Sets params.reason.
    KavexError&& with_reason(RefusalReason reason) &&;
    KavexError& with_reason(RefusalReason reason) &;
    // params.reason, or "" when there is none.
    [[nodiscard]] std::string_view reason() const noexcept;

    // "CodexRunning: message"
    [[nodiscard]] std::string display() const;
    // {"code","message","params"?}
    [[nodiscard]] json::Value to_json() const;
    [[nodiscard]] std::string to_json_text() const;
    // The rejected value of a front-end command call.
    [[nodiscard]] json::Value to_invoke_value() &&;

    friend bool operator==(const KavexError&, const KavexError&) = default;

private:
    ErrorCode code_;
    std::string message_;
    json::Object params_;
};

template <class T>
using Result = std::expected<T, KavexError>;
using Status = Result<void>;

inline KavexError new_error(ErrorCode code, std::string message) { return KavexError(code, std::move(message)); }
inline KavexError clone_error(const KavexError& e) { return e; }
// INTERNAL with the failure's display text.
inline KavexError internal_error(std::string text) { return KavexError(ErrorCode::INTERNAL, std::move(text)); }
KavexError io_error_to_error(const IoFailure& io);
inline KavexError errno_error(int err) { return KavexError(io_failure_from_errno(err)); }
// A system error code the same way: IO, or DISK_FULL when the device is full.
inline KavexError io_error(const std::error_code& ec) { return KavexError(io_failure_from_code(ec)); }

// Reads the JSON form back: code (one of the 40 names) and message required,
// params optional, repeated members refused, unknown members ignored.
json::Expected<KavexError> parse_error_json(std::string_view text);
json::Expected<KavexError> error_from_value(const json::Value& v);

}  // namespace kavex

namespace kavex::json {
// The JSON form as a value codec, for records that carry an error inside them
// (the install worker's results): object or array form, params optional.
template <>
struct Codec<KavexError> {
    static constexpr std::string_view wanted() { return "struct KavexError"; }
    static Expected<KavexError> read(Reader& r);
    static Expected<KavexError> from_value(const Value& v) { return error_from_value(v); }
    template <class W>
    static void write(W& w, const KavexError& e) {
        w.value(e.to_json());
    }
};
}  // namespace kavex::json

namespace kavex {

inline std::unexpected<KavexError> fail(ErrorCode code, std::string message) {
    return std::unexpected(KavexError(code, std::move(message)));
}
inline std::unexpected<KavexError> fail(KavexError e) { return std::unexpected(std::move(e)); }
// CONFIG_AMBIGUOUS: what was found is not what the system expects, so it is left alone.
inline KavexError ambiguous_error(std::string message) { return KavexError(ErrorCode::CONFIG_AMBIGUOUS, std::move(message)); }
inline std::unexpected<KavexError> refuse(std::string_view message) {
    return fail(ErrorCode::CONFIG_AMBIGUOUS, std::string(message));
}
// CONFIG_AMBIGUOUS with what the refusal is about. Out of line: inlined, g++ 12
// takes the error's moves for out-of-bounds copies.
[[gnu::noinline]] KavexError refusal_error(std::string_view message, RefusalReason reason);
[[gnu::noinline]] std::unexpected<KavexError> refuse(std::string_view message, RefusalReason reason);
// source_unreachable, naming the host that did not answer.
[[gnu::noinline]] std::unexpected<KavexError> refuse_unreachable(std::string_view message, std::string_view host);

}  // namespace kavex
