/*
 * Tests a relay in two ways: by fetching its model list, and by posting one short Responses
 * request and judging the reply. verify_relay_responses sends the request, then picks the
 * streaming or the whole-body reader from the status and content type. The streaming path feeds
 * each frame to check_responses_event, which carries its progress in one ResponsesStreamState per
 * reply. On success both paths rest on check_final_response_value, so a streamed and a plain
 * answer meet the same standard. Errors found in the reply have their code mapped and the key
 * redacted before they reach the caller.
 */
#include "api/relay.hpp"

#include "api/envelope.hpp"
#include "api/platform_client.hpp"
#include "api/records.hpp"
#include "api/request.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace kavex::api {

namespace {

KavexError api_error(std::string message) { return new_error(ErrorCode::API_ERROR, std::move(message)); }

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Parameters after the semicolon are cut off and case is ignored, so "Text/Event-Stream;
// charset=utf-8" matches. Without a semicolon, find gives npos and substr keeps the whole value.
bool is_event_stream(const http::ResponseHead& head) {
    auto v = head.header_text("content-type");
    if (!v) return false;
    std::string_view media = v->substr(0, v->find(';'));
    return ascii_iequals(trim_unicode_space(media), "text/event-stream");
}

std::string verification_body(std::string_view model) {
    json::Object o;
    o.insert_or_assign("model", json::Value(model));
    o.insert_or_assign("input", json::Value("Reply exactly: OK"));
    // Streaming is requested here, but the caller still copes with a relay that answers with one
    // JSON body.
    o.insert_or_assign("stream", json::Value(true));
    return json::to_compact(o).value_or("{}");
}

bool has_unfinished_output(const json::Array& output) {
    for (const auto& item : output) {
        const json::Value* status = item.get("status");
        // An item without a status passes. The fallback text can never equal "completed", so a
        // status that is not a string counts as unfinished.
        if (status && status->as_str("\x01") != "completed") return true;
    }
    return false;
}

// One assistant message with one non-blank output_text part is enough. Items and parts of other
// kinds are skipped rather than rejected, so they may sit beside the message.
bool has_assistant_output_text(const json::Array& output) {
    for (const auto& item : output) {
        if (item.get("type") == nullptr || (*item.get("type")).as_str() != "message") continue;
        const json::Value* role = item.get("role");
        if (!role || !role->is_string() || role->as_str() != "assistant") continue;
        const json::Value* content = item.get("content");
        if (!content || !content->is_array()) continue;
        for (const auto& part : *content->if_array()) {
            const json::Value* type = part.get("type");
            const json::Value* text = part.get("text");
            if (type && type->is_string() && type->as_str() == "output_text" && text && text->is_string() &&
                !blank(text->as_str()))
                return true;
        }
    }
    return false;
}

// Event types that are tolerated at any point in the stream, even after the completed response, as
// long as they carry none of kPayloadMembers.
constexpr std::string_view kMetadataTypes[] = {"codex.rate_limits", "codex.response.metadata",
                                               "responsesapi.websocket_timing"};
constexpr std::string_view kPayloadMembers[] = {"response", "choices", "output", "output_text",
                                                "delta",    "item",    "content", "status"};

}  // namespace

// Makes a type name taken from the stream fit to show in an error. Length is tested first, so 80
// characters can pass and 81 give "<invalid>"; then the character set; and last, a name that
// redact_secrets would alter is replaced whole rather than shown in part.
std::string sanitize_event_type(std::string_view type) {
    if (type.empty()) return "<missing>";
    if (type.size() > 80) return "<invalid>";
    for (char c : type) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return "<invalid>";
    }
    if (redact_secrets(type) != type) return "<redacted>";
    return std::string(type);
}

// Wraps the error value as {"error": ...} and runs it through decode_envelope, so an error inside
// a stream is decoded the same way as one in an ordinary reply body. The status of 200 is a fixed
// argument, as the event has no status of its own. If the decoder accepts the wrapper as a
// success, a general error is returned, so the caller always gets a failure.
KavexError error_from_stream_event(const json::Value& error) {
    json::Object wrapper;
    wrapper.insert_or_assign("error", error);
    std::string text = json::to_compact(wrapper).value_or("{}");
    auto decoded = decode_envelope<json::Value>(200, text);
    if (decoded) return api_error("unexpected verification response");
    return std::move(decoded).error();
}

// Judges a finished response object. It needs a non-blank string id, a status of "completed", and
// no non-null error or incomplete_details. For example,
// {"id":"r1","status":"completed","output_text":"OK"} passes without an output array. The text
// must be non-blank but is not compared with the requested reply.
Status check_final_response_value(const json::Value& v) {
    const json::Object* o = v.if_object();
    const json::Value* error = o ? o->find("error") : nullptr;
    const json::Value* id = o ? o->find("id") : nullptr;
    if (!o || (error && !error->is_null()) || !id || !id->is_string() || blank(id->as_str()))
        return fail(api_error("Responses API returned an invalid result"));
    const json::Value* status = o->find("status");
    const json::Value* incomplete = o->find("incomplete_details");
    if (!status || !status->is_string() || status->as_str() != "completed" || (incomplete && !incomplete->is_null()))
        return fail(api_error("Responses API did not complete the verification response"));
    const json::Value* output = o->find("output");
    const json::Array* items = output ? output->if_array() : nullptr;
    // Tested before output_text, so an unfinished item fails the response even when the text is
    // already there.
    if (items && has_unfinished_output(*items)) return fail(api_error("Responses API contains unfinished output"));
    const json::Value* text = o->find("output_text");
    if (text && text->is_string() && !blank(text->as_str())) return {};
    if (items && has_assistant_output_text(*items)) return {};
    return fail(api_error("Responses API completed without verification text"));
}

Status check_final_response(std::string_view json_text) {
    auto v = json::parse_json_value(json_text);
    if (!v) return fail(api_error("Responses API returned invalid JSON"));
    return check_final_response_value(*v);
}

// Checks one frame against what earlier frames left in state. The order of the tests matters:
// errors come first, then metadata, then the rule that nothing may follow the completed response.
Status check_responses_event(ResponsesStreamState& state, const SseFrame& frame) {
    // The end marker is not JSON, so it must be handled before parsing. It is accepted once, and
    // only after completion; an early or repeated marker fails.
    if (trim_unicode_space(frame.data) == "[DONE]") {
        if (state.completed && !state.end_marker_seen) {
            state.end_marker_seen = true;
            return {};
        }
        return fail(api_error("Responses stream ended without a completed verification response"));
    }
    auto parsed = json::parse_json_value(frame.data);
    if (!parsed) return fail(api_error("Responses stream returned invalid JSON"));
    const json::Object* o = parsed->if_object();
    if (!o) return fail(api_error("Responses stream returned an invalid event"));

    const json::Value* type_member = o->find("type");
    std::optional<std::string_view> t;
    if (type_member && type_member->is_string()) t = type_member->as_str();
    std::string_view type;
    // The type comes from the SSE event name, the "type" member, or both. When both are present
    // they must agree, except that an empty name or "message" yields to the member: "message" with
    // "response.created" gives "response.created", while "response.created" with
    // "response.completed" fails.
    if (!frame.event) {
        type = t.value_or("");
    } else if (!t) {
        type = *frame.event;
    } else if (frame.event->empty()) {
        type = *t;
    } else {
        if (*frame.event != "message" && *frame.event != *t)
            return fail(api_error("Responses stream event type does not match its data"));
        type = *t;
    }

    // A non-null error fails the frame whatever its type, so metadata or a late event cannot hide
    // one. A null error member counts as absent.
    if (const json::Value* error = o->find("error"); error && !error->is_null())
        return fail(error_from_stream_event(*error));
    const json::Value* response = o->find("response");
    if (response) {
        if (const json::Value* inner = response->get("error"); inner && !inner->is_null())
            return fail(error_from_stream_event(*inner));
    }

    for (std::string_view meta : kMetadataTypes) {
        if (type != meta) continue;
        for (std::string_view member : kPayloadMembers)
            if (o->contains(member)) return fail(api_error("Responses stream metadata contains a response payload"));
        return {};
    }
    // Metadata has already returned above, so this rejects only other events that arrive after
    // completion.
    if (state.completed || state.end_marker_seen)
        return fail(api_error("Responses stream contains an event after its terminal response"));
    if (response) {
        // The first string id seen is kept, and later ones must equal it. Events without an id are
        // let through.
        if (const json::Value* id = response->get("id"); id && id->is_string()) {
            if (state.response_id && *state.response_id != id->as_str())
                return fail(api_error("Responses stream changed its response id"));
            if (!state.response_id) state.response_id = std::string(id->as_str());
        }
    }

    // Any top-level error member is missing or null by now, so the whole event is passed on as the
    // error value.
    if (type == "error") return fail(error_from_stream_event(*parsed));
    if (type == "response.failed" || type == "response.cancelled" || type == "response.incomplete")
        return fail(api_error("Responses API did not complete the verification response"));
    if (type == "response.completed") {
        if (!response) return fail(api_error("Responses stream completed without a response"));
        if (auto s = check_final_response_value(*response); !s) return s;
        // Set only once the final response has passed its checks, because verify_stream treats
        // this flag as success.
        state.completed = true;
        return {};
    }
    // Other progress events are accepted unread. The failure and completion types share this
    // prefix, so they must be tested before this line.
    if (type.starts_with("response.")) return {};
    std::string shown = sanitize_event_type(type);
    KavexError e = api_error("Responses stream returned an unknown event (" + shown + ")");
    e.with_param("event_type", json::Value(shown));
    return fail(std::move(e));
}

Status require_stream_completed(const ResponsesStreamState& state) {
    if (!state.completed) return fail(api_error("Responses stream ended before the verification response completed"));
    return {};
}

// Narrows two general codes to ones that fit a key check and returns other errors unchanged. The
// remapped error is a new object, so message and params are carried over by hand.
KavexError map_verification_code(KavexError e) {
    ErrorCode code = e.code();
    if (code == ErrorCode::AUTH_FAILED) code = ErrorCode::API_KEY_INVALID;
    else if (code == ErrorCode::GROUP_UNAVAILABLE) code = ErrorCode::GROUP_OR_MODEL_UNAVAILABLE;
    else return e;
    KavexError out(code, e.message());
    out.params_mut() = std::move(e.params_mut());
    return out;
}

http::ClientConfig relay_model_list_http_config() {
    http::ClientConfig c;
    c.user_agent = std::string(kUserAgent);
    c.http1_only = true;
    c.connect_timeout = http::Milliseconds(10000);
    c.total_timeout = http::Milliseconds(30000);
    c.redirects = http::RedirectPolicy::none();
    c.proxy = {http::ProxyMode::System, {}};
    return c;
}

boost::asio::awaitable<Result<std::vector<std::string>>> fetch_relay_model_list(const ApiClient& client,
                                                                               SecretString key,
                                                                               std::optional<http::ClientConfig> config) {
    CO_TRY(check_relay_base_url(client.relay_base_url));
    http::ClientConfig cfg = config ? std::move(*config) : relay_model_list_http_config();
    // Applied to a caller's config as well, so the authorization header is not sent on to a
    // redirect target.
    cfg.redirects = http::RedirectPolicy::none();
    if (!client.network) co_return fail(ErrorCode::INTERNAL, "the platform client has no network");
    auto transport = http::Client::create(*client.network, std::move(cfg));
    if (!transport) co_return fail(ErrorCode::INTERNAL, transport.error().display());

    http::Request request = http::Request::get(client.relay_base_url + "/v1/models");
    request.header("accept", "application/json");
    request.header("authorization", bearer_value(key));
    request.holds_secrets = true;
    request.max_body_bytes = kRelayModelListLimit;
    auto reply = co_await transport->fetch(std::move(request));
    if (!reply) {
        // The message spells out the size, so it has to change together with kRelayModelListLimit.
        if (reply.error().kind == http::ErrorKind::TooLarge)
            co_return fail(ErrorCode::API_ERROR, "relay model list exceeds the 4 MiB limit");
        co_return fail(map_transport_error(reply.error()));
    }
    auto status = static_cast<std::uint16_t>(reply->status());
    if (status == 200) {
        auto list = json::parse_text<RelayModelList>(reply->body);
        if (!list) co_return fail(ErrorCode::API_ERROR, redact_text(list.error().display(), key.view()));
        std::vector<std::string> ids;
        ids.reserve(list->data.size());
        for (auto& m : list->data) ids.push_back(std::move(m.id));
        co_return ids;
    }
    // Every status other than 200 ends in failure, even if the body decodes as a success.
    auto decoded = decode_envelope<json::Value>(status, reply->body);
    KavexError e = decoded ? api_error("unexpected") : std::move(decoded).error();
    co_return fail(redact_api_error(std::move(e), key.view()));
}

namespace {

// Reads the stream, testing events as they arrive; stops at the chunk in
// which the response completed.
boost::asio::awaitable<Status> verify_stream(http::Response& reply) {
    VerificationStreamReader reader(kVerificationStreamLimit);
    ResponsesStreamState state;
    std::vector<SseFrame> frames;
    while (true) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return fail(map_transport_error(chunk.error()));
        // An empty chunk marks the end of the body.
        if (chunk->empty()) break;
        frames.clear();
        CO_TRY(reader.read_into(*chunk, frames));
        // All frames of the chunk are checked before completed is looked at. If the completed
        // response and a further progress event share a chunk, the second one still fails the
        // verification.
        for (const auto& frame : frames) CO_TRY(check_responses_event(state, frame));
        if (state.completed) {
            reply.stop();
            co_return Status{};
        }
    }
    CO_TRY(reader.finish());
    co_return require_stream_completed(state);
}

boost::asio::awaitable<Status> verify_whole_body(http::Response& reply) {
    std::string body;
    while (true) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return fail(map_transport_error(chunk.error()));
        if (chunk->empty()) break;
        // Tested before appending, so body never grows past the limit; a body of exactly that size
        // is accepted.
        if (body.size() + chunk->size() > kVerificationStreamLimit) {
            reply.stop();
            co_return fail(api_error("verification response exceeded the size limit"));
        }
        body += *chunk;
    }
    // A 200 body is read as a bare response object, while other statuses go through the envelope
    // decoder to obtain their error.
    if (reply.status() == 200) co_return check_final_response(body);
    auto decoded = decode_envelope<json::Value>(static_cast<std::uint16_t>(reply.status()), body);
    if (decoded) co_return fail(api_error("unexpected verification response"));
    co_return fail(std::move(decoded).error());
}

}  // namespace

boost::asio::awaitable<Status> verify_relay_responses(const ApiClient& client, SecretString key, std::string model) {
    CO_TRY(check_relay_base_url(client.relay_base_url));
    http::Request request;
    request.method = http::Method::Post;
    request.url = client.relay_base_url + "/v1/responses";
    request.header("authorization", bearer_value(key));
    request.holds_secrets = true;
    request.header("accept", "text/event-stream");
    request.body = verification_body(model);
    request.content_type = "application/json";
    // The handle that hands a 3xx back: a redirect never carries the key on.
    auto sent = co_await client.http_no_redirect.send(std::move(request));
    if (!sent) co_return fail(map_transport_error(sent.error()));
    // The reference points into sent, which lives in the coroutine frame and so outlasts the
    // awaits below.
    http::Response& reply = *sent;
    Status outcome;
    // An event stream with another status goes to the whole-body reader, which turns it into an
    // error instead of looking for a completed response.
    if (reply.status() == 200 && is_event_stream(reply.head())) outcome = co_await verify_stream(reply);
    else outcome = co_await verify_whole_body(reply);
    if (outcome) co_return outcome;
    co_return fail(redact_api_error(map_verification_code(std::move(outcome).error()), key.view()));
}

}  // namespace kavex::api
