#pragma once
// Every reply of the platform's account API, and every error reply of a relay
// line, becomes the expected record or a KavexError here. The body decides
// success, not the status: a readable envelope whose `success` is true yields
// its data under any status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/upstream_error.hpp"

namespace kavex::api {

// {success, message, data}: success false and message "" when absent, null
// refused for both; data none when absent or null, and otherwise it must read
// as T.
template <class T>
struct Envelope {
    bool success = false;
    std::string message;
    std::optional<T> data;
    static auto json_record() {
        using R = Envelope;
        return json::record<R>("Envelope", json::lenient, json::field("success", &R::success).defaulted(),
                               json::field("message", &R::message).defaulted(),
                               json::field("data", &R::data).defaulted());
    }
};

struct OpenAiError {
    std::string message;
    std::string type;
    json::Value code;  // as it came; null when absent
    static auto json_record() {
        using R = OpenAiError;
        return json::record<R>("OpenAiError", json::lenient, json::field("message", &R::message).defaulted(),
                               json::field("type", &R::type).defaulted(),
                               json::field("code", &R::code).defaulted());
    }
};

struct OpenAiErrorBody {
    OpenAiError error;
    static auto json_record() {
        return json::record<OpenAiErrorBody>("OpenAiErrorBody", json::lenient,
                                             json::field("error", &OpenAiErrorBody::error));
    }
};

// What is left when nothing of the body reads: empty 404, 429, or an
// unexpected reply with the first 300 bytes of the body.
KavexError unreadable_reply_error(std::uint16_t status, std::string_view body);
// The OpenAI-style error body's outcome, when the body is one.
std::optional<KavexError> openai_error_outcome(std::uint16_t status, std::string_view body);

// The reply type T (a record, a JSON value, an optional JSON value, a catalog
// map) from the status and the whole body.
template <class T>
Result<T> decode_envelope(std::uint16_t status, std::string_view body) {
    auto value = json::parse_json_value(body);
    if (!value) return fail(unreadable_reply_error(status, body));
    // The reply may carry a key (a reveal, a mint): the tree read to look at
    // its shape is wiped before it is released.
    struct Wipe {
        json::Value& tree;
        ~Wipe() { json::wipe_value(tree); }
    } wipe{*value};
    const json::Object* object = value->if_object();
    if (object && object->contains("success")) {
        auto envelope = json::parse_text<Envelope<T>>(body);
        if (envelope) {
            if (!envelope->success) return fail(classify_upstream_error(status, envelope->message));
            if (envelope->data) return std::move(*envelope->data);
            auto from_null = json::from_value<T>(json::Value());
            if (from_null) return std::move(*from_null);
            return fail(ErrorCode::API_ERROR, "success without data");
        }
    }
    if (object && object->contains("error")) {
        if (auto e = openai_error_outcome(status, body)) return fail(std::move(*e));
    }
    return fail(unreadable_reply_error(status, body));
}

}  // namespace kavex::api
