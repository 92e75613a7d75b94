#pragma once
// The dialect conversion fuzz harness, shared by the libFuzzer target and the
// regression test: a JSON value is fed to the four request readers, every
// provider request writer, the answer reader, every client answer writer and
// the stream synthesis. Nothing may crash, and every failure is the one clear
// conversion refusal.

#include <optional>
#include <string_view>

#include "core/json/reader.hpp"
#include "dialect/dialect.hpp"

namespace kavex::fuzz {

inline bool dialect_one_input(std::string_view bytes) {
    using namespace kavex::dialect;
    auto parsed = json::parse_json_value(bytes);
    if (!parsed) return true;
    const json::Value& value = *parsed;
    const KavexError refusal = unsupported_conversion_error();
    auto refused_clearly = [&](const KavexError& e) { return e == refusal; };
    constexpr std::string_view kDialects[] = {kResponses, kChat, kAnthropic, kGemini};

    for (std::string_view client : kDialects) {
        if (!value.is_object()) break;  // the proxy reads only object bodies
        auto hub = client_request_to_hub(client, value);
        if (!hub) {
            if (!refused_clearly(hub.error())) return false;
            continue;
        }
        for (std::string_view target : kDialects) {
            auto body = hub_to_provider_request(target, *hub, "m");
            if (!body && !refused_clearly(body.error())) return false;
        }
    }
    const std::optional<AnswerUsage> usages[] = {std::nullopt, AnswerUsage{4294967295u, 1, 4294967295u, 2}};
    for (std::string_view provider : kDialects) {
        for (const auto& usage : usages) {
            auto hub = provider_response_to_hub(provider, value, usage);
            if (!hub) {
                if (!refused_clearly(hub.error())) return false;
                continue;
            }
            for (std::string_view client : kDialects) {
                auto answer = hub_to_client_response(client, *hub, "m");
                if (!answer) {
                    if (!refused_clearly(answer.error())) return false;
                    continue;
                }
                auto stream = synthesize_client_stream(client, *answer);
                if (!stream) return false;  // an answer rendered here always replays
            }
        }
    }
    // Client answers that did not come from the hub still replay or refuse clearly.
    for (std::string_view client : kDialects) {
        auto stream = synthesize_client_stream(client, value);
        if (!stream && !refused_clearly(stream.error())) return false;
    }
    return true;
}

}  // namespace kavex::fuzz
