#include "commands/result.hpp"

namespace kavex::commands {

namespace {
// Text that is not UTF-8 would make a body the page cannot read.
constexpr std::string_view kInvalidText = "string contains invalid UTF-8 characters";
}  // namespace

Encoded detail::checked_body(json::TextWriter& writer) {
    if (const auto& failure = writer.failure()) return std::unexpected(*failure);
    std::string body = writer.take();
    if (!json::valid_utf8(body)) return std::unexpected(std::string(kInvalidText));
    return body;
}

shell::InvokeOutcome reply_with_body(Encoded encoded) {
    if (!encoded) return shell::InvokeOutcome::rejected(json::Value("JSON error: " + encoded.error()));
    return shell::InvokeOutcome::resolved_text(std::move(*encoded));
}

shell::InvokeOutcome reply_with_error(KavexError error) {
    json::Value object = std::move(error).to_invoke_value();
    json::TextWriter writer;
    writer.value(object);
    auto body = detail::checked_body(writer);
    if (!body) return shell::InvokeOutcome::rejected(json::Value("JSON error: " + body.error()));
    return shell::InvokeOutcome{false, json::Value(), std::move(*body)};
}

}  // namespace kavex::commands
