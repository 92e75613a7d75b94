// Line summaries, the recommended line and the probe history file.
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/tests/temp_dir.hpp"
#include "lines/lines_store.hpp"
#include "lines/statistics.hpp"

namespace kavex::lines {
namespace {

SyntheticProbeSample completed(std::uint32_t index, std::uint64_t ttft, bool calibrated = true) {
    SyntheticProbeSample s;
    s.run_id = "run";
    s.sample_index = index;
    s.line_id = "main";
    s.origin_fingerprint = "origin";
    s.connection_category = index == 0 ? ConnectionCategory::first : ConnectionCategory::subsequent;
    s.ttft_ms = ttft;
    s.content_gap_ms = {100 + index, 90};
    s.stream_complete = true;
    s.calibration_valid = calibrated;
    s.observed_at = UtcInstant{make_utc_time(2026, 1, 1, 0, 0, index)};
    return s;
}

SyntheticProbeSample ended(std::uint32_t index, ProbeOutcome outcome) {
    SyntheticProbeSample s = completed(index, 1);
    s.outcome = outcome;
    s.stream_complete = false;
    return s;
}

TEST(LineSummary, CountsAndTtftStatistics) {
    auto none = summarize_line_probe("l", "scope", {}, 2, ProbePhase::queued);
    EXPECT_EQ(none.attempted, 2u);
    EXPECT_FALSE(none.first_request_result || none.median_ttft_ms || none.sample_age);
    EXPECT_EQ(none.content_gap_summary.count, 0u);

    // 300, 100, 500, 200, 400 after a failed first sample.
    std::vector<SyntheticProbeSample> samples{ended(0, ProbeOutcome::failed)};
    std::uint32_t i = 1;
    for (std::uint64_t t : {300, 100, 500, 200, 400}) samples.push_back(completed(i++, t, t != 500));
    samples.push_back(ended(i++, ProbeOutcome::rate_limited));
    samples.push_back(ended(i++, ProbeOutcome::blocked));
    samples.push_back(ended(i++, ProbeOutcome::cancelled));
    auto half = completed(i++, 9);
    half.stream_complete = false;  // completed but not verified: counts only as attempted
    samples.push_back(half);
    auto s = summarize_line_probe("main", "scope", samples, 0, ProbePhase::terminal);
    EXPECT_EQ(s.attempted, 10u);
    EXPECT_EQ(s.completed, 5u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.rate_limited, 1u);
    EXPECT_EQ(s.blocked, 1u);
    EXPECT_EQ(s.cancelled, 1u);
    ASSERT_TRUE(s.first_request_result);
    EXPECT_EQ(s.first_request_result->outcome, ProbeOutcome::failed) << "a failed first sample still is the first";
    EXPECT_EQ(s.subsequent_sample_count, 5u);
    EXPECT_EQ(s.median_ttft_ms, 300u);
    EXPECT_EQ(s.min_ttft_ms, 100u);
    EXPECT_EQ(s.max_ttft_ms, 500u);
    EXPECT_EQ(s.p95_ttft_ms, std::nullopt);
    EXPECT_EQ(s.calibration_excluded_count, 1u);
    EXPECT_EQ(s.content_gap_summary.count, 10u);
    EXPECT_EQ(s.content_gap_summary.min_ms, 90u);
    EXPECT_EQ(s.content_gap_summary.max_ms, 105u);
    EXPECT_EQ(s.content_gap_summary.median_ms, 90u);
    EXPECT_EQ(s.sample_age, samples[5].observed_at);
    EXPECT_EQ(s.status, ProbePhase::terminal);
    EXPECT_EQ(s.recommendation, std::nullopt);
}

TEST(LineSummary, MedianAndP95Indexes) {
    auto summary_of = [](std::vector<std::uint64_t> ttfts) {
        std::vector<SyntheticProbeSample> samples;
        std::uint32_t i = 1;
        for (auto t : ttfts) samples.push_back(completed(i++, t));
        return summarize_line_probe("l", "s", samples, 0, ProbePhase::completed);
    };
    EXPECT_EQ(summary_of({10, 20, 30, 40}).median_ttft_ms, 20u) << "the lower middle of an even count";
    std::vector<std::uint64_t> nineteen, twenty, hundred;
    for (std::uint64_t v = 1; v <= 100; ++v) {
        if (v <= 19) nineteen.push_back(v * 10);
        if (v <= 20) twenty.push_back(v * 10);
        hundred.push_back(101 - v);
    }
    EXPECT_EQ(summary_of(nineteen).p95_ttft_ms, std::nullopt);
    EXPECT_EQ(summary_of(twenty).p95_ttft_ms, 190u) << "index 18 of 20";
    EXPECT_EQ(summary_of(hundred).p95_ttft_ms, 95u) << "index 94 of 100";
}

LineProbeSummary eligible(std::string id, std::uint32_t completed_n, std::uint32_t failed, std::uint32_t limited,
                          std::uint64_t median, std::uint32_t subsequent = 5, std::uint32_t excluded = 0) {
    LineProbeSummary s;
    s.line_id = std::move(id);
    s.completed = completed_n;
    s.failed = failed;
    s.rate_limited = limited;
    s.median_ttft_ms = median;
    s.subsequent_sample_count = subsequent;
    s.calibration_excluded_count = excluded;
    return s;
}

TEST(Recommendation, OrderTable) {
    struct Case {
        const char* why;
        std::vector<LineProbeSummary> summaries;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"nothing eligible", {eligible("a", 9, 0, 0, 100, 2), eligible("b", 9, 0, 0, 100, 3, 1)}, std::nullopt},
        {"three calibrated subsequent samples are enough", {eligible("a", 9, 0, 0, 100, 3, 0)}, "a"},
        {"no median, not eligible", {[] {
             auto s = eligible("a", 9, 0, 0, 1);
             s.median_ttft_ms.reset();
             return s;
         }()},
         std::nullopt},
        {"fewer failures first, whatever the speed", {eligible("fast", 9, 2, 0, 50), eligible("slow", 9, 1, 0, 900)}, "slow"},
        {"rate limits weigh as failures", {eligible("a", 9, 0, 2, 50), eligible("b", 9, 1, 0, 900)}, "b"},
        {"equal errors: the completion share", {eligible("A", 9, 1, 0, 50), eligible("B", 10, 0, 1, 900)}, "B"},
        {"equal share: the faster", {eligible("a", 4, 0, 0, 300), eligible("b", 8, 0, 0, 200)}, "b"},
        {"all equal: the earlier", {eligible("x", 5, 0, 0, 100), eligible("y", 5, 0, 0, 100)}, "x"},
        {"no completed and no failed still compare", {eligible("z", 0, 0, 0, 100), eligible("w", 1, 0, 0, 500)}, "w"},
    };
    for (const auto& c : cases) EXPECT_EQ(recommend_line(c.summaries), c.want) << c.why;
}

class History : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv data{"KAVEX_DATA_DIR", dir.path().string()};
};

TEST_F(History, MergeKeepsTheNewestPerKey) {
    LineProbeHistory h;
    for (std::uint32_t run = 0; run < 11; ++run) {
        LineProbeSummary s;
        s.line_id = "main";
        s.attempted = run;
        std::vector<SyntheticProbeSample> samples;
        for (std::uint32_t i = 0; i < 11; ++i) samples.push_back(completed(run * 11 + i, 100));
        merge_probe_history(h, "scope", "origin", s, samples);
    }
    merge_probe_history(h, "scope", "empty-origin", LineProbeSummary{}, {});
    ASSERT_EQ(h.summaries.at("scope").size(), 10u);
    EXPECT_EQ(h.summaries.at("scope").front().attempted, 2u) << "twelve merged, the two oldest went";
    ASSERT_EQ(h.samples.at("origin").size(), 120u);
    EXPECT_EQ(h.samples.at("origin").front().sample_index, 1u);
    EXPECT_TRUE(h.samples.at("empty-origin").empty()) << "a line without samples still gets its key";
}

TEST_F(History, RecordingCreatesAndReplacesTheFile) {
    ProbeRunSnapshot run;
    run.scope_fingerprint = "scope";
    LineProbeSummary hk;
    hk.line_id = "hk";
    LineProbeSummary main;
    main.line_id = "main";
    run.summaries = {main, hk};
    run.samples = {completed(0, 10), completed(1, 12)};
    test::write_file(probe_history_path(), "not json");
    ASSERT_TRUE(record_probe_run(run));
    auto h = load_probe_history().value();
    EXPECT_EQ(h.summaries.at("scope").size(), 2u);
    EXPECT_EQ(h.samples.at("origin").size(), 2u);
    EXPECT_TRUE(h.samples.at(sha256_hex("hk")).empty()) << "a line without samples is keyed by its id's digest";
}

TEST_F(History, TooLargeLosesSummariesFirstThenTheOldestSamples) {
    LineProbeHistory h;
    for (int scope = 0; scope < 3; ++scope)
        for (int i = 0; i < 4; ++i) {
            LineProbeSummary s;
            s.line_id = "line";
            s.attempted = static_cast<std::uint32_t>(i);
            h.summaries["scope-" + std::to_string(scope)].push_back(s);
        }
    // Samples of two origins, interleaved in time; the even seconds belong to "a".
    for (std::uint32_t i = 0; i < 40; ++i) {
        auto s = completed(i, 100);
        s.error = std::string(200, 'x');
        h.samples[i % 2 ? "b" : "a"].push_back(s);
    }
    const std::size_t full = probe_history_text(h).size();

    // Room for everything but a little: only summaries go, the oldest scope first.
    LineProbeHistory some = h;
    auto text = probe_history_text_within_limit(some, full - 10);
    EXPECT_LE(text.size(), full - 10);
    EXPECT_EQ(text, probe_history_text(some)) << "the text is the history that is left";
    EXPECT_EQ(some.summaries.at("scope-0").size(), 3u);
    EXPECT_EQ(some.summaries.at("scope-0").front().attempted, 1u);
    EXPECT_EQ(some.samples, h.samples);

    // Samples alone too large: every summary goes, then the oldest samples of either origin.
    LineProbeHistory tight = h;
    const std::size_t limit = full / 2;
    text = probe_history_text_within_limit(tight, limit);
    EXPECT_LE(text.size(), limit);
    EXPECT_GT(text.size(), limit - 2000) << "no more than needed is dropped";
    for (const auto& [scope, list] : tight.summaries) EXPECT_TRUE(list.empty()) << scope;
    const auto& a = tight.samples.at("a");
    const auto& b = tight.samples.at("b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.back().sample_index, 38u);
    EXPECT_EQ(b.back().sample_index, 39u);
    EXPECT_LE(std::max(a.front().sample_index, b.front().sample_index) -
                  std::min(a.front().sample_index, b.front().sample_index),
              1u)
        << "the oldest went first across origins";
    EXPECT_EQ(read_probe_history(text).value(), tight);
}

}  // namespace
}  // namespace kavex::lines
