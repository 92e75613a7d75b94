/*
 * Turns an AppEvent into the flat JSON object sent to the front end: the "kind" name is looked up
 * by the variant's index, then a visitor adds the members of the active alternative to the same
 * object. The two helpers at the end build error events from a KavexError.
 */
#include "app/events.hpp"

#include "core/json/writer.hpp"

namespace kavex::app {

namespace {

// An empty optional becomes an explicit null, so the key is present either way.
template <class T>
json::Value optional_value(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value();
}

// Writes into the caller's object, which must outlive the visit. std::visit needs an overload for
// every alternative, so a new event type needs one here as well as a kind name.
struct ToValue {
    json::Object& o;
    void operator()(const AuthChanged& e) const { o.insert_or_assign("signed_in", e.signed_in); }
    void operator()(const LoginFailed& e) const {
        o.insert_or_assign("code", e.code);
        o.insert_or_assign("message", e.message);
    }
    void operator()(const InstallProgress& e) const {
        o.insert_or_assign("stage", e.stage);
        o.insert_or_assign("downloaded", json::Value::from_u64(e.downloaded));
        // Null tells the front end that the total size is not known, as opposed to a total of 0.
        o.insert_or_assign("total", e.total ? json::Value::from_u64(*e.total) : json::Value());
    }
    void operator()(const QuotaUpdated& e) const {
        o.insert_or_assign("quota", json::Value::from_i64(e.quota));
        o.insert_or_assign("unlimited", e.unlimited);
        o.insert_or_assign("band", e.band);
        o.insert_or_assign("usd", json::Value(e.usd));  // a non-finite float becomes null
    }
    void operator()(const NotifyEvent& e) const {
        o.insert_or_assign("title", e.title);
        o.insert_or_assign("body", e.body);
        o.insert_or_assign("band", e.band);
    }
    void operator()(const LineSwitched& e) const {
        o.insert_or_assign("from", optional_value(e.from));
        o.insert_or_assign("to", e.to);
    }
    void operator()(const ErrorEvent& e) const {
        o.insert_or_assign("code", e.code);
        o.insert_or_assign("message", e.message);
    }
    void operator()(const LineProbeProgress& e) const {
        // Every record of a progress event has a JSON form.
        auto members = json::to_value(e).value();
        // The members are moved up beside "kind" instead of being nested under a key of their own.
        for (auto& [key, value] : *members.if_object()) o.insert_or_assign(key.str(), std::move(value));
    }
};

}  // namespace

std::string_view app_event_kind(const AppEvent& event) noexcept {
    // The order must match the alternatives of AppEvent: InstallProgress has index 2 and so gives
    // "install_progress". An alternative inserted in the middle needs its name at the same
    // position.
    static constexpr std::string_view kinds[] = {"auth_changed", "login_failed", "install_progress",
                                                 "quota_updated", "notify",       "line_switched",
                                                 "error",        "line_probe_progress"};
    return kinds[event.index()];
}

json::Value app_event_to_value(const AppEvent& event) {
    json::Object o;
    // Inserted before the visit so that "kind" comes ahead of the event's own members.
    o.insert_or_assign("kind", std::string(app_event_kind(event)));
    std::visit(ToValue{o}, event);
    return json::Value(std::move(o));
}

std::string app_event_to_json(const AppEvent& event) { return json::compact_text(app_event_to_value(event)); }

// Uses the upper-case code name, while error_event uses the camel-case one, so the same error
// carries a different `code` text in the two events.
LoginFailed login_failed_event(const KavexError& error) {
    return LoginFailed{std::string(error_code_name(error.code())), error.message()};
}

ErrorEvent error_event(const KavexError& error) { return ErrorEvent{error_code_camel(error.code()), error.message()}; }

}  // namespace kavex::app
