#pragma once
// A bounded reader of server-sent events for streamed verification replies:
// fed chunk by chunk as the body arrives, it hands back the events completed
// so far and refuses a stream that is too large, is not UTF-8, or ends in the
// middle of an event. Only the current line and the current event are held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kavex::api {

// Every verification stream is read under this limit.
inline constexpr std::uint64_t kVerificationStreamLimit = 1048576;

struct SseFrame {
    std::string data;  // the data lines joined by LF
    std::optional<std::string> event;
    friend bool operator==(const SseFrame&, const SseFrame&) = default;
};

class VerificationStreamReader {
public:
    explicit VerificationStreamReader(std::uint64_t limit = kVerificationStreamLimit) : limit_(limit) {}

    // The frames completed within this chunk, in order. After an error the
    // reader must be dropped.
    Result<std::vector<SseFrame>> read(std::string_view chunk);
    // The same, appending to `out` (no allocation per call when reused).
    Status read_into(std::string_view chunk, std::vector<SseFrame>& out);
    // Once the body has ended: an unfinished line or event is an error.
    [[nodiscard]] Status finish() const;

private:
    Status end_line(std::vector<SseFrame>& out);

    std::string line_;
    std::string data_;
    bool has_data_ = false;
    std::optional<std::string> event_;
    std::uint64_t received_ = 0;
    std::uint64_t limit_;
    bool pending_cr_ = false;
    bool bom_check_ = true;
};

inline Result<std::vector<SseFrame>> read_verification_stream(VerificationStreamReader& reader,
                                                              std::string_view chunk) {
    return reader.read(chunk);
}
inline Status finish_verification_stream(const VerificationStreamReader& reader) { return reader.finish(); }

}  // namespace kavex::api
