#pragma once
// A line's samples turned into its summary, the recommended line of a run,
// and the probe history file (line-probe-history-v1.json): per scope
// fingerprint the newest 10 summaries, per origin fingerprint the newest 120
// samples, at most 2 MiB of text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "lines/probe_records.hpp"

namespace kavex::lines {

inline constexpr std::size_t kHistorySummariesPerScope = 10;
inline constexpr std::size_t kHistorySamplesPerOrigin = 120;
inline constexpr std::size_t kHistoryTextLimit = 2'097'152;

LineProbeSummary summarize_line_probe(std::string line_id, std::string evidence_scope,
                                      const std::vector<SyntheticProbeSample>& samples, std::uint32_t pending,
                                      ProbePhase status);
// Most reliable first, then fastest; none when no line has enough calibrated samples.
std::optional<std::string> recommend_line(const std::vector<LineProbeSummary>& summaries);

std::filesystem::path probe_history_path();
// No file, or a file that does not read as a history: the empty history.
Result<LineProbeHistory> load_probe_history();
void merge_probe_history(LineProbeHistory& history, const std::string& scope_fingerprint,
                         const std::string& origin_fingerprint, LineProbeSummary summary,
                         std::vector<SyntheticProbeSample> samples);
// The history's text within the size limit: oldest summaries go first (the
// first list in key order before the next), then the oldest samples.
std::string probe_history_text_within_limit(LineProbeHistory& history, std::size_t limit = kHistoryTextLimit);
Status save_probe_history(LineProbeHistory& history);

// Merges every summary of a finished run's snapshot, with its line's samples,
// into the history file (load, merge and save under the line stores' lock).
Status record_probe_run(const ProbeRunSnapshot& snapshot);

}  // namespace kavex::lines
