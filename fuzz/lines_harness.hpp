#pragma once
// The relay lines' fuzz harness: the desktop configuration the platform
// publishes (with its line list) and the cache record it is kept in, a line's
// probe capability reply, its synthetic sample stream, a quick check's model
// list and the probe history file. Input: the pieces separated by NUL, in that
// order; the stream is cut into chunks sized by the bytes of the last piece.
//
// Checked: nothing crashes; a published configuration that passes holds 1 to
// 16 lines with distinct ids and addresses, and passes again unchanged; a
// cache record and a probe history read back to themselves once written; a
// capability accepted is the one supported profile; the stream decodes to
// the same events, or fails the same way, in whatever chunks it arrives.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lines/probe_protocol.hpp"
#include "lines/probe_records.hpp"
#include "lines/quick_check.hpp"
#include "settings/desktop_config_records.hpp"
#include "settings/desktop_config_validate.hpp"

namespace kavex::fuzz {

namespace lines_detail {

// The events of a stream, or the failure that ends it (the events before a
// failure depend on where the chunks were cut, the failure does not).
struct Decoded {
    std::vector<lines::SseEvent> events;
    std::optional<lines::ProbeFailure> failure;
    friend bool operator==(const Decoded& a, const Decoded& b) {
        return a.failure == b.failure && (a.failure || a.events == b.events);
    }
};

inline Decoded decode(const std::vector<std::string_view>& chunks) {
    lines::SseDecoder decoder;
    Decoded out;
    auto take = [&out](auto got) {
        if (!got) {
            out.failure = got.error();
            return false;
        }
        out.events.insert(out.events.end(), got->begin(), got->end());
        return true;
    };
    for (auto chunk : chunks)
        if (!take(decoder.push(chunk))) return out;
    take(decoder.finish());
    return out;
}

}  // namespace lines_detail

inline bool lines_one_input(std::string_view bytes) {
    using namespace lines_detail;
    InputCursor in(bytes);
    const std::string_view published = in.until('\0');
    const std::string_view cached = in.until('\0');
    const std::string_view capability = in.until('\0');
    const std::string_view stream = in.until('\0');
    const std::string_view catalog = in.until('\0');
    const std::string_view history = in.until('\0');
    const std::string_view sizes = in.rest();

    if (auto config = settings::parse_desktop_config_response(published)) {
        const auto& lines = config->config.relay.lines;
        if (lines.empty() || lines.size() > 16) return false;
        std::set<std::string> ids, urls;
        for (const auto& line : lines)
            if (!ids.insert(line.id).second || !urls.insert(line.base_url).second) return false;
        if (!ids.contains(config->config.relay.default_line_id)) return false;
        settings::PublishedDesktopConfig again = *config;
        if (!settings::validate_published_desktop_config(again) || !(again == *config)) return false;
    }

    if (auto record = settings::parse_cached_config_json(cached)) {
        auto back = settings::parse_cached_config_json(settings::write_cached_config(*record));
        if (!back || !(*back == *record)) return false;
    }

    if (auto profile = lines::evaluate_capability_body(200, capability); profile)
        if (!(*profile == lines::supported_probe_profile())) return false;

    const Decoded whole = decode({stream});
    if (!(decode(chunked(stream, sizes)) == whole)) return false;
    lines::ProbeStreamVerifier verifier("00000000000000000000000000000001");
    MonoTime now{};
    for (const auto& event : whole.events) {
        now += std::chrono::milliseconds(10);
        if (!verifier.verify(event, now)) break;
    }
    (void)verifier.finish();

    (void)lines::is_model_catalog(catalog);

    if (auto read = lines::read_probe_history(history)) {
        auto back = lines::read_probe_history(lines::probe_history_text(*read));
        if (!back || !(*back == *read)) return false;
    }
    return true;
}

}  // namespace kavex::fuzz
