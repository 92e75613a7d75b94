/*
 * Cuts a byte stream into server-sent events. read_into gathers bytes in line_ up to a CR or LF,
 * then end_line files the field into data_ or event_ and emits a frame at a blank line. This state
 * outlives each call, so a chunk may end anywhere; finish belongs after the last one.
 */
#include "api/sse_reader.hpp"

#include "core/json/reader.hpp"

namespace kavex::api {

Result<std::vector<SseFrame>> VerificationStreamReader::read(std::string_view chunk) {
    std::vector<SseFrame> out;
    if (auto s = read_into(chunk, out); !s) return fail(std::move(s).error());
    return out;
}

Status VerificationStreamReader::read_into(std::string_view chunk, std::vector<SseFrame>& out) {
    // Held at the maximum on overflow, since a wrapped count would fall back under the limit.
    if (__builtin_add_overflow(received_, chunk.size(), &received_)) received_ = UINT64_MAX;
    if (received_ > limit_) return fail(ErrorCode::API_ERROR, "verification stream exceeded the size limit");
    std::size_t start = 0;
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    if (pending_cr_ && n > 0) {
        pending_cr_ = false;
        // This LF completes a CR that ended the previous chunk; taken as a line of its own it
        // would be blank and close the event early.
        if (chunk[0] == '\n') start = i = 1;
    }
    while (i < n) {
        // Runs of ordinary bytes are appended at once.
        std::size_t stop = chunk.find_first_of("\r\n", i);
        if (stop == std::string_view::npos) {
            line_.append(chunk.substr(start, n - start));
            return {};
        }
        line_.append(chunk.substr(start, stop - start));
        if (auto s = end_line(out); !s) return s;
        i = stop + 1;
        if (chunk[stop] == '\r') {
            if (i < n) {
                if (chunk[i] == '\n') ++i;
            } else {
                pending_cr_ = true;
            }
        }
        start = i;
    }
    return {};
}

Status VerificationStreamReader::end_line(std::vector<SseFrame>& out) {
    std::string_view line = line_;
    // Checked per whole line, because a chunk may split a character.
    if (!json::valid_utf8(line)) return fail(ErrorCode::API_ERROR, "verification stream contains invalid UTF-8");
    if (bom_check_) {
        bom_check_ = false;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (line.empty()) {
        // A blank line after an event name without data emits nothing, and the name is forgotten.
        if (has_data_) {
            out.push_back(SseFrame{std::move(data_), std::move(event_)});
            data_.clear();
            has_data_ = false;
        }
        event_.reset();
    } else if (line.front() != ':') {
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.remove_prefix(1);
        }
        if (name == "data") {
            // The flag, not the length, decides: an empty first data line followed by "b" gives
            // "\nb".
            if (has_data_) data_.push_back('\n');
            data_.append(value);
            has_data_ = true;
        } else if (name == "event") {
            event_ = std::string(value);
        }
    }
    line_.clear();
    return {};
}

Status VerificationStreamReader::finish() const {
    if (!line_.empty() || event_ || has_data_)
        return fail(ErrorCode::API_ERROR, "verification stream ended in an incomplete SSE frame");
    return {};
}

}  // namespace kavex::api
