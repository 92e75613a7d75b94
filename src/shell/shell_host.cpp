/*
 * Settles the calls that the page makes to the program. route_front_end_call() takes a call
 * through its checks and gives it to the handler together with a Reply, and the Reply carries one
 * InvokeOutcome back to the host's sink. The outcome holds either a value tree or finished JSON
 * text, and the envelope functions accept both.
 */
#include "shell/shell_host.hpp"

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "shell/permissions.hpp"

namespace kavex::shell {

InvokeOutcome InvokeOutcome::from(Result<json::Value> result) {
    if (result) return resolved(std::move(*result));
    return rejected(std::move(result.error()).to_invoke_value());
}

json::Value InvokeOutcome::result() const {
    // A body that does not parse gives a default-constructed value, not an error.
    if (!body) return value;
    auto parsed = json::parse_json_value(*body);
    return parsed ? std::move(*parsed) : json::Value();
}

json::Value InvokeOutcome::envelope() const {
    json::Object o;
    o.insert_or_assign("ok", json::Value(ok));
    o.insert_or_assign("value", result());
    return json::Value(std::move(o));
}

std::string InvokeOutcome::envelope_text() const {
    std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    if (body) out += *body;
    else out += json::compact_text(value);
    out.push_back('}');
    return out;
}

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call this object still owes an answer is rejected before the new sink takes its
        // place; otherwise the page would wait for it forever.
        if (sink_) send(InvokeOutcome::rejected(json::Value("the command ended without an answer")));
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) send(InvokeOutcome::rejected(json::Value("the command ended without an answer")));
}

void Reply::send(InvokeOutcome outcome) {
    if (!sink_) return;
    // The sink leaves the object before it is called, so a second send(), even one made from
    // inside the sink, finds none and does nothing.
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(outcome));
}

CommandHandler placeholder_command_handler() {
    return [](InvokeRequest request, Reply reply) {
        reply.finish(fail(ErrorCode::INTERNAL, fmt::format("command `{}` is not yet built", request.name)));
    };
}

void route_front_end_call(const PermissionSet& permissions, const CommandHandler& handler, InvokeRequest request,
                          Reply reply) {
    // Permission comes first, so a call that is not allowed gets the permission error even when
    // its arguments are malformed or no handler is set.
    auto allowed = check_front_end_call(
        permissions, {request.name, request.window_label, request.webview_label, PageOrigin::Local,
                      request.args["url"].as_str()});
    if (!allowed) {
        reply.reject(json::Value(std::move(allowed.error())));
        return;
    }
    if (is_facility_operation(request.name)) {
        // The page listens to events on its own side; no facility operation is
        // served over the channel.
        reply.reject(json::Value(fmt::format("{} is not available in this shell", request.name)));
        return;
    }
    if (!request.args.is_object()) {
        reply.reject(json::Value(fmt::format("invalid args for command `{}`: expected a JSON object", request.name)));
        return;
    }
    if (!handler) {
        reply.reject(json::Value(fmt::format("Command {} not found", request.name)));
        return;
    }
    handler(std::move(request), std::move(reply));
}

}  // namespace kavex::shell
