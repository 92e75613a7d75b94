// The probe records' two JSON forms and reading rules, and the lines store.
#include <gtest/gtest.h>

#include "core/tests/temp_dir.hpp"
#include "lines/connection.hpp"
#include "lines/line_records.hpp"
#include "lines/lines_store.hpp"
#include "lines/probe_records.hpp"

namespace kavex::lines {
namespace {

// A sample blocked before any request went out: the timings, the HTTP status and the connection
// details stay unset. The compact test uses it to see them written as null, and the history test
// fills in a few fields and reads it back.
SyntheticProbeSample before_any_reply() {
    SyntheticProbeSample s;
    s.run_id = "line-probe-1-1";
    s.line_id = "main";
    s.origin_fingerprint = std::string(64, 'a');
    s.phase = ProbePhase::blocked;
    s.outcome = ProbeOutcome::blocked;
    s.error_class = ProbeErrorClass::auth_required;
    s.error = "no native credential";
    s.server_target_ms = 200;
    s.observed_at = UtcInstant{make_utc_time(2026, 3, 7, 9, 5, 3, 120'000'000)};
    return s;
}

TEST(ProbeRecords, SampleCompactFormWritesEveryKeyInOrder) {
    // Unset optionals appear as null and the empty gap list as [], so no key is ever left out. The
    // profile "responses-v1" and the category "first" are the struct's defaults, as the helper
    // sets neither.
    EXPECT_EQ(json::to_compact(before_any_reply()).value(),
              R"({"run_id":"line-probe-1-1","sample_index":0,"line_id":"main","origin_fingerprint":")" +
                  std::string(64, 'a') +
                  R"(","profile":"responses-v1","connection_category":"first","connection_reused":null,)"
                  R"("http_version":null,"phase":"blocked","outcome":"blocked","error_class":"auth_required",)"
                  R"("error":"no native credential","http_status":null,"headers_ms":null,"ttft_ms":null,)"
                  R"("total_ms":null,"content_gap_ms":[],"server_target_ms":200,"server_actual_ms":null,)"
                  R"("server_max_timer_drift_ms":null,"path_overhead_ms":null,"content_delta_count":0,)"
                  R"("stream_complete":false,"calibration_valid":false,"observed_at":"2026-03-07T09:05:03.120Z"})");
}

TEST(ProbeRecords, SummaryWithoutFirstSampleAndItsGapsObject) {
    LineProbeSummary s;
    s.line_id = "hk";
    s.evidence_scope = "scope";
    // With no samples the gap summary is still an object, holding a count of 0 and null timings,
    // while first_request_result is a plain null. The status "queued" is the struct's default.
    EXPECT_EQ(json::to_compact(s).value(),
              R"({"line_id":"hk","attempted":0,"pending":0,"completed":0,"failed":0,"blocked":0,"rate_limited":0,)"
              R"("cancelled":0,"first_request_result":null,"subsequent_sample_count":0,"median_ttft_ms":null,)"
              R"("min_ttft_ms":null,"max_ttft_ms":null,"p95_ttft_ms":null,)"
              R"("content_gap_summary":{"count":0,"median_ms":null,"min_ms":null,"max_ms":null},)"
              R"("calibration_excluded_count":0,"evidence_scope":"scope","status":"queued","recommendation":null,)"
              R"("sample_age":null})");
}

TEST(ProbeRecords, HistoryReadsBackWhatItWrites) {
    LineProbeHistory h;
    auto sample = before_any_reply();
    // Path overhead is signed, so a negative value has to survive both writing and reading.
    sample.path_overhead_ms = -12;
    sample.content_gap_ms = {100, 101};
    h.samples["origin"] = {sample};
    LineProbeSummary summary;
    summary.line_id = "main";
    // The same sample is also nested in a summary, so the round trip covers both places where a
    // history holds samples.
    summary.first_request_result = sample;
    summary.sample_age = sample.observed_at;
    h.summaries["scope"] = {summary};
    const std::string text = probe_history_text(h);
    // The history is written with an indent of two spaces and summaries first, unlike the compact
    // form used for single records above.
    EXPECT_TRUE(text.starts_with("{\n  \"summaries\": {\n    \"scope\": [\n      {\n        \"line_id\": \"main\","));
    EXPECT_NE(text.find("\"path_overhead_ms\": -12"), std::string::npos);
    EXPECT_EQ(read_probe_history(text).value(), h);
}

TEST(ProbeRecords, HistoryReadingRules) {
    // CATEGORY, PHASE and EXTRA are markers, not values. They must be replaced before the text is
    // read, since the bare EXTRA is not even JSON.
    const std::string sample =
        R"({"run_id":"r","sample_index":1,"line_id":"l","origin_fingerprint":"o","profile":"responses-v1",)"
        R"("connection_category":"CATEGORY","phase":"PHASE","outcome":"completed","observed_at":"2026-01-02T08:00:00+08:00"EXTRA})";
    auto history_with = [&](std::string s) { return R"({"samples":{"o":[)" + s + "]}}"; };
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = sample;
        // Only the first match is replaced, and the text searched for must occur: if find returned
        // npos, replace would throw.
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    std::string ok = with("CATEGORY", "subsequent");
    ok.replace(ok.find("PHASE"), 5, "paused");
    // An unknown key is skipped together with everything nested in it, so it does not make the
    // sample unreadable.
    ok.replace(ok.find("EXTRA"), 5, R"(,"extra":{"deep":[1,2]})");
    auto read = read_probe_history(history_with(ok));
    ASSERT_TRUE(read) << read.error().display();
    const auto& s = read->samples.at("o").at(0);
    EXPECT_EQ(s.phase, ProbePhase::unknown) << "a phase outside the table reads as unknown";
    EXPECT_EQ(s.connection_category, ConnectionCategory::subsequent);
    // 08:00 at an offset of +08:00 is midnight UTC; the offset is applied on reading and not kept.
    EXPECT_EQ(format_rfc3339_utc(s.observed_at.at), "2026-01-02T00:00:00Z");
    EXPECT_TRUE(s.content_gap_ms.empty());
    EXPECT_FALSE(s.stream_complete);

    // Unlike the phase, an error class outside the table fails the read.
    std::string bad_class = ok;
    bad_class.insert(bad_class.find(R"("observed_at")"), R"("error_class":"sleepy",)");
    std::string no_profile = ok;
    // The 25 characters are the quoted key, the colon, the quoted value and the comma after it, so
    // the rest stays valid JSON and only the missing field can be refused. The 16 used below
    // likewise cover the quoted sample_index key, its colon and the digit.
    no_profile.erase(no_profile.find(R"("profile":"responses-v1",)"), 25);
    std::string twice = ok;
    twice.insert(twice.find(R"("observed_at")"), R"("line_id":"again",)");
    std::string null_required = ok;
    null_required.replace(null_required.find(R"("sample_index":1)"), 16, R"("sample_index":null)");
    std::string fraction = ok;
    fraction.replace(fraction.find(R"("sample_index":1)"), 16, R"("sample_index":1.0)");
    // Each text differs from the accepted one by a single change, and one bad sample fails the
    // whole history instead of being dropped from it.
    for (const auto& bad : {bad_class, no_profile, twice, null_required, fraction})
        EXPECT_FALSE(read_probe_history(history_with(bad))) << bad;
    // A summary needs more than its line_id. The two top-level maps, however, may be missing:
    // history_with writes no summaries, and {} reads as the empty history.
    EXPECT_FALSE(read_probe_history(R"({"summaries":{"s":[{"line_id":"l"}]}})"));
    EXPECT_FALSE(read_probe_history("{} x"));
    EXPECT_EQ(read_probe_history(" {} \n").value(), LineProbeHistory{});
}

TEST(ProbeRecords, CapabilityReadingDefaults) {
    auto empty = read_line_probe_capability("{}").value();
    EXPECT_EQ(empty, LineProbeCapability{});
    // The profile itself may be missing, but one that is present needs its model; the numbers in
    // it may be left out and read as 0.
    EXPECT_FALSE(read_line_probe_capability(R"({"profile":{"id":"responses-v1"}})"));
    auto no_count = read_line_probe_capability(R"({"profile":{"id":"x","model":"m"}})").value();
    EXPECT_EQ(no_count.profile->delta_count, 0u);
}

TEST(ProbeRecords, TimestampsKeepTheFewestFractionDigits) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    // Fraction digits come in groups of three, as few as hold the value exactly: none for 0, three
    // for 120 ms, six for 120.5 ms and nine for a single nanosecond.
    for (auto c : {Case{0, "2026-03-07T09:05:03Z"}, Case{120'000'000, "2026-03-07T09:05:03.120Z"},
                   Case{120'500'000, "2026-03-07T09:05:03.120500Z"}, Case{1, "2026-03-07T09:05:03.000000001Z"}}) {
        UtcInstant t{make_utc_time(2026, 3, 7, 9, 5, 3, c.nanos)};
        EXPECT_EQ(json::to_compact(t).value(), std::string("\"") + c.text + "\"");
    }
}

class LinesStore : public ::testing::Test {
protected:
    // Must stay above data: members are initialized in the order they are declared, and data takes
    // its value from dir.path().
    test::TempDir dir;
    test::ScopedEnv data{"KAVEX_DATA_DIR", dir.path().string()};

    static ProbeResult result(std::string line, int n) {
        // n becomes the last digit of the seconds, so it has to be a single digit; 3 gives
        // 09:05:03. The tests tell results apart by this time.
        return ProbeResult{std::move(line), false, std::nullopt, "network_failed", std::nullopt, std::nullopt,
                           "TCP 连接超时", "2026-03-07T09:05:0" + std::to_string(n) + "+00:00"};
    }
};

TEST_F(LinesStore, MissingOrDamagedFilesReadAsEmptyAndAreReplaced) {
    EXPECT_EQ(load_lines_state().value(), LinesState{});
    EXPECT_FALSE(std::filesystem::exists(lines_state_path())) << "loading creates nothing";
    // Text after the value, a duplicate key, a result without its at, and a cut-off file. One
    // incomplete result empties the whole state, including the lines that were intact, and no
    // error reaches the caller.
    for (const char* damaged :
         {"{} x", R"({"active":"a","active":"b"})", R"({"lines":{"a":{"history":[{"line_id":"a","ok":true}]}}})", "["}) {
        test::write_file(lines_state_path(), damaged);
        EXPECT_EQ(load_lines_state().value(), LinesState{}) << damaged;
    }
    ASSERT_TRUE(save_lines_state(LinesState{{}, "hk"}));
    EXPECT_EQ(test::read_file(lines_state_path()).value(), "{\n  \"lines\": {},\n  \"active\": \"hk\"\n}");
}

TEST_F(LinesStore, DefaultsAndUnknownKeys) {
    test::write_file(lines_state_path(),
                     R"({"lines":{"b":{"history":[{"line_id":"b","ok":true,"at":"t","extra":1}]},"a":{}},"x":2})");
    auto state = load_lines_state().value();
    EXPECT_EQ(state.lines.at("b").history.at(0).status, "") << "a result without status reads as empty";
    EXPECT_EQ(state.lines.at("a").better_rounds, 0u);
    // Saving writes just the known fields, so loading and saving a file drops keys such as extra
    // and fills in the defaults that were absent.
    ASSERT_TRUE(save_lines_state(state));
    const std::string text = test::read_file(lines_state_path()).value();
    EXPECT_LT(text.find("\"a\""), text.find("\"b\"")) << "line ids in byte order";
    EXPECT_NE(text.find("\"better_rounds\": 0"), std::string::npos);
    EXPECT_NE(text.find("\"status\": \"\""), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(LinesStore, HistoryKeepsTheNewestFiveAndLeavesTheRest) {
    LinesState state;
    state.active = "hk";
    state.lines["main"].better_rounds = 3;
    // Of the seven results the first two fall out, and the five left run from second 3 to second
    // 7, oldest at the front. Recording touches only the history: better_rounds and the active
    // line stay as set above.
    for (int n = 1; n <= 7; ++n) record_probe_result(state, result("main", n));
    // A line the state does not know yet gets its entry here, with better_rounds at 0.
    record_probe_result(state, result("new", 0));
    ASSERT_EQ(state.lines.at("main").history.size(), 5u);
    EXPECT_EQ(state.lines.at("main").history.front().at, "2026-03-07T09:05:03+00:00");
    EXPECT_EQ(state.lines.at("main").better_rounds, 3u);
    EXPECT_EQ(state.lines.at("new").better_rounds, 0u);
    EXPECT_EQ(state.active, "hk");
}

TEST_F(LinesStore, AnUpdateWorksOnTheFileAsItIsNow) {
    // A quick check's results land on the state a line switch saved meanwhile.
    ASSERT_TRUE(save_lines_state(LinesState{{}, "hk"}));
    // The callback is given the state as read from the file, which is why "hk" is still active
    // afterwards. A caller that changed a copy loaded earlier and saved it would write over the
    // switch. The returned state is the one that was saved.
    auto saved = update_lines_state([](LinesState& s) { record_probe_result(s, result("main", 1)); }).value();
    EXPECT_EQ(saved.active, "hk");
    EXPECT_EQ(load_lines_state().value(), saved);
}

TEST(ConnectionMath, MediansAndAddressOrder) {
    EXPECT_EQ(timing_median({}), std::nullopt);
    // The input need not be sorted.
    EXPECT_EQ(timing_median({30, 10, 20}), 20u);
    EXPECT_EQ(timing_median({10, 15}), 12u) << "the lower one plus half the distance, rounded down";
    // Half the distance of 1 rounds down to 0, which leaves the lower value; adding the two first
    // would wrap around.
    EXPECT_EQ(timing_median({UINT64_MAX, UINT64_MAX - 1}), UINT64_MAX - 1) << "no overflow";
    EXPECT_EQ(order_addresses({"::1", "10.0.0.1", "10.0.0.2", "10.0.0.2", "fe80::2"}),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1", "fe80::2"}));
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i) many.push_back("10.0.0." + std::to_string(i));
    // Twelve distinct addresses go in, so it is the cap of 8 that shortens the list and not the
    // removal of duplicates.
    EXPECT_EQ(order_addresses(many).size(), 8u);
}

}  // namespace
}  // namespace kavex::lines
