#pragma once
// Choosing the model a key serves a client with, and checking what a client's
// verification request brought back: the Claude Messages stream event by
// event, and the error of a failed Codex check after configuration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::binding {

enum class ToolKind : std::uint8_t { Codex, ClaudeCode };

// The rank of a model id for automatic choice (lower preferred); none: not eligible.
std::optional<int> auto_model_tier(std::string_view model_id, bool claude);

// The requested model when the key has it; else the first preferred model the
// key has that is eligible or confirmed; else the best-ranked eligible model.
Result<std::string> choose_model_for_key(const std::vector<std::string>& key_models,
                                         const std::optional<std::string>& requested,
                                         const std::vector<std::string>& preferred, ToolKind tool,
                                         const std::vector<std::string>& confirmed);

struct ClaudeMessagesStreamState {
    std::optional<json::Value> message;
    struct Block {
        json::Value value;
        std::string text;  // a text block's deltas, joined once at message_stop
        bool stopped = false;
    };
    std::map<std::uint64_t, Block> blocks;
    std::optional<std::string> stop_reason;
    bool done = false;
};
struct SseEvent {
    std::string data;
    std::optional<std::string> event;
};
Status read_claude_messages_event(ClaudeMessagesStreamState& state, const SseEvent& event);
Status finish_claude_messages_stream(ClaudeMessagesStreamState& state);
Status check_claude_message_reply(const json::Value& message);

// What the final diagnostics of a Codex binding found, as far as the error needs it.
struct CodexCheckFacts {
    bool installed = false;
    bool provider_has_bearer = false;
    bool has_api_key = false;
    std::optional<std::string> current_base_url;
    std::vector<std::pair<std::string, std::string>> lines;  // base URL, category
    std::string report;
};
KavexError codex_verification_error(const CodexCheckFacts& facts);

}  // namespace kavex::binding
