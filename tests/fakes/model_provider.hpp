#pragma once
// A fake model provider on loopback: answers the four dialects (OpenAI
// Responses, Chat Completions, Anthropic Messages, Gemini), each whole or as
// an event stream, with one logical answer, and fault knobs. Every request is
// recorded. Also runs as a standalone program (fake_model_provider).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

// What the answer says, whatever the dialect.
struct Persona {
    std::string text = "你好，世界";
    // Every answer gets its own id, "answer-N" (as real providers number
    // theirs); a fixed id makes every answer carry exactly this one.
    std::string id = "answer";
    bool fixed_id = false;
    std::uint32_t input_tokens = 11;
    std::uint32_t output_tokens = 7;
    std::uint32_t cached_tokens = 0;
};

struct ProviderKnobs {
    int status = 200;                        // an error status answers with a small JSON error
    std::optional<std::string> retry_after;  // sent as retry-after
    Ms head_delay{0};                        // before the head
    Ms event_delay{0};                       // before each event after the first
    std::optional<std::size_t> reset_after;  // close after this many body bytes
    bool split_events = false;               // every event split in two mid-way (inside UTF-8 sequences too)
    bool hang = false;                       // accept, never answer (until the client closes)
    std::size_t pad_bytes = 0;               // a JSON answer padded to at least this size
    std::string content_type_suffix;         // e.g. "; charset=utf-8" after text/event-stream
};

// The events of a streamed Responses answer as the API sends them, one SSE
// event each: the response created, the message item and its text part
// opened, the text, the part and the item closed, the response completed
// (with `usage_json` when not empty). Codex shows text only inside an item it
// saw opened.
std::vector<std::string> responses_answer_events(std::string_view id, std::string_view text,
                                                 std::string_view usage_json = {});

// What a server without WebSockets answers a client's upgrade to one (Codex
// then streams over plain HTTP at once, instead of retrying the upgrade).
Reply websocket_upgrade_refused();

// The answer of one request, by its path and body.
Reply model_provider_reply(const RecordedRequest& request, const Persona& persona, const ProviderKnobs& knobs);

class FakeModelProvider {
public:
    FakeModelProvider();

    // "http://127.0.0.1:PORT/v1" (OpenAI and Anthropic), "http://127.0.0.1:PORT" (Gemini).
    [[nodiscard]] std::string base_url() const { return server_.origin() + "/v1"; }
    [[nodiscard]] std::string origin() const { return server_.origin(); }
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }

    void set_knobs(ProviderKnobs knobs);
    void set_persona(Persona persona);
    // A scripted reply for the next request, before the persona.
    void enqueue(Reply reply) { server_.enqueue(std::move(reply)); }

    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    [[nodiscard]] std::size_t request_count() const { return server_.request_count(); }
    bool wait_for_requests(std::size_t n, Ms timeout = Ms(5000)) const { return server_.wait_for_requests(n, timeout); }
    bool wait_for_open_connections(std::size_t n, Ms timeout = Ms(5000)) const {
        return server_.wait_for_open_connections(n, timeout);
    }

private:
    mutable std::mutex lock_;
    std::uint64_t answers_ = 0;
    Persona persona_;
    ProviderKnobs knobs_;
    ScriptedServer server_;
};

}  // namespace kavex::fakes
