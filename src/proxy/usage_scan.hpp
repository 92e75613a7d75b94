#pragma once
// Token usage read out of provider answers: the readers per answer shape and
// the bounded scanner that watches an answer as it streams through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace kavex::proxy {

struct TokenUsage {
    std::optional<std::string> model;
    std::optional<std::string> id;  // never empty when present
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cache_read_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
    std::uint32_t cache_write_1h_tokens = 0;

    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

inline constexpr std::size_t kScannerMaxBytes = 4'194'304;
inline constexpr std::size_t kScannerMaxEvents = 32;

// Keeps, within fixed bounds, what the readers need: the unfinished line and
// at most 32 usage-bearing events of a stream (past those that no reader can
// use any more), or the whole JSON body.
class UsageScanner {
public:
    explicit UsageScanner(bool event_stream) : event_stream_(event_stream) {}
    void feed(std::string_view chunk);
    // The usage of everything fed so far, read with the dialect's reader.
    [[nodiscard]] std::optional<TokenUsage> usage(std::string_view dialect) const;
    // Feeds the chunk that ends the answer and reads the usage of it all; a
    // whole answer that came as this one chunk is read where it stands.
    [[nodiscard]] std::optional<TokenUsage> finish(std::string_view last, std::string_view dialect);
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] bool event_stream() const noexcept { return event_stream_; }

private:
    void take_line(std::string_view line);
    void drop_spent_events();
    std::string buffer_;
    std::vector<json::Value> events_;
    bool event_stream_;
    bool failed_ = false;
};

std::optional<TokenUsage> read_anthropic_usage(const json::Value& answer);
std::optional<TokenUsage> read_gemini_usage(const json::Value& answer);
std::optional<TokenUsage> read_openai_usage(const json::Value& answer);
std::optional<TokenUsage> read_chat_usage(const json::Value& x);
std::optional<TokenUsage> read_responses_usage(const json::Value& x);
std::optional<TokenUsage> read_anthropic_stream_usage(const std::vector<json::Value>& events);
std::optional<TokenUsage> read_gemini_stream_usage(const std::vector<json::Value>& events);
std::optional<TokenUsage> read_openai_stream_usage(const std::vector<json::Value>& events);
// The usage of a whole JSON answer for a provider dialect.
std::optional<TokenUsage> read_answer_usage(const json::Value& answer, std::string_view dialect);
// The same from the answer's text, read by a scan that keeps only the members
// the readers look at; none when the text is not one JSON value.
std::optional<TokenUsage> read_answer_text_usage(std::string_view answer, std::string_view dialect);

std::uint32_t openai_cached_tokens(const json::Value& usage);
std::uint32_t openai_cache_write_tokens(const json::Value& usage);
std::uint32_t one_hour_cache_write_tokens(const json::Value& usage);

}  // namespace kavex::proxy
