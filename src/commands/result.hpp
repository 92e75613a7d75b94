#pragma once
// A command's result becomes the reply body: one compact JSON text written in
// a single pass, or the writer's failure text. A body's KavexError does not
// pass through here; it rejects the call with the error object.

#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "shell/shell_host.hpp"

namespace kavex::commands {

// The reply body, or the JSON writer's failure text.
using Encoded = std::expected<std::string, std::string>;

namespace detail {
Encoded checked_body(json::TextWriter& writer);
}

// Writes the value by its record, list, map or plain writer into a fresh buffer.
template <class T>
Encoded encode_response(const T& value) {
    json::TextWriter writer;
    json::Codec<T>::write(writer, value);
    return detail::checked_body(writer);
}

// The body of a command without a result value.
inline Encoded encode_null() { return std::string("null"); }

// What the caller's promise settles with for an encoded result: resolved with
// the body, or rejected with "JSON error: " and the writer's text.
shell::InvokeOutcome reply_with_body(Encoded encoded);

// Rejected with the error object {code, message, params only when not empty};
// an error object that cannot be written rejects with the writer's text.
shell::InvokeOutcome reply_with_error(KavexError error);

// A body's typed result, written or rejected.
template <class T>
shell::InvokeOutcome reply_with(Result<T> result) {
    if (!result) return reply_with_error(std::move(result).error());
    return reply_with_body(encode_response(*result));
}

inline shell::InvokeOutcome reply_with(Status result) {
    if (!result) return reply_with_error(std::move(result).error());
    return reply_with_body(encode_null());
}

}  // namespace kavex::commands
