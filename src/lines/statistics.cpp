/*
 * Turns raw probe samples into per-line figures, picks a line from those figures, and keeps a
 * bounded history on disk. summarize_line_probe feeds recommend_line, which looks at summaries
 * alone. record_probe_run takes a finished run through load, merge and save under one lock;
 * merging caps each list by count, and saving then trims by text size. The trimming relies on
 * every list having its oldest entry at the front, which holds as long as new entries are appended
 * in time order.
 */
#include "lines/statistics.hpp"

#include <algorithm>
#include <limits>
#include <queue>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "lines/lines_store.hpp"

namespace kavex::lines {

namespace {

// The sum is formed in 64 bits and then capped, so 4294967295 plus 1 stays 4294967295 instead of
// wrapping to 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

std::uint32_t count_if_sample(const std::vector<SyntheticProbeSample>& samples, auto pred) {
    std::uint32_t n = 0;
    for (const auto& s : samples)
        if (pred(s)) n = saturating_add(n, 1);
    return n;
}

// A sample marked completed whose stream did not finish fails this test; it still counts as
// attempted but appears in none of the outcome counts.
bool is_completed(const SyntheticProbeSample& s) {
    return s.outcome == ProbeOutcome::completed && s.stream_complete;
}

// The caller must pass an index below the list's size. The 128-bit type lets the percentile
// product be formed without overflow.
std::uint64_t at_index(const std::vector<std::uint64_t>& sorted, unsigned __int128 index) {
    return sorted[static_cast<std::size_t>(index)];
}

// What taking an element out of a list of the history file saves in its text:
// the element at its depth (6 spaces more on each further line), its line
// break and indentation, and a comma; the last one of a list also its closing line.
constexpr std::size_t kElementIndent = 6;
// For a text of 100 bytes with 4 line breaks the element takes 100 + 4 * 6 = 124 bytes in place.
// Removing it saves 132 while others remain, and 136 when it is the only one left.
template <class R>
std::size_t element_cost(const R& element, std::size_t list_size) {
    const std::string text = json::to_pretty(element).value();
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t in_place = text.size() + breaks * kElementIndent;
    return in_place + (list_size == 1 ? 1 + kElementIndent + 1 + 4 : 1 + kElementIndent + 1);
}

// Takes the oldest summary out (first non-empty list in key order); false when none is left.
bool drop_oldest_summary(LineProbeHistory& history) {
    for (auto& [key, list] : history.summaries)
        if (!list.empty()) {
            list.erase(list.begin());
            return true;
        }
    return false;
}

// Compares only the front of each list, so it depends on the lists being in time order. On equal
// times the list met first is chosen. An emptied list keeps its key.
bool drop_oldest_sample(LineProbeHistory& history) {
    std::vector<SyntheticProbeSample>* oldest = nullptr;
    for (auto& [key, list] : history.samples)
        if (!list.empty() && (!oldest || list.front().observed_at < oldest->front().observed_at)) oldest = &list;
    if (!oldest) return false;
    oldest->erase(oldest->begin());
    return true;
}

}  // namespace

LineProbeSummary summarize_line_probe(std::string line_id, std::string evidence_scope,
                                      const std::vector<SyntheticProbeSample>& samples, std::uint32_t pending,
                                      ProbePhase status) {
    LineProbeSummary s;
    s.line_id = std::move(line_id);
    s.attempted = saturating_add(pending, samples.size());
    s.pending = pending;
    s.completed = count_if_sample(samples, is_completed);
    auto outcome_is = [](ProbeOutcome o) { return [o](const SyntheticProbeSample& x) { return x.outcome == o; }; };
    s.failed = count_if_sample(samples, outcome_is(ProbeOutcome::failed));
    s.blocked = count_if_sample(samples, outcome_is(ProbeOutcome::blocked));
    s.rate_limited = count_if_sample(samples, outcome_is(ProbeOutcome::rate_limited));
    s.cancelled = count_if_sample(samples, outcome_is(ProbeOutcome::cancelled));
    // The first such sample in list order is kept whatever its outcome, so a failed first request
    // is shown too.
    for (const auto& x : samples)
        if (x.connection_category == ConnectionCategory::first) {
            s.first_request_result = x;
            break;
        }

    std::vector<std::uint64_t> ttft;
    std::vector<std::uint64_t> gaps;
    for (const auto& x : samples) {
        if (!is_completed(x)) continue;
        // Gaps are taken from every completed sample, first connections included, whereas the
        // first-token times below come from subsequent connections only.
        gaps.insert(gaps.end(), x.content_gap_ms.begin(), x.content_gap_ms.end());
        if (!s.sample_age || s.sample_age->at < x.observed_at.at) s.sample_age = x.observed_at;
        if (x.connection_category != ConnectionCategory::subsequent) continue;
        s.subsequent_sample_count = saturating_add(s.subsequent_sample_count, 1);
        if (!x.calibration_valid) s.calibration_excluded_count = saturating_add(s.calibration_excluded_count, 1);
        if (x.ttft_ms) ttft.push_back(*x.ttft_ms);
    }
    std::sort(ttft.begin(), ttft.end());
    if (!ttft.empty()) {
        const unsigned __int128 n = ttft.size();
        // The lower middle value is used for even counts: with 4 values the index is 3 / 2 = 1,
        // the second smallest, so the median is always a measured time.
        s.median_ttft_ms = at_index(ttft, (n - 1) / 2);
        s.min_ttft_ms = ttft.front();
        s.max_ttft_ms = ttft.back();
        // With 20 values the index is 19 * 95 / 100 = 18, the second largest. Below 20 values the
        // field stays unset.
        if (n >= 20) s.p95_ttft_ms = at_index(ttft, (n - 1) * 95 / 100);
    }
    std::sort(gaps.begin(), gaps.end());
    s.content_gap_summary.count = gaps.size();
    if (!gaps.empty()) {
        s.content_gap_summary.median_ms = gaps[(gaps.size() - 1) / 2];
        s.content_gap_summary.min_ms = gaps.front();
        s.content_gap_summary.max_ms = gaps.back();
    }
    s.evidence_scope = std::move(evidence_scope);
    s.status = status;
    return s;
}

std::optional<std::string> recommend_line(const std::vector<LineProbeSummary>& summaries) {
    std::vector<const LineProbeSummary*> eligible;
    for (const auto& s : summaries) {
        // The comparison comes first because the counts are unsigned and a plain subtraction could
        // wrap to a huge number.
        const std::uint32_t calibrated =
            s.subsequent_sample_count > s.calibration_excluded_count ? s.subsequent_sample_count - s.calibration_excluded_count : 0;
        // At least three calibrated samples are needed; two are not enough even with a very low
        // median.
        if (s.median_ttft_ms && calibrated > 2) eligible.push_back(&s);
    }
    if (eligible.empty()) return std::nullopt;
    auto errors = [](const LineProbeSummary* s) { return saturating_add(s->failed, s->rate_limited); };
    auto judged = [](const LineProbeSummary* s) {
        return static_cast<std::uint64_t>(std::max<std::uint32_t>(saturating_add(s->completed, s->failed), 1));
    };
    // Fewer errors win, then the higher completion share, then the lower median. The sort is
    // stable, so lines equal in all three keep the order of the summaries passed in.
    std::stable_sort(eligible.begin(), eligible.end(), [&](const LineProbeSummary* a, const LineProbeSummary* b) {
        if (errors(a) != errors(b)) return errors(a) < errors(b);
        // Completion shares compared exactly by cross-multiplication.
        const std::uint64_t left = static_cast<std::uint64_t>(a->completed) * judged(b);
        // With 3 of 4 against 5 of 6, left is 3 * 6 = 18 and right is 5 * 4 = 20, so b goes first.
        // Both factors fit 32 bits, so the products cannot overflow 64.
        const std::uint64_t right = static_cast<std::uint64_t>(b->completed) * judged(a);
        if (left != right) return left > right;
        return *a->median_ttft_ms < *b->median_ttft_ms;
    });
    return eligible.front()->line_id;
}

std::filesystem::path probe_history_path() { return data_dir() / "line-probe-history-v1.json"; }

// A missing file and one that read_probe_history cannot read both give an empty history, so the
// next save starts afresh; a failure to read the file is returned as an error.
Result<LineProbeHistory> load_probe_history() {
    auto bytes = TRY(read_optional_file(probe_history_path()));
    if (!bytes) return LineProbeHistory{};
    auto history = read_probe_history(*bytes);
    if (!history) return LineProbeHistory{};
    return std::move(*history);
}

// Creates the lists for unknown keys, appends, and then cuts from the front, so the latest
// additions are the ones kept.
void merge_probe_history(LineProbeHistory& history, const std::string& scope_fingerprint,
                         const std::string& origin_fingerprint, LineProbeSummary summary,
                         std::vector<SyntheticProbeSample> samples) {
    auto& kept = history.summaries[scope_fingerprint];
    kept.push_back(std::move(summary));
    if (kept.size() > kHistorySummariesPerScope)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kHistorySummariesPerScope));
    auto& taken = history.samples[origin_fingerprint];
    taken.insert(taken.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
    if (taken.size() > kHistorySamplesPerOrigin)
        taken.erase(taken.begin(), taken.end() - static_cast<std::ptrdiff_t>(kHistorySamplesPerOrigin));
}

std::string probe_history_text_within_limit(LineProbeHistory& history, std::size_t limit) {
    std::string text = probe_history_text(history);
    if (text.size() <= limit) return text;

    // Count what each removal saves instead of writing the whole file again
    // after each one, then write once.
    std::size_t size = text.size();
    // Summaries go before any sample is touched, one list after another in key order. Removals are
    // only counted inside the loop and erased together, and list.size() - drop tells element_cost
    // when the last element is reached.
    for (auto& [key, list] : history.summaries) {
        std::size_t drop = 0;
        while (size > limit && drop < list.size()) {
            size -= element_cost(list[drop], list.size() - drop);
            ++drop;
        }
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
        if (size <= limit) break;
    }
    if (size > limit) {
        using Front = std::pair<UtcInstant, std::vector<SyntheticProbeSample>*>;
        // A priority_queue puts its greatest element on top, so the comparison is reversed to
        // bring up the earliest time.
        auto later = [](const Front& a, const Front& b) { return b.first < a.first; };
        std::priority_queue<Front, std::vector<Front>, decltype(later)> fronts(later);
        std::map<std::vector<SyntheticProbeSample>*, std::size_t> dropped;
        for (auto& [key, list] : history.samples)
            if (!list.empty()) fronts.push({list.front().observed_at, &list});
        while (size > limit && !fronts.empty()) {
            // The entry is copied out before the pop. Nothing is erased while the queue is in use,
            // so drop remains a valid index into each untouched list.
            auto [at, list] = fronts.top();
            fronts.pop();
            std::size_t& drop = dropped[list];
            size -= element_cost((*list)[drop], list->size() - drop);
            ++drop;
            // The list re-enters with its next sample's time, which merges all lists by age
            // without sorting them together.
            if (drop < list->size()) fronts.push({(*list)[drop].observed_at, list});
        }
        for (auto& [list, drop] : dropped) list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(drop));
    }
    text = probe_history_text(history);
    // The count above is exact for this layout; should it ever fall short, go one at a time.
    while (text.size() > limit && (drop_oldest_summary(history) || drop_oldest_sample(history)))
        text = probe_history_text(history);
    // Can still exceed the limit if both kinds of list are already empty, since nothing else is
    // removed.
    return text;
}

// The caller's history is trimmed in place as well, so afterwards it matches the text being
// written.
Status save_probe_history(LineProbeHistory& history) {
    const std::string text = probe_history_text_within_limit(history);
    return atomic_write(probe_history_path(), text, false);
}

Status record_probe_run(const ProbeRunSnapshot& snapshot) {
    // Held until the function returns, so the history cannot change between load and save through
    // another holder of this lock.
    auto held = lock_line_stores();
    LineProbeHistory history = TRY(load_probe_history());
    for (const auto& summary : snapshot.summaries) {
        std::vector<SyntheticProbeSample> samples;
        for (const auto& s : snapshot.samples)
            if (s.line_id == summary.line_id) samples.push_back(s);
        // Must be worked out before samples is moved below. A line without samples has no origin
        // fingerprint to take, so the hash of its id serves as the key.
        const std::string origin = samples.empty() ? sha256_hex(summary.line_id) : samples.front().origin_fingerprint;
        merge_probe_history(history, snapshot.scope_fingerprint, origin, summary, std::move(samples));
    }
    return save_probe_history(history);
}

}  // namespace kavex::lines
