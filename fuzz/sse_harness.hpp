#pragma once
// The server-sent events fuzz harness: the verification stream reader and the
// event rules of a streamed Responses check. The stream is read whole and in
// chunks cut where the input says; both readings must give the same events
// and the same outcome, and nothing may crash.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/relay.hpp"
#include "api/sse_reader.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

struct SseReading {
    std::vector<api::SseFrame> frames;
    std::optional<KavexError> error;
};

inline SseReading read_sse(const std::vector<std::string_view>& chunks, std::uint64_t limit) {
    SseReading out;
    api::VerificationStreamReader reader(limit);
    for (auto chunk : chunks) {
        if (auto s = reader.read_into(chunk, out.frames); !s) {
            out.error = s.error();
            return out;
        }
    }
    if (auto s = reader.finish(); !s) out.error = s.error();
    return out;
}

inline bool sse_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::string_view sizes = in.until('\n');
    const std::string_view stream = in.rest();
    // A limit the input can reach now and then.
    const std::uint64_t limit = sizes.size() % 2 ? 4096 : api::kVerificationStreamLimit;

    SseReading whole = read_sse({stream}, limit);
    SseReading cut = read_sse(chunked(stream, sizes), limit);
    if (whole.error.has_value() != cut.error.has_value()) return false;
    if (whole.error) {
        if (!(*whole.error == *cut.error)) return false;
    } else if (whole.frames != cut.frames) {
        return false;
    }
    // The frames read before a failure agree as far as both got.
    for (std::size_t i = 0; i < std::min(whole.frames.size(), cut.frames.size()); ++i)
        if (!(whole.frames[i] == cut.frames[i])) return false;

    api::ResponsesStreamState state;
    for (const auto& frame : cut.frames) {
        if (!api::check_responses_event(state, frame)) break;
    }
    (void)api::require_stream_completed(state);
    for (const auto& frame : cut.frames) {
        (void)api::check_final_response(frame.data);
        (void)api::sanitize_event_type(frame.event.value_or(frame.data));
    }
    return true;
}

}  // namespace kavex::fuzz
