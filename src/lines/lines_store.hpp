#pragma once
// lines.json in the data folder: the newest quick checks of each relay line
// (at most 5), a per-line counter kept as it is, and the line the user last
// switched to. Load, change and save of this file and of the probe history
// are serialised in the process, so a quick check and a line switch that end
// together both keep their change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::lines {

inline constexpr std::size_t kQuickCheckHistory = 5;

// One quick check of one line; also an element of probe_lines' result.
struct ProbeResult {
    std::string line_id;
    bool ok = false;
    std::optional<std::uint16_t> http_status;
    std::string status;  // "verified", "invalid_response", "auth_failed", "http_failed", "network_failed"
    std::optional<std::uint64_t> tcp_ms;
    std::optional<std::uint64_t> http_ms;
    std::optional<std::string> error;
    std::string at;  // RFC 3339 UTC, "+00:00"; kept as text

    static auto json_record() {
        using R = ProbeResult;
        return json::record<R>("ProbeResult", json::lenient, json::field("line_id", &R::line_id),
                               json::field("ok", &R::ok), json::field("http_status", &R::http_status),
                               json::field("status", &R::status).defaulted(), json::field("tcp_ms", &R::tcp_ms),
                               json::field("http_ms", &R::http_ms), json::field("error", &R::error),
                               json::field("at", &R::at));
    }
    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

struct LineState {
    std::vector<ProbeResult> history;  // oldest first
    std::uint32_t better_rounds = 0;   // kept as read

    static auto json_record() {
        using R = LineState;
        return json::record<R>("LineState", json::lenient, json::field("history", &R::history).defaulted(),
                               json::field("better_rounds", &R::better_rounds).defaulted());
    }
    friend bool operator==(const LineState&, const LineState&) = default;
};

struct LinesState {
    std::map<std::string, LineState> lines;
    std::optional<std::string> active;

    static auto json_record() {
        using R = LinesState;
        return json::record<R>("LinesState", json::lenient, json::field("lines", &R::lines).defaulted(),
                               json::field("active", &R::active).defaulted());
    }
    friend bool operator==(const LinesState&, const LinesState&) = default;
};

std::filesystem::path lines_state_path();

// The file's state; missing or unreadable as a LinesState: the empty state.
// Other read failures are returned.
Result<LinesState> load_lines_state();
// Appends the result to its line's history (creating the line), keeping the newest 5.
void record_probe_result(LinesState& state, ProbeResult result);
// Writes the whole state, indented, replacing the file atomically.
Status save_lines_state(const LinesState& state);

// Held while lines.json or the probe history is loaded, changed and saved.
std::unique_lock<std::mutex> lock_line_stores();
// Under that lock: load, change, save. Gives the state as saved.
Result<LinesState> update_lines_state(const std::function<void(LinesState&)>& change);

}  // namespace kavex::lines
