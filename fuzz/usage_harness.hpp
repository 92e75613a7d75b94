#pragma once
// The usage fuzz harness: the scanner that reads token usage out of an answer
// as it streams through the proxy, for every dialect, fed whole and in chunks
// cut where the input says, and the readers of a whole JSON answer. The two
// feedings must find the same usage, the text scan of a JSON answer the same
// usage as the reader of its built value, and nothing may crash.

#include <optional>
#include <string_view>

#include "core/json/reader.hpp"
#include "fuzz/fuzz_input.hpp"
#include "proxy/api_format.hpp"
#include "proxy/usage_scan.hpp"

namespace kavex::fuzz {

inline bool usage_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const bool event_stream = in.byte() % 2 == 0;
    const std::string_view sizes = in.until('\n');
    const std::string_view answer = in.rest();
    constexpr std::string_view kDialects[] = {proxy::kAnthropic, proxy::kOpenAiChat, proxy::kOpenAiResponses,
                                              proxy::kGeminiNative};

    const auto chunks = chunked(answer, sizes);
    for (std::string_view dialect : kDialects) {
        proxy::UsageScanner whole(event_stream);
        auto at_once = whole.finish(answer, dialect);
        proxy::UsageScanner cut(event_stream);
        std::optional<proxy::TokenUsage> in_chunks;
        if (chunks.empty()) {
            in_chunks = cut.finish({}, dialect);
        } else {
            for (std::size_t i = 0; i + 1 < chunks.size(); ++i) cut.feed(chunks[i]);
            (void)cut.usage(dialect);
            in_chunks = cut.finish(chunks.back(), dialect);
        }
        if (at_once != in_chunks || whole.failed() != cut.failed()) return false;

        if (!event_stream) {
            auto value = json::parse_json_value(answer);
            auto scanned = proxy::read_answer_text_usage(answer, dialect);
            if (value && scanned != proxy::read_answer_usage(*value, dialect)) return false;
        }
    }
    return true;
}

}  // namespace kavex::fuzz
