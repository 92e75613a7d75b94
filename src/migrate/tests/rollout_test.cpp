// The rollout grammar and the route rewrite of thread recovery on small
// generated rollouts: names, capped heads, line reading and parsing, the
// provider-field scanner, head and later-line rewrites, the body scan and the
// translation of byte positions.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string_view>

#include "core/json/value.hpp"
#include "migrate/rollout.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

constexpr std::string_view kRolloutId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

TEST(RolloutGrammar, FileNamesGiveTheirThreadIds) {
    const std::string upper = "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
    const std::string other = "11111111-2222-3333-4444-555555555555";
    struct Case {
        std::string name;
        std::optional<std::string> thread, file;
    };
    const std::vector<Case> cases = {
        {"rollout-2026-01-02T03-04-05-" + upper + ".jsonl", std::string(kRolloutId), std::string(kRolloutId)},
        {"rollout-2026-01-02T03-04-05-" + other + "_" + std::string(kRolloutId) + ".jsonl", std::string(kRolloutId), other},
        {"rollout-2024-02-29T23-59-60-" + other + ".jsonl", other, other},  // leap day, leap second
        {"rollout-2026-01-02T03-04-05-" + upper + "a.jsonl", std::nullopt, std::nullopt},
        {"rollout-2026-01-02T03-04-05-" + upper.substr(1) + ".jsonl", std::nullopt, std::nullopt},
        {"rollout-2026-01-02T03-04-05_" + upper + ".jsonl", std::nullopt, std::nullopt},
        {"rollout-2026-13-02T03-04-05-" + upper + ".jsonl", std::nullopt, std::nullopt},
        {"rollout-2025-02-29T03-04-05-" + upper + ".jsonl", std::nullopt, std::nullopt},
        {"rollout-2026-01-02T03-04-05-" + upper.substr(0, 35) + "g.jsonl", std::nullopt, std::nullopt},
        {"rollout-2026-01-02T03-04-05-" + upper + ".jsonl.zst", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rollout_thread_id(fs::path("/h/sessions") / c.name), c.thread) << c.name;
        EXPECT_EQ(rollout_file_id(fs::path("/h/sessions") / c.name), c.file) << c.name;
    }
}

TEST(RolloutGrammar, HeadsAreReadUpToTheirLimit) {
    TempDir dir;
    const fs::path p = dir.root() / "r.jsonl";
    const std::string exact = std::string(kRecoveryHeadLimit - 1, 'a') + "\n";
    write_file(p, exact + "second\n");
    EXPECT_EQ(*read_session_head(p), exact);
    write_file(p, "a" + exact);
    expect_refusal(read_session_head(p), kRecoveryHeadTooLarge);
    // Without a line feed the whole file is the head; an empty file has an empty one.
    write_file(p, "{\"a\":1}");
    EXPECT_EQ(*read_plan_head_line(p), "{\"a\":1}");
    write_file(p, "");
    EXPECT_EQ(*read_plan_head_line(p), "");
    EXPECT_EQ(read_plan_head_line(dir.root() / "missing").error().code(), ErrorCode::IO);
}

TEST(RolloutGrammar, LinesKeepTheirEndsAndParseWithinTheNestingLimit) {
    TempDir dir;
    const fs::path p = dir.root() / "r.jsonl";
    const std::string longer(3 * kRolloutReadBlock, 'z');
    write_file(p, "a\r\n" + longer + "\n\nlast");
    auto file = platform::open_read(p, true);
    ASSERT_TRUE(file);
    LineReader lines(*file);
    std::vector<std::string> seen;
    std::vector<std::uint64_t> starts;
    for (;;) {
        starts.push_back(lines.position());
        auto line = lines.next();
        ASSERT_TRUE(line);
        if (!*line) break;
        seen.emplace_back(**line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a\r\n", longer + "\n", "\n", "last"}));
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 3, 3 + longer.size() + 1, 3 + longer.size() + 2, 3 + longer.size() + 6}));

    EXPECT_EQ(*parse_rollout_line("\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}\r\n"), *json::parse_json_value("{\"a\":1}"));
    expect_refusal(parse_rollout_line("{\"a\":\"\xff\"}\n"), kLineNotUtf8);
    expect_refusal(parse_rollout_line("{\"a\":1}{}\n"), kLineNotJson);
    expect_refusal(parse_rollout_line(std::string(200, '[') + std::string(200, ']')), kLineNotJson);
}

TEST(RolloutGrammar, ProviderFieldsAreFoundInTheText) {
    struct Case {
        std::string line;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {R"({"model_provider":"openai"})", {R"("openai")"}},
        {"{\"model_provider\" \t:\xC2\xA0 null}", {"null"}},
        {R"({"model_provider":"a\"b\\","x":{"model_provider":"c"}})", {R"("a\"b\\")", R"("c")"}},
        {R"({"model_provider_id":"a","model_provider":7})", {}},
        {R"({"text":"\"model_provider\":\"x\""})", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> values;
        for (auto span : find_provider_fields(c.line, "model_provider"))
            values.push_back(c.line.substr(span.begin, span.end - span.begin));
        EXPECT_EQ(values, c.values) << c.line;
    }
    const std::string digits = R"({"end_byte_offset": 120,"end_byte_offset":x})";
    auto spans = find_digit_fields(digits, "end_byte_offset");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(digits.substr(spans[0].begin, spans[0].end - spans[0].begin), "120");
}

// The fields of a line as the whole value gives them: what the walk that
// builds nothing must give for the same text, or fail where this fails.
std::optional<RolloutLineFields> fields_of_value(std::string_view text) {
    auto value = json::parse_json_value(text);
    if (!value) return std::nullopt;
    RolloutLineFields out;
    const json::Value* type = value->get("type");
    if (type && type->is_string()) out.type = std::string(type->as_str());
    out.session_meta = out.type == "session_meta";
    if (const json::Value* ordinal = value->get("ordinal")) out.ordinal = ordinal->as_u64();
    const json::Value* payload = value->get("payload");
    out.payload_object = payload && payload->is_object();
    if (!out.payload_object) return out;
    if (const json::Value* p = payload->get("model_provider"); p && p->is_string()) out.provider = std::string(p->as_str());
    if (const json::Value* id = payload->get("id"); id && id->is_string()) out.id = std::string(id->as_str());
    out.thread_settings = payload->get("thread_settings") != nullptr;
    return out;
}

void expect_fields_as_the_value_reads(std::string_view text) {
    if (!json::valid_utf8(text)) return;  // what the callers make sure of first
    const auto want = fields_of_value(text);
    const auto got = read_rollout_line_fields(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    // A session head's parts are the whole value's, and read where it reads.
    const auto parts = read_session_head_parts(text);
    ASSERT_EQ(parts.has_value(), want.has_value()) << text;
    if (parts) {
        const auto whole = json::parse_json_value(text);
        for (std::string_view at : {"/type", "/ordinal", "/payload/id", "/payload/model_provider",
                                    "/payload/history_base", "/payload/subagent_history_start_ordinal"}) {
            const json::Value* a = json::pointer(*parts, at);
            const json::Value* b = json::pointer(*whole, at);
            ASSERT_EQ(a != nullptr, b != nullptr) << at << " in " << text;
            if (a) {
                EXPECT_TRUE(*a == *b) << at << " in " << text;
            }
        }
        const json::Value* payload = whole->get("payload");
        if (!whole->is_object()) {
            EXPECT_TRUE(*parts == *whole) << text;
        } else if (payload && !payload->is_object()) {
            EXPECT_TRUE(*parts->get("payload") == *payload) << text;
        }
    }
    if (!got) return;
    EXPECT_EQ(got->type, want->type) << text;
    EXPECT_EQ(got->ordinal, want->ordinal) << text;
    EXPECT_EQ(got->thread_settings, want->thread_settings) << text;
    EXPECT_EQ(got->session_meta, want->session_meta) << text;
    EXPECT_EQ(got->payload_object, want->payload_object) << text;
    EXPECT_EQ(got->provider, want->provider) << text;
    EXPECT_EQ(got->id, want->id) << text;
    if (got->provider) {
        // The place given is the provider's own literal.
        const auto& at = got->provider_token;
        auto literal = json::parse_json_value(text.substr(at.begin, at.end - at.begin));
        ASSERT_TRUE(literal) << text;
        EXPECT_EQ(literal->as_str(), *got->provider) << text;
    }
}

TEST(RolloutGrammar, LineFieldsAreReadAsTheWholeValueReadsThem) {
    const std::string meta = R"("type":"session_meta")";
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::vector<std::string> lines = {
        R"({"type":"session_meta","payload":{"id":"a","model_provider":"openai"}})",
        R"({"payload":{"model_provider":"openai","id":7},"type":"session_meta"})",
        // A repeated member counts with its last value; a later payload replaces the earlier whole.
        R"({"type":"session_meta","type":"turn_context","payload":{"model_provider":"x"}})",
        R"({"type":"turn_context","type":"session_meta","payload":{"model_provider":"x"}})",
        "{" + meta + R"(,"payload":{"model_provider":"openai","model_provider":"op\u0065nai"}})",
        "{" + meta + R"(,"payload":{"model_provider":"openai","id":"a"},"payload":{"id":"b"}})",
        "{" + meta + R"(,"payload":{"model_provider":"openai"},"payload":[]})",
        "{" + meta + R"(,"payload":{"model_provider":null,"id":null}})",
        "{" + meta + R"(,"payload":{"model_provider":{"model_provider":"x"},"git":{"id":"y"}}})",
        // Names with escapes are the names they spell.
        R"({"\u0074ype":"session_meta","pay\u006coad":{"model\u005fprovider":"a\"b","\u0069d":"\ud83d\ude00"}})",
        "[1,2]", "\"session_meta\"", "null", "7",
        // What the value reader refuses is refused: syntax, ranges, escapes, depth and what follows.
        "{" + meta + R"(,"payload":{"model_provider":"openai"})", "{" + meta + ",}", "{" + meta + "}x",
        "{" + meta + R"(,"n":1e400})", "{" + meta + R"(,"n":-0.0e-400,"m":1e308})", "{" + meta + R"(,"n":01})",
        "{" + meta + R"(,"s":"caf\u00e9 \ud83d\ude00 \\u"})", "{" + meta + R"(,"s":"\ud800"})", "{" + meta + R"(,"s":"\udc00x"})", "{" + meta + R"(,"s":"\x"})",
        "{" + meta + ",\"s\":\"a\x01\"}", "{" + meta + R"(,"t":tru})", "{" + meta + R"(,"payload":{"a" "b"}})",
        "{" + meta + R"(,"payload":{"model_provider":)" + nested(125) + "}}",
        "{" + meta + R"(,"payload":{"model_provider":)" + nested(126) + "}}",
        " {" + meta + "} \r\n", "", " ",
        // A later line's type, ordinal and settings, as the body scan takes them.
        R"({"ordinal":7,"type":"event_msg","payload":{"type":"x","thread_settings":{"model_provider_id":"a"}}})",
        R"({"ordinal":7,"ordinal":-1,"type":"event_msg","payload":{"thread_settings":1},"payload":{}})",
        R"({"ordinal":18446744073709551615,"type":"t\u0065"})", R"({"ordinal":18446744073709551616})",
        R"({"ordinal":7.0})", R"({"ordinal":-0})", R"({"ordinal":1e2})", R"({"ordinal":"7","type":7})",
        R"({"ordinal":[7],"payload":[{"thread_settings":{}}]})", R"({"ordinal":07})",
        R"({"payload":{"x":{"thread_settings":{}}},"thread_settings":{}})",
        // A head's history base and subagent start, the last of each, of the last payload.
        "{" + meta + R"(,"payload":{"history_base":{"thread_id":"a","end_ordinal_exclusive":3},"history_base":null}})",
        "{" + meta + R"(,"payload":{"history_base":{"thread_id":"a"},"subagent_history_start_ordinal":2},"payload":{"id":"b"}})",
        "{" + meta + R"(,"payload":{"subagent_history_start_ordinal":[1,{"a":null}],"history_base":{"end_byte_offset":9}}})",
        "{" + meta + R"(,"payload":"text","ordinal":3})",
    };
    for (const auto& line : lines) expect_fields_as_the_value_reads(line);

    // And the lines of a real rollout, its head first, changed at one place at a time.
    std::ifstream in(kFixtureHome / "sessions/2026/12/18" /
                         ("rollout-2026-12-18T04-17-53-" + std::string(kFixtureLive) + ".jsonl"),
                     std::ios::binary);
    std::vector<std::string> real;
    for (std::string line; std::getline(in, line);) real.push_back(line);
    ASSERT_GT(real.size(), 2u);
    for (const auto& line : real) expect_fields_as_the_value_reads(line);
    std::mt19937 random(11);
    const std::string inserts = "\"\\{}[],:1e-u \x01";
    for (int round = 0; round < 6000; ++round) {
        std::string changed = round < 3000 ? real[0] : real[1 + random() % (real.size() - 1)];
        const std::size_t at = random() % changed.size();
        switch (round % 3) {
            case 0: changed.erase(at, 1); break;
            case 1: changed.insert(at, 1, inserts[random() % inserts.size()]); break;
            default: changed.resize(at); break;
        }
        expect_fields_as_the_value_reads(changed);
    }
}

TEST(RouteRewrite, ScanMovesTheHeadToTheTarget) {
    CodexHome home;
    struct Case {
        std::string head;
        RolloutOptions options;
        std::optional<std::string> new_head;  // none: the message below
        std::string_view refusal;
    };
    const std::string id(kRolloutId);
    const std::vector<Case> cases = {
        {meta_line(id, "\"openai\""), {}, meta_line(id, "\"b\""), {}},
        {meta_line(id, "null"), {}, meta_line(id, "\"b\""), {}},
        {meta_line(id, "\"b\""), {}, meta_line(id, "\"b\""), {}},
        // Without the member the head is written compactly, keeping its mark and line end.
        {meta_line(id, std::nullopt), {.bom = true, .crlf = true},
         "\xEF\xBB\xBF" + meta_line(id, "\"b\"").substr(0, meta_line(id, "\"b\"").size() - 1) + "\r\n", {}},
        {meta_line(id, "\"openai\""), {.bom = true, .crlf = true},
         "\xEF\xBB\xBF" + meta_line(id, "\"b\"").substr(0, meta_line(id, "\"b\"").size() - 1) + "\r\n", {}},
        {meta_line(id, "\"a\"", R"(,"nested":{"model_provider":"x"})"), {}, std::nullopt, kHeadProviderAmbiguous},
        {meta_line(id, "3"), {}, std::nullopt, kHeadProviderType},
        {R"({"type":"session_meta","payload":[]})", {}, std::nullopt, kPayloadMissing},
    };
    for (const auto& c : cases) {
        auto r = home.rollout("sessions", kRolloutId, c.head, c.options);
        auto scanned = scan_session_file(r.path, "b");
        if (!c.new_head) {
            expect_refusal(scanned, c.refusal);
            continue;
        }
        ASSERT_TRUE(scanned && *scanned) << c.head;
        EXPECT_EQ((*scanned)->new_head, *c.new_head);
        // The reader that builds no value finds the provider's text where the text matcher does.
        const auto spans = find_provider_fields(r.head, "model_provider");
        if (spans.size() == 1 && r.head[spans[0].begin] == '"') {
            EXPECT_EQ(head_provider_token(r.head), spans[0]) << c.head;
        }
        EXPECT_EQ((*scanned)->old_head, r.head);
        EXPECT_EQ((*scanned)->payload_id, id);
        EXPECT_EQ((*scanned)->file_thread_id, id);
        EXPECT_EQ((*scanned)->size, r.size);
    }
    // No session file: empty, or a head of another type.
    for (std::string head : {std::string(), std::string(R"({"type":"response_item"})" "\n")}) {
        write_file(home.path() / "x.jsonl", head);
        auto none = scan_session_file(home.path() / "x.jsonl", "b");
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
}

TEST(RouteRewrite, LaterLinesFollowAndPositionsTranslate) {
    CodexHome home;
    const std::string id(kRolloutId);
    auto r = home.rollout("sessions", kRolloutId, meta_line(id, "\"openai\""), {.records = 2});
    const std::string settings =
        R"({"ordinal":3,"type":"event_msg","payload":{"type":"x","thread_settings":{"model_provider_id":null,"note":{"model_provider_id":"q"}}}})"
        "\n";
    const std::string later = meta_line(id, "\"openai\"", R"(,"history_base":{"end_byte_offset":10})", 4);
    write_file(r.path, read_file(r.path) + settings + later);
    const std::uint64_t settings_at = r.size, later_at = r.size + settings.size();

    auto scanned = scan_session_file(r.path, "b");
    ASSERT_TRUE(scanned && *scanned);
    RolloutRewrite rw = std::move(**scanned);
    ASSERT_TRUE(plan_route_rewrite(rw, "b"));
    // "openai" becomes "b" padded to its length: no position moves.
    EXPECT_EQ(rw.new_head.size(), rw.old_head.size());
    EXPECT_NE(rw.new_head.find(R"("model_provider":"b"     )"), std::string::npos);
    ASSERT_EQ(rw.edits.size(), 2u);
    EXPECT_EQ(rw.edits.at(settings_at).second.find(R"("model_provider_id":"b")"), settings.find("\"model_provider_id\""));
    EXPECT_EQ(rw.edits.at(later_at).second.size(), later.size());
    EXPECT_EQ(rw.later_metas.size(), 1u);
    EXPECT_FALSE(positions_shift(rw));
    EXPECT_EQ(*translate_offset(rw, later_at), later_at);

    ASSERT_TRUE(plan_route_rewrite(rw, "a-much-longer-provider"));
    EXPECT_TRUE(positions_shift(rw));
    const std::int64_t grow = static_cast<std::int64_t>(rw.new_head.size() - rw.old_head.size());
    EXPECT_EQ(grow, 16);
    EXPECT_EQ(*translate_offset(rw, 0), 0u);
    EXPECT_EQ(*translate_offset(rw, r.starts[1]), r.starts[1] + 16);
    // An edit starting at the position does not move it by its own change; one byte in is refused.
    EXPECT_EQ(*translate_offset(rw, settings_at), settings_at + 16);
    expect_refusal(translate_offset(rw, settings_at + 1), kPositionInsideEdit);
    expect_refusal(translate_offset(rw, 5), kPositionNotBoundary);
    expect_refusal(translate_offset(rw, rw.size + 1), kPositionNotBoundary);
    const std::uint64_t grown = rw.size + 16 + (rw.edits.at(settings_at).second.size() - settings.size()) +
                                (rw.edits.at(later_at).second.size() - later.size());
    EXPECT_EQ(*translate_offset(rw, rw.size), grown);
    std::map<std::string, std::vector<const RolloutRewrite*>> by_thread{{id, {&rw}}, {"other", {}}};
    EXPECT_EQ(select_threads_with_moved_positions({"other", id, id}, by_thread), std::vector<std::string>{id});

    // The history base of the new head follows a shifted position.
    RolloutRewrite based = rw;
    based.new_head = later;
    ASSERT_TRUE(set_history_end_byte_offset(based, 1234));
    EXPECT_NE(based.new_head.find(R"("end_byte_offset":1234)"), std::string::npos);
    based.new_head = rw.new_head;
    expect_refusal(set_history_end_byte_offset(based, 1), kEndOffsetAmbiguous);

    // A line appended after the scan is noticed.
    write_file(r.path, read_file(r.path) + record_line(5, "后来"));
    expect_refusal(plan_route_rewrite(rw, "b"), kRolloutChangedDuringScan);
}

TEST(RouteRewrite, RouteFieldsAreRewrittenWhereTheChangeIsConfirmed) {
    const json::Value line_value = *json::parse_json_value(R"({"type":"event_msg","payload":{"a":1}})");
    expect_refusal(rewrite_route_field(R"({"type":"event_msg","payload":{"a":1}})", line_value, kSettingsProviderPointer, "b"),
                   kRouteFieldMissing);
    const std::string typed = R"({"payload":{"thread_settings":{"model_provider_id":5}}})";
    expect_refusal(rewrite_route_field(typed, *json::parse_json_value(typed), kSettingsProviderPointer, "b"),
                   kRouteProviderType);
    // The same value twice at the pointer's depth cannot be told apart.
    const std::string twice = R"({"payload":{"thread_settings":{"model_provider_id":"a"},"z":{"model_provider_id":"a"}}})";
    auto one = rewrite_route_field(twice, *json::parse_json_value(twice), kSettingsProviderPointer, "b");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, R"({"payload":{"thread_settings":{"model_provider_id":"b"},"z":{"model_provider_id":"a"}}})");
}

TEST(RouteRewrite, BodyScanCountsOrdinalsOnce) {
    CodexHome home;
    auto r = home.rollout("sessions", kRolloutId, meta_line(kRolloutId, "\"a\""), {.records = 3});
    auto rw = **scan_session_file(r.path, "b");
    auto scan = scan_body(rw);
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_TRUE(scan->well_formed);
    EXPECT_EQ(scan->next_ordinal, 4u);
    EXPECT_EQ(scan->ordinal_spans.at(2), (std::pair<std::uint64_t, std::uint64_t>{r.starts[2], r.starts[3]}));
    EXPECT_EQ(scan->body_sha256, sha256_hex(read_file(r.path).substr(r.head.size())));
    EXPECT_EQ(scan->size, r.size);

    // A missing final line feed, or a record without its ordinal, is not well formed.
    auto open_end = home.rollout("sessions", kRolloutId, meta_line(kRolloutId, "\"a\""), {.final_newline = false, .records = 1});
    EXPECT_FALSE(scan_body(**scan_session_file(open_end.path, "b"))->well_formed);
    write_file(r.path, r.head + R"({"type":"event_msg","payload":{}})" "\n");
    rw = **scan_session_file(r.path, "b");
    EXPECT_FALSE(scan_body(rw)->well_formed);
}

}  // namespace
