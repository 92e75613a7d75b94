/*
 * Checks how token counts are read from model answers and how they are kept in a SQLite database.
 * The scan tests feed UsageScanner text in pieces and hold its result against readers that work on
 * built JSON values; it is made with false for one whole JSON answer and with true for a stream of
 * `data:` lines. The database tests go from cost and row ids through merging, pruning and batches
 * to concurrent writers and a process killed while it writes. The generators have fixed seeds, so
 * a failing round comes up again in the same build.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/sqlite.hpp"
#include "core/tests/temp_dir.hpp"
#include "core/time.hpp"
#include "platform/process.hpp"
#include "proxy/usage_db.hpp"
#include "proxy/usage_scan.hpp"
#include "support/build_tree.hpp"
#include "support/child_limits.hpp"

using namespace kavex;
using namespace kavex::proxy;

namespace {
// The result is dereferenced unchecked, so only text known to be valid JSON may be passed in.
json::Value parse(std::string_view s) { return *json::parse_json_value(s); }
std::vector<json::Value> events(std::initializer_list<std::string_view> texts) {
    std::vector<json::Value> out;
    for (auto t : texts) out.push_back(parse(t));
    return out;
}
}  // namespace

TEST(UsageScan, AnthropicDeltaRules) {
    struct Row {
        std::vector<json::Value> events;
        std::uint32_t input, output, cache_read;
    } rows[] = {
        {events({R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":100,"cache_read_input_tokens":50}}})",
                 R"({"type":"message_delta","usage":{"output_tokens":20,"input_tokens":100}})"}),
         100, 20, 50},
        {events({R"({"type":"message_start","message":{"usage":{"input_tokens":0}}})",
                 R"({"type":"message_delta","usage":{"input_tokens":80,"cache_read_input_tokens":10}})"}),
         80, 0, 10},
        {events({R"({"type":"message_start","message":{"usage":{"input_tokens":500}}})",
                 R"({"type":"message_delta","usage":{"input_tokens":80}})"}),
         80, 0, 0},
    };
    // An input count in the delta replaces the one from message_start even when it is smaller: 500
    // followed by 80 reads as 80. What the delta leaves out stays as the start gave it, which is
    // how the 50 cached tokens of the first row survive.
    for (const auto& r : rows) {
        auto u = read_anthropic_stream_usage(r.events);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->input_tokens, r.input);
        EXPECT_EQ(u->output_tokens, r.output);
        EXPECT_EQ(u->cache_read_tokens, r.cache_read);
    }
    // A start whose only count is a zero input, with no delta after it, is no usage at all and not
    // a usage of zero.
    EXPECT_FALSE(read_anthropic_stream_usage(events({R"({"type":"message_start","message":{"usage":{"input_tokens":0}}})"})));
}

TEST(UsageScan, CountsAndLookups) {
    // 4294967296 is 2^32, one more than 32 bits can hold, and reads as 0 while the usage as a
    // whole still stands. The zero `cache_read_input_tokens` gives way to the nested 12, but a
    // `cache_creation_input_tokens` of the wrong kind reads as 0 and does not fall back to the
    // nested 9.
    auto u = read_openai_usage(parse(
        R"({"id":"","model":"","usage":{"prompt_tokens":4294967296,"completion_tokens":1,"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":12},"cache_creation_input_tokens":"x","input_tokens_details":{"cache_write_tokens":9}}})"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->input_tokens, 0u);
    EXPECT_EQ(u->cache_read_tokens, 12u);
    EXPECT_EQ(u->cache_write_tokens, 0u);
    EXPECT_EQ(u->model, "");
    // An empty id is treated as no id, whereas the empty model above is kept as an empty text.
    EXPECT_FALSE(u->id);
    // A fractional prompt count refuses the whole usage, unlike the whole number out of range
    // above.
    EXPECT_FALSE(read_openai_usage(parse(R"({"usage":{"prompt_tokens":1.5,"completion_tokens":1}})")));
    auto g = read_gemini_usage(parse(R"({"usageMetadata":{"promptTokenCount":10,"totalTokenCount":7}})"));
    ASSERT_TRUE(g);
    // Gemini output is the total less the prompt. Here 7 is less than 10, and the result stops at
    // 0 where an unsigned subtraction would wrap to a huge count.
    EXPECT_EQ(g->output_tokens, 0u);
}

// A whole answer fed to the scanner reads as the tree of the same answer does.
TEST(UsageScan, WholeAnswerScanMatchesTheTree) {
    struct Case {
        std::string_view dialect;
        std::string_view answer;
    } cases[] = {
        {"openai_chat",
         R"({"id":"c","object":"chat.completion","model":"m","choices":[{"message":{"content":"{\"usage\":1}"}}],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":5,"cache_write_tokens":2},"total_tokens":15}})"},
        {"openai_responses",
         R"({"id":"r","output":[{"usage":{"input_tokens":1}}],"usage":{"input_tokens":9,"output_tokens":4,"input_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":7}})"},
        {"anthropic",
         R"({"model":"claude","id":"msg","usage":{"input_tokens":1000,"output_tokens":100,"cache_read_input_tokens":2000,"cache_creation_input_tokens":500,"cache_creation":{"ephemeral_1h_input_tokens":200}}})"},
        {"gemini_native",
         R"({"candidates":[],"usageMetadata":{"promptTokenCount":10,"totalTokenCount":25,"cachedContentTokenCount":4},"modelVersion":"g","responseId":"x"})"},
        // Repeated keys: the last value stands, for a whole member too.
        {"openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":2,"completion_tokens":2,"prompt_tokens":3},"id":"a","id":"b"})"},
        // Presence without a count, wrong kinds, escapes and out-of-range numbers.
        {"openai_chat", R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":-0,"cache_creation_input_tokens":"x","input_tokens_details":{"cache_write_tokens":9}},"model":"\u00e9","id":""})"},
        {"openai_chat", R"({"usage":{"prompt_tokens":null,"input_tokens":5,"output_tokens":6}})"},
        {"openai_chat", R"({"usage":{"prompt_tokens":1.5,"completion_tokens":1}})"},
        {"anthropic", R"({"usage":{"input_tokens":-1,"output_tokens":2}})"},
        {"anthropic", R"({"usage":null,"model":"m"})"},
        {"openai_chat", R"({"usage":[{"prompt_tokens":1,"completion_tokens":1}]})"},
        {"openai_chat", R"([{"usage":{"prompt_tokens":1,"completion_tokens":1}}])"},
        {"gemini_native", R"({"usageMetadata":{"promptTokenCount":10,"totalTokenCount":7},"modelVersion":{"x":1}})"},
        {"openai_chat", "  {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n"},
        // Escaped texts one after another, each decoded over the one before.
        {"openai_chat", R"({"model":"m\u00e9","id":"i\n1","object":"\"x\"","usage":{"prompt_tokens":1,"completion_tokens":2,"n\u0041me":"\t"}})"},
        // Wanted names written with escapes, and a count with an exponent.
        {"openai_chat", R"({"\u0075sage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_\u0074okens":7,"completion_tokens":2e0}})"},
        // Every kind of white space between the tokens, and a DEL in the model.
        {"anthropic", "\t{ \"model\" :\r\n\"m\x7f\" ,\n\"usage\"\t:{\"input_tokens\" : 1 , \"output_tokens\":2 } }\n"},
    };
    // A member nobody reads nested deeper than the quick skip goes.
    const std::string deep = R"({"choices":)" + std::string(70, '[') + std::string(70, ']') +
                             R"(,"usage":{"prompt_tokens":1,"completion_tokens":2},"id":"d"})";
    // Ids and models of every length around the blocks of sixteen bytes a
    // short text is read in, with an escape or a longer sequence at their end.
    std::vector<std::string> texts;
    for (std::size_t length : {15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 80})
        for (std::string_view end : {"", "\\u0041", "\xc3\xa9"}) {
            const std::string text = std::string(length, 'q') + std::string(end);
            texts.push_back(R"({"id":")" + text + R"(","model":")" + text +
                            R"(","usage":{"prompt_tokens":2,"completion_tokens":3,"cache_creation_input_tokens":4}})");
        }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A Case only views its answer, so `texts` must be complete before this loop; growing it
    // afterwards could leave the views dangling.
    for (const auto& t : texts) all.push_back({"openai_chat", t});
    all.push_back({"openai_chat", deep});
    for (const auto& c : all) {
        SCOPED_TRACE(c.answer);
        // The tree reader sets the expectation. When it finds no usage in a valid answer, the
        // scanner has to find none either.
        const auto expected = read_answer_usage(parse(c.answer), c.dialect);
        EXPECT_EQ(UsageScanner(false).finish(c.answer, c.dialect), expected);
        // Cut at every byte: read as the whole, and the same when the last
        // chunk is handed over with the end.
        for (std::size_t cut = 0; cut <= c.answer.size(); ++cut) {
            SCOPED_TRACE(cut);
            UsageScanner scanner(false);
            // The cuts at 0 and at the full length make one of the two chunks empty, so feeding
            // nothing must change nothing.
            scanner.feed(c.answer.substr(0, cut));
            scanner.feed(c.answer.substr(cut));
            EXPECT_EQ(scanner.usage(c.dialect), expected);
            UsageScanner ended(false);
            ended.feed(c.answer.substr(0, cut));
            EXPECT_EQ(ended.finish(c.answer.substr(cut), c.dialect), expected);
        }
    }
    // Not one JSON value: no usage.
    for (std::string_view bad : {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} x)",
                                 R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", R"({"usage":{"prompt_tokens":01}})",
                                 R"({"usage" {"prompt_tokens":1,"completion_tokens":2}})",
                                 R"({"usage":{"prompt_tokens":1 "completion_tokens":2}})",
                                 R"({"usage":{"prompt_tokens":1,"completion_tokens":2},})", R"({,"id":"a"})",
                                 R"({"id":"a",,"model":"m"})", R"({1:2})", R"({"id")", "",
                                 "{\"id\":\"\xff\",\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}",
                                 "{\"id\":\"a\x01\",\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}"}) {
        SCOPED_TRACE(bad);
        // Checks the list itself: a text that the parser accepts would say nothing about refusals.
        EXPECT_FALSE(json::parse_json_value(bad));
        UsageScanner scanner(false);
        // Several of these texts hold a complete usage ahead of the error, such as the one that
        // ends in ` x`. The scanner therefore cannot give out counts as soon as it has read them;
        // it has to know that the whole text is one JSON value.
        scanner.feed(bad);
        EXPECT_FALSE(scanner.usage("openai_chat"));
        EXPECT_FALSE(UsageScanner(false).finish(bad, "openai_chat"));
    }
}

// Answers made of the names the readers look for, at every depth, with
// every kind of value, repeated and out of place: the scan reads each as the
// tree of the same text does, whole and in two chunks, and cut short or with
// a byte changed it reads what the tree reads, or nothing where that is not
// one JSON value.
TEST(UsageScan, GeneratedAnswersScanAsTheirTree) {
    std::mt19937 rng(60);
    // Gives a number from 0 to n - 1. n must be at least 1, as n - 1 would wrap around for 0.
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // The names of each depth, mostly where the readers look for them.
    const std::vector<std::string_view> names[] = {
        {"usage", "model", "id", "usageMetadata", "modelVersion", "responseId", "choices", "usagf"},
        {"prompt_tokens", "completion_tokens", "input_tokens", "output_tokens", "promptTokenCount",
         "totalTokenCount", "cache_read_input_tokens", "cache_creation_input_tokens", "prompt_cache_hit_tokens",
         "input_tokens_details", "prompt_tokens_details", "cache_creation", "cachedContentTokenCount",
         "total_tokens", "output_tokenz"},
        {"cached_tokens", "cache_write_tokens", "ephemeral_1h_input_tokens", "n\\u0041me", "i"}};
    // One name in four comes from the list of a random depth, which puts known names where no
    // reader looks for them. The others come from the list of their own depth, and everything
    // deeper than the last list shares that list.
    auto name = [&](std::size_t depth) {
        const auto& list = names[pick(4) == 0 ? pick(std::size(names)) : std::min(depth, std::size(names) - 1)];
        // The counts every reader needs come first, and often.
        const std::size_t first[] = {2, 4, 6, list.size()};
        // Draws from the first 2, 4 or 6 names or from the whole list, so the early names fall
        // into every window. The clamp is needed for the last list, which has five names: a window
        // of 6 would index past its end.
        return std::string(list[pick(std::min(first[pick(std::size(first))], list.size()))]);
    };
    auto space = [&] { return pick(4) == 0 ? std::string(pick(2) ? " " : "\n ") : std::string(); };
    // A std::function because the lambda calls itself by name for members and elements.
    std::function<std::string(std::size_t)> value = [&](std::size_t depth) -> std::string {
        // Objects where the readers expect them, counts below them.
        const std::size_t kind = depth == 0 ? 10 : pick(3) == 0 ? pick(depth < 4 ? 13 : 9) : depth == 1 ? 10 : 0;
        // The top is always an object. Below it two values in three have the expected shape, an
        // object at depth 1 and a count further down, and the rest are drawn from all kinds. From
        // depth 4 on that draw ends at 8, which leaves out objects and arrays, and this is what
        // ends the recursion.
        switch (kind) {
            case 0:
            case 1: return std::to_string(pick(5000));
            // This is 2^32 + 1, so a count cut down to 32 bits would show up as 1.
            case 2: return "4294967297";
            case 3: return "-" + std::to_string(pick(3));
            case 4: return "1.5";
            case 5: return "\"m" + std::to_string(pick(9)) + "\"";
            case 6: return pick(2) ? R"("\u00e9\n")" : "\"\"";
            case 7: return "null";
            case 8: return "true";
            case 12: {
                std::string out = "[";
                for (std::size_t i = 0, n = pick(3); i < n; ++i) out += (i ? "," : "") + space() + value(depth + 1);
                return out + "]";
            }
            // Kinds 9, 10 and 11 all arrive here, which gives objects three chances in thirteen in
            // the free draw. A name may be drawn twice for one object, and that is how repeated
            // keys come about.
            default: {
                std::string out = "{";
                for (std::size_t i = 0, n = pick(8); i < n; ++i)
                    out += (i ? "," : "") + space() + "\"" + name(depth) + "\"" + space() + ":" + space() +
                           value(depth + 1);
                return out + space() + "}";
            }
        }
    };
    const std::string_view dialects[] = {"openai_chat", "openai_responses", "anthropic", "gemini_native"};
    const std::string_view changes = "{}[]\":,0 \\";
    // What the tree of `text` gives, none when it is not one JSON value.
    auto tree_usage = [](std::string_view text, std::string_view dialect) -> std::optional<TokenUsage> {
        auto v = json::parse_json_value(text);
        return v ? read_answer_usage(*v, dialect) : std::nullopt;
    };
    std::size_t with_usage = 0;
    for (int round = 0; round < 1500; ++round) {
        const std::string answer = value(0);
        // The length drawn is below the full one, so at least the closing brace is lost and
        // `broken` is never a whole object.
        std::string broken = answer.substr(0, pick(answer.size()));
        std::string changed = answer;
        // The new byte can equal the old one or leave valid JSON behind, such as a digit turned
        // into 0. That is why the changed text is compared with its tree and not simply expected
        // to fail.
        changed[pick(changed.size())] = changes[pick(changes.size())];
        for (std::string_view dialect : dialects) {
            SCOPED_TRACE(answer);
            const auto expected = tree_usage(answer, dialect);
            // Counts pairs of answer and dialect, at most 6000 over the 1500 rounds. Without the
            // check on it after the loop, the test could pass by comparing nothing with nothing.
            with_usage += expected.has_value();
            EXPECT_EQ(UsageScanner(false).finish(answer, dialect), expected);
            UsageScanner split(false);
            const std::size_t cut = pick(answer.size());
            split.feed(std::string_view(answer).substr(0, cut));
            EXPECT_EQ(split.finish(std::string_view(answer).substr(cut), dialect), expected);
            for (const std::string& other : {broken, changed}) {
                SCOPED_TRACE(other);
                EXPECT_EQ(UsageScanner(false).finish(other, dialect), tree_usage(other, dialect));
            }
        }
    }
    // The answers reach the readers' every branch, not only their refusals.
    EXPECT_GT(with_usage, 100u) << with_usage;
}

// Streams of events of every kind the readers keep or pass over (repeated
// and escaped names, text deltas, broken and foreign lines), fed in pieces:
// the scanner keeps what building every event whole and judging it keeps,
// so its usage and its failure are those of that.
TEST(UsageScan, GeneratedStreamsKeepWhatTheirBuiltEventsKeep) {
    std::mt19937 rng(61);
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // One count in five is the text "7", so counts of the wrong kind turn up in streams as well.
    auto count = [&] { return pick(5) == 0 ? std::string("\"7\"") : std::to_string(pick(900)); };
    // Null one time in six, otherwise one to four counts whose names mix the dialects and may
    // repeat. The nulls matter because a null usage keeps an event without making it one that must
    // stay.
    auto usage = [&] {
        const char* names[] = {"input_tokens", "output_tokens", "prompt_tokens", "completion_tokens",
                               "cache_read_input_tokens", "cache_creation_input_tokens", "promptTokenCount",
                               "totalTokenCount"};
        if (pick(6) == 0) return std::string("null");
        std::string out = "{";
        for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
            out += std::string(i ? "," : "") + "\"" + names[pick(std::size(names))] + "\":" + count();
        return out + "}";
    };
    // Gives members without the braces around them, sometimes several at once, and `line` joins
    // them with commas. Since the draws are independent, one event can carry two types or two
    // usages, of which the last stands.
    auto member = [&]() -> std::string {
        const char* types[] = {"message_start", "message_delta", "response.completed", "content_block_delta",
                               "message_st\\u0061rt", "ping"};
        switch (pick(12)) {
            case 0:
            case 1:
            case 2: return std::string(R"("type":")") + types[pick(std::size(types))] + "\"";
            case 3: return pick(2) ? R"("type":5)" : R"("typ\u0065":"message_delta")";
            case 4: return "\"usage\":" + usage();
            case 5: return "\"us\\u0061ge\":" + usage();
            case 6: return "\"usageMetadata\":" + usage();
            case 7: return R"("message":{"id":"m1","model":"c","usage":)" + usage() + "}";
            case 8: return R"("response":{"id":"r1","usage":)" + usage() + "}";
            case 9: return R"("id":"c)" + std::to_string(pick(3)) + R"(","model":"m","modelVersion":"g","responseId":"x")";
            default: return R"("delta":{"type":"text_delta","text":"Hello \"there\"\u00e9"},"index":0)";
        }
    };
    auto line = [&]() -> std::string {
        switch (pick(14)) {
            case 0: return "event: x\n";
            case 1: return ": comment\r\n";
            case 2: return "\n";
            case 3: return "data: [DONE]\n";
            // One closing brace short, so this is not JSON and must be passed over although it
            // names a kept type and a usage.
            case 4: return "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":1}\n";
            // Valid JSON, but an array at the top; only objects count as events.
            case 5: return "data: [{\"usage\":{\"input_tokens\":1}}]\n";
            default: {
                // The blank after the colon is left out one time in four, and the line end varies
                // between LF and CRLF, since the scanner has to take each form.
                std::string out = pick(4) ? "data: {" : "data:{";
                for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + member();
                return out + (pick(3) ? "}\n" : "}\r\n");
            }
        }
    };
    // Every complete line built whole and kept as the readers want it, with
    // no bound; `fixed` counts the kept events that every reader may still
    // need whatever follows (a kept type, or a usage that is not null).
    auto built = [](std::string_view stream, std::string_view dialect, std::size_t& fixed) -> std::optional<TokenUsage> {
        std::vector<json::Value> kept;
        fixed = 0;
        // Walks over complete lines only, as text after the last newline is never looked at. The
        // newline stays on the line and is parsed along with it as white space.
        for (std::size_t nl; (nl = stream.find('\n')) != std::string_view::npos; stream.remove_prefix(nl + 1)) {
            const std::string_view l = stream.substr(0, nl + 1);
            if (l.size() < 5 || !l.starts_with("data:")) continue;
            auto v = json::parse_json_value(l.substr(5));
            // Broken JSON and values other than objects are dropped one line at a time; they do
            // not spoil the events around them.
            if (!v || !v->is_object()) continue;
            const auto type = (*v)["type"].as_str();
            // A member named usage is enough to keep the event, even when it is null, because the
            // event may still carry the id or the model.
            if (!v->get("usage") && !v->get("usageMetadata") && type != "message_start" && type != "message_delta" &&
                type != "response.completed")
                continue;
            const json::Value* usage = v->get("usage");
            // Events that have only a usageMetadata or a null usage are left out of this count,
            // because later events can make them needless.
            fixed += (usage && !usage->is_null()) || type == "message_start" || type == "message_delta" ||
                     type == "response.completed";
            kept.push_back(std::move(*v));
        }
        if (dialect == "anthropic") return read_anthropic_stream_usage(kept);
        if (dialect == "gemini_native") return read_gemini_stream_usage(kept);
        return read_openai_stream_usage(kept);
    };
    std::size_t with_usage = 0;
    for (int round = 0; round < 600; ++round) {
        std::string stream;
        // Long enough, now and then, to pass the bound of kept events.
        for (std::size_t i = 0, n = pick(round % 4 ? 40 : 160); i < n; ++i) stream += line();
        for (std::string_view dialect : {"openai_chat", "openai_responses", "anthropic", "gemini_native"}) {
            SCOPED_TRACE(stream);
            std::size_t fixed = 0;
            const auto expected = built(stream, dialect, fixed);
            UsageScanner scanner(true);
            for (std::size_t at = 0; at < stream.size();) {
                // A piece is at least one byte and at most a third of the stream, or one byte
                // where a third comes to nothing. The last piece may reach past the end, where
                // substr cuts it off.
                const std::size_t piece = 1 + pick(std::max<std::size_t>(1, stream.size() / 3));
                scanner.feed(std::string_view(stream).substr(at, piece));
                at += piece;
            }
            // The events past use are dropped; what is left beyond the fixed
            // ones are at most the first bearers of an id, a modelVersion and
            // a responseId and the last usageMetadata.
            if (scanner.failed()) {
                // The 4 stands for the events named above that may be held besides the fixed ones.
                // With a bound of 32, a failure is allowed from 29 fixed events on, since 29 + 4
                // is 33; failing earlier would mean that needless events were held.
                EXPECT_GT(fixed + 4, kScannerMaxEvents);
                EXPECT_FALSE(scanner.usage(dialect));
            } else {
                EXPECT_EQ(scanner.usage(dialect), expected);
                with_usage += expected.has_value();
            }
            // The other half of the rule: more fixed events than the bound cannot all be kept, so
            // the scanner has to fail. For counts just below that, either outcome is accepted,
            // depending on which other events are held.
            if (fixed > kScannerMaxEvents) {
                EXPECT_TRUE(scanner.failed());
            }
        }
    }
    EXPECT_GT(with_usage, 100u) << with_usage;
}

// A stream of each dialect, cut in two at every byte and fed a byte at a
// time: the usage is the one of the stream fed whole.
TEST(UsageScan, StreamsCutAnywhereReadAsWhole) {
    struct Case {
        std::string_view dialect;
        std::string stream;
        TokenUsage usage;
    };
    // Forty characters make every id longer than two blocks of sixteen bytes, so the cuts also
    // fall inside a text that spans blocks.
    const std::string long_id(40, 'i');
    // The expected counts are written by hand. The chat input stays 12 although 5 of it were
    // cached, since the reader does not subtract. The Gemini output is 25 - 10 = 15 from the last
    // event, while its model and id come from the first, the only one that has them.
    const Case cases[] = {
        {"anthropic",
         "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_" + long_id +
             "\",\"model\":\"claude\",\"usage\":{\"input_tokens\":100,\"cache_read_input_tokens\":50,"
             "\"cache_creation_input_tokens\":7,\"cache_creation\":{\"ephemeral_1h_input_tokens\":2}}}}\r\n\r\n"
             "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \\\"x\\\"\"}}\n\n"
             "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":20}}\n\n",
         {.model = "claude", .id = "msg_" + long_id, .input_tokens = 100, .output_tokens = 20, .cache_read_tokens = 50,
          .cache_write_tokens = 7, .cache_write_1h_tokens = 2}},
        {"openai_chat",
         "data: {\"id\":\"chatcmpl-" + long_id + "\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"x\"}}],"
             "\"usage\":null}\n\ndata: {\"id\":\"chatcmpl-" + long_id + "\",\"model\":\"m\",\"choices\":[],"
             "\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3,\"prompt_tokens_details\":{\"cached_tokens\":5}}}"
             "\n\ndata: [DONE]\n\n",
         {.model = "m", .id = "chatcmpl-" + long_id, .input_tokens = 12, .output_tokens = 3, .cache_read_tokens = 5}},
        {"openai_responses",
         "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"
             "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_" + long_id +
             "\",\"model\":\"gpt\",\"usage\":{\"input_tokens\":9,\"output_tokens\":4,\"input_tokens_details\":"
             "{\"cached_tokens\":2}}}}\n\n",
         {.model = "gpt", .id = "resp_" + long_id, .input_tokens = 9, .output_tokens = 4, .cache_read_tokens = 2}},
        {"gemini_native",
         "data: {\"candidates\":[],\"usageMetadata\":{\"promptTokenCount\":10,\"totalTokenCount\":12},"
             "\"modelVersion\":\"g-1\",\"responseId\":\"r" + long_id + "\"}\r\n\r\n"
             "data: {\"candidates\":[],\"usageMetadata\":{\"promptTokenCount\":10,\"totalTokenCount\":25,"
             "\"cachedContentTokenCount\":4}}\r\n\r\n",
         {.model = "g-1", .id = "r" + long_id, .input_tokens = 10, .output_tokens = 15, .cache_read_tokens = 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string_view stream = c.stream;
        UsageScanner whole(true);
        EXPECT_EQ(whole.finish(stream, c.dialect), c.usage);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            UsageScanner scanner(true);
            // With the cut at 0 everything arrives through finish(), and with the cut at the end
            // finish() gets an empty text; both must give the full usage.
            scanner.feed(stream.substr(0, cut));
            EXPECT_EQ(scanner.finish(stream.substr(cut), c.dialect), c.usage);
        }
        // One byte at a time, every name, number, escape and CRLF is split between calls, so
        // whatever the scanner knows about an open line has to live in its own state. usage() is
        // asked directly here, without finish().
        UsageScanner bytes(true);
        for (char b : stream) bytes.feed(std::string_view(&b, 1));
        EXPECT_EQ(bytes.usage(c.dialect), c.usage);
    }
}

TEST(UsageScan, StreamChunksAndBounds) {
    const std::string event = "data: {\"id\":\"c1\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n";
    UsageScanner split(true);
    split.feed("event: x\n: comment\n\ndata: [DONE]\n");
    // Twenty bytes end at `"us`, in the middle of the name `usage`, so the rest of the name has to
    // be joined to what came before.
    split.feed(event.substr(0, 20));
    EXPECT_FALSE(split.usage("openai_chat"));
    split.feed(event.substr(20));
    auto u = split.usage("openai_chat");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->output_tokens, 4u);
    EXPECT_EQ(u->id, "c1");

    UsageScanner unfinished(true);
    // Only the final newline is missing. The JSON is whole and the carriage return has come, yet
    // usage() does not count the line until its newline arrives.
    unfinished.feed(event.substr(0, event.size() - 1));
    EXPECT_FALSE(unfinished.usage("openai_chat"));

    // Streams whose every chunk names usage keep only the events a reader
    // still needs, however long they run; 33 that each may count still end
    // the watch.
    struct Long {
        const char* name;
        // A stream is one `first`, 200 times `chunk` and one `last`, far more events than the
        // scanner keeps at a time.
        std::string first, chunk, last;
        const char* dialect;
        std::optional<TokenUsage> usage;
        bool failed;
    };
    TokenUsage chat{.id = "c1", .input_tokens = 3, .output_tokens = 4};
    // The id is taken from the first event that has one that is not empty. Here that is c0, and it
    // must outlive 200 later events whose id is empty.
    TokenUsage chat_first_id = chat;
    chat_first_id.id = "c0";
    // Put together from several events: the model from the first, r1 as the first id seen although
    // the last event says r2, and the output from the last usageMetadata as 17 - 10 = 7.
    TokenUsage gemini{.model = "g-1", .id = "r1", .input_tokens = 10, .output_tokens = 7};
    const Long cases[] = {
        {"chat, usage null in every chunk", R"({"id":"c1","choices":[],"usage":null})",
         R"({"id":"c1","choices":[{"delta":{"content":"x"}}],"usage":null})",
         R"({"id":"c1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})", "openai_chat", chat, false},
        {"chat, the id only in the first chunk", R"({"id":"c0","usage":null})", R"({"usage":null,"id":""})",
         R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})", "openai_chat", chat_first_id, false},
        {"gemini, usageMetadata in every chunk",
         R"({"modelVersion":"g-1","usageMetadata":{"promptTokenCount":10,"totalTokenCount":10}})",
         R"({"responseId":"r1","usageMetadata":{"promptTokenCount":10,"totalTokenCount":12}})",
         R"({"responseId":"r2","usageMetadata":{"promptTokenCount":10,"totalTokenCount":17}})", "gemini_native", gemini,
         false},
        {"more deltas than are kept", R"({"type":"message_delta","usage":{"output_tokens":1}})",
         R"({"type":"message_delta","usage":{"output_tokens":2}})",
         R"({"type":"message_delta","usage":{"output_tokens":3}})", "anthropic", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageScanner scanner(true);
        scanner.feed("data: " + c.first + "\n");
        // The blank line after each chunk belongs to the stream format and must not count as an
        // event.
        for (int i = 0; i < 200; ++i) scanner.feed("data: " + c.chunk + "\n\n");
        scanner.feed("data: " + c.last + "\ndata: [DONE]\n");
        EXPECT_EQ(scanner.failed(), c.failed);
        // A scanner that has failed reports no usage, not a sum of what it had read up to then.
        EXPECT_EQ(scanner.usage(c.dialect), c.usage);
    }

    UsageScanner json(false);
    // Blanks count towards the byte bound like any other text, so these and the one byte after
    // them are over it.
    json.feed(std::string(kScannerMaxBytes, ' '));
    json.feed("{");
    EXPECT_TRUE(json.failed());
    // The usage stands whole at the front and only the blanks behind it pass the bound. That is
    // enough for finish() to give nothing, even though the answer comes in a single call.
    const std::string over = R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})" + std::string(kScannerMaxBytes, ' ');
    EXPECT_FALSE(UsageScanner(false).finish(over, "openai_chat"));
}

TEST(UsageDb, CostFormula) {
    TokenUsage u;
    u.input_tokens = 1000;
    u.output_tokens = 100;
    u.cache_read_tokens = 2000;
    u.cache_write_tokens = 500;
    u.cache_write_1h_tokens = 200;
    // Prices are millionths of a USD per million tokens, so tokens times price over 1000 is the
    // cost in nano-USD. The input gives 3,000,000, the output 1,500,000 and the cache reads
    // 600,000. Of the 500 cache writes, 300 at the listed price give 1,125,000, and the 200
    // one-hour ones at twice the input price give 1,200,000, which makes 7,425,000.
    Pricing p{3'000'000, 15'000'000, 300'000, 3'750'000};
    EXPECT_EQ(usage_cost_nano_usd(u, p, "anthropic"), 7'425'000);
    TokenUsage o;
    o.input_tokens = 1000;
    o.cache_read_tokens = 400;
    // In this dialect the input count includes the cached tokens, so only 1000 - 400 = 600 are
    // charged at the input price. The anthropic case above charges its input in full beside the
    // cache reads.
    EXPECT_EQ(usage_cost_nano_usd(o, Pricing{1'000'000, 0, 0, 0}, "openai_chat"), 600'000);
    o.input_tokens = 100;
    // More cached tokens than input would make the difference negative; the charge stops at 0.
    EXPECT_EQ(usage_cost_nano_usd(o, Pricing{1'000'000, 0, 0, 0}, "openai_chat"), 0);
}

TEST(UsageDb, RowIdsNameTheAnswer) {
    TokenUsage u;
    u.id = "chatcmpl-9";
    EXPECT_EQ(usage_row_id(u, "opencode", "p1"), "session:opencode:p1:chatcmpl-9");
    // For claude and claude-desktop the id leaves out client and provider, so the same answer
    // recorded under either name lands on one row.
    EXPECT_EQ(usage_row_id(u, "claude", "p1"), "session:chatcmpl-9");
    EXPECT_EQ(usage_row_id(u, "claude-desktop", "p1"), "session:chatcmpl-9");
    // Without an answer id every row is one of its own.
    u.id.reset();
    const std::string first = usage_row_id(u, "opencode", "p1");
    EXPECT_TRUE(first.starts_with("proxy-")) << first;
    EXPECT_NE(usage_row_id(u, "opencode", "p1"), first);
}

namespace {
// Fills in what most tests do not care about: status 200 and a price of 1 USD per million tokens
// for input and output, with cache tokens free. Tests that need something else change the returned
// value before they write it.
UsageWrite row(std::string client, std::optional<TokenUsage> usage, bool complete, std::string time = {}) {
    UsageWrite w;
    w.client = std::move(client);
    // Static, so every row made here shares one source object; the batch test puts its own in
    // place where the source has to change.
    static const auto source = std::make_shared<const UsageSource>(UsageSource{"p", "m", "openai_chat"});
    w.source = source;
    w.status = 200;
    w.usage = std::move(usage);
    w.price = Pricing{1'000'000, 1'000'000, 0, 0};
    w.complete = complete;
    w.time = std::move(time);
    return w;
}
}  // namespace

TEST(UsageDb, MergeTotalsAndRefusals) {
    test::TempDir tmp;
    // Loading before anything was written succeeds with zero totals and is not an error.
    auto totals = load_usage(tmp.path());
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->requests, 0u);
    EXPECT_TRUE(totals->recent.empty());

    TokenUsage first;
    first.id = "a1";
    first.input_tokens = 10;
    // Copying `first` copies its id too, and the shared id is what makes the second write merge
    // into the row of the first.
    TokenUsage second = first;
    second.output_tokens = 5;
    ASSERT_TRUE(record_usage(tmp.path(), row("codex", first, false, "2025-01-01T00:00:01+00:00")));
    auto later = row("codex", second, true, "2025-01-01T00:00:09+00:00");
    later.status = 500;
    ASSERT_TRUE(record_usage(tmp.path(), later));
    ASSERT_TRUE(record_usage(tmp.path(), row("codex", std::nullopt, true)));
    totals = load_usage(tmp.path());
    ASSERT_TRUE(totals);
    // Three writes leave two rows, since both writes of a1 share one. The row without usage is the
    // unpriced one although a price came with it: there are no tokens to charge.
    EXPECT_EQ(totals->requests, 2u);
    EXPECT_EQ(totals->unpriced_requests, 1u);
    EXPECT_EQ(totals->output_tokens, 5u);
    // The newest row comes first, so the merged one is at the back. It keeps the time and the
    // status 200 of the first write, though the second said 500, and takes the output count and
    // the complete mark from the second.
    const UsageRow& merged = totals->recent.back();
    EXPECT_EQ(merged.time, "2025-01-01T00:00:01+00:00");
    EXPECT_EQ(merged.status, 200);
    EXPECT_TRUE(merged.complete);
    EXPECT_DOUBLE_EQ(*merged.estimated_usd, 15.0 / 1e6);  // 15 tokens at 1 USD per million
    EXPECT_FALSE(totals->recent.front().input_tokens);

    // With a directory under the database's name the path exists but is no regular file, and the
    // write must return the error for exactly that.
    std::filesystem::remove_all(tmp / "usage.sqlite");
    std::filesystem::create_directory(tmp / "usage.sqlite");
    EXPECT_EQ(record_usage(tmp.path(), row("codex", std::nullopt, true)).error().message(),
              "代理用量数据库不是普通文件。");
}

TEST(UsageDb, KeepsTheNewestRows) {
    test::TempDir tmp;
    auto store = UsageStore::open(tmp.path());
    ASSERT_TRUE(store);
    // Places i milliseconds after the full hour: 61234 becomes 00:01:01.234. The minutes wrap
    // after an hour, so i has to stay below 3,600,000 for later numbers to give later times.
    auto stamp = [](int i) {
        return fmt::format("2025-01-01T00:{:02}:{:02}.{:03}+00:00", i / 60000 % 60, i / 1000 % 60, i % 1000);
    };
    // 10001 rows written out of time order (the oldest one in the middle),
    // each carrying its place in time as its input count.
    const int n = kUsageRowsKept + 1;
    std::vector<UsageWrite> rows;
    for (int k = 0; k < n; ++k) {
        // Visits each number from 0 to n - 1 exactly once, because 7919 is a prime that does not
        // divide n. With n = 10001, k = 1 gives 7919 and k = 2 gives 15838 - 10001 = 5837.
        int i = (k * 7919) % n;
        TokenUsage u;
        // One more than the place in time, so that even the oldest row adds something to the sum
        // and its loss can be seen.
        u.input_tokens = static_cast<std::uint32_t>(i + 1);
        rows.push_back(row("codex", u, true, stamp(i)));
    }
    ASSERT_TRUE(store->write(rows.data(), rows.size()));
    // The sum of 1 to n, 50,015,001 for n = 10001. As every row has a different count, the sum
    // that is left tells which row was dropped and not only that one was.
    const std::uint64_t all = std::uint64_t(n) * (n + 1) / 2;
    for (auto totals : {store->load(), load_usage(tmp.path())}) {  // the writer's connection and a fresh one
        ASSERT_TRUE(totals);
        EXPECT_EQ(totals->requests, static_cast<std::uint64_t>(kUsageRowsKept));
        EXPECT_EQ(totals->input_tokens, all - 1);  // the oldest row (input 1) is gone
        EXPECT_EQ(totals->recent.front().time, stamp(n - 1));
    }

    // A merge into a row that is no longer among the newest 10000 (though
    // not yet deleted) stores a row of its own, as if the old one were gone.
    test::TempDir other;
    store = UsageStore::open(other.path());
    ASSERT_TRUE(store);
    TokenUsage answer;
    answer.id = "late";
    answer.input_tokens = 5;
    ASSERT_TRUE(store->write(row("codex", answer, true, stamp(0))));  // priced, complete
    rows.clear();
    // These 10000 rows are all newer than the one at stamp(0), which pushes it just out of the
    // newest kUsageRowsKept.
    for (int i = 1; i <= kUsageRowsKept; ++i) rows.push_back(row("codex", std::nullopt, true, stamp(i)));
    ASSERT_TRUE(store->write(rows.data(), rows.size()));
    // A count other than the first one, so that the total shows which of the two writes was
    // stored.
    answer.input_tokens = 6;
    ASSERT_TRUE(store->write(row("codex", answer, false, stamp(n + 5))));
    auto totals = load_usage(other.path());
    ASSERT_TRUE(totals);
    // The new row is the newest, so it takes a place among the kept rows and the number of
    // requests stays at the limit.
    EXPECT_EQ(totals->requests, static_cast<std::uint64_t>(kUsageRowsKept));
    EXPECT_EQ(totals->input_tokens, 6u);
    const UsageRow& fresh = totals->recent.front();
    EXPECT_EQ(fresh.time, stamp(n + 5));
    // The old row was complete and had a price, while the new write is not complete. No complete
    // mark and no estimate here mean that nothing was carried over from the old row.
    EXPECT_FALSE(fresh.complete);
    EXPECT_FALSE(fresh.estimated_usd);
}

// Rows written in one batch are stored as each would be written alone,
// whatever changes from one row to the next (a batch binds only what does).
TEST(UsageDb, ABatchStoresEachRowAsWrittenAlone) {
    auto source = [](std::string provider, std::string model) {
        return std::make_shared<const UsageSource>(UsageSource{std::move(provider), std::move(model), "openai_chat"});
    };
    // b differs from a only in the provider and c only in the model, so a batch that looked at
    // just one of the two would store the wrong text.
    const auto a = source("p", "m"), b = source("q", "m"), c = source("p", "n");
    struct Row {
        std::string client;
        std::shared_ptr<const UsageSource> source;
        std::uint16_t status;
        std::optional<std::uint32_t> input;  // none: no usage (and a row id of its own)
        bool priced;
        bool complete;
    };
    // Neighbours differ in few fields or in none. A null source is followed by a real one and a
    // row without usage by one with usage, so a value left standing from the row before would show
    // up in the comparison.
    const Row table[] = {
        {"codex", a, 200, 10, true, true},      {"codex", a, 200, 10, true, true},
        {"codex", b, 200, 10, true, true},      {"codex", c, 200, 10, true, true},
        {"opencode", c, 200, 10, true, true},   {"opencode", c, 500, 10, true, true},
        {"opencode", c, 500, {}, true, true},   {"opencode", c, 500, 11, true, true},
        {"opencode", c, 500, 11, false, true},  {"opencode", c, 500, 12, true, false},
        {"codex", nullptr, 200, 12, true, true}, {"codex", a, 200, 12, true, true},
        {"codex", a, 200, {}, false, false},    {"codex", a, 200, 13, true, true},
    };
    std::vector<UsageWrite> rows;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const Row& t = table[i];
        std::optional<TokenUsage> usage;
        if (t.input) {
            usage.emplace();
            // An id for each index keeps the rows apart even where all else is equal, so within
            // the first pass nothing merges.
            usage->id = fmt::format("answer-{}", i);
            usage->input_tokens = *t.input;
            usage->output_tokens = *t.input + 1;
            usage->cache_read_tokens = *t.input / 2;
        }
        // The times are one second apart, which gives the query below a fixed order in both
        // databases.
        UsageWrite w = row(t.client, usage, t.complete, fmt::format("2025-01-01T00:00:{:02}+00:00", i));
        w.source = t.source;
        w.status = t.status;
        if (!t.priced) w.price.reset();
        rows.push_back(std::move(w));
    }
    auto stored = [](const std::filesystem::path& dir) {
        auto db = sqlite::Database::open(dir / "usage.sqlite", {});
        EXPECT_TRUE(db);
        // Generated ids differ from one database to the other, so they are all cut down to
        // `proxy`; ids made from an answer are compared in full.
        auto q = db->prepare(
            "SELECT CASE WHEN id LIKE 'proxy-%' THEN 'proxy' ELSE id END,time,client,provider,model,status,input,"
            "output,cache_read,cache_write,nano_usd,complete FROM requests ORDER BY time");
        EXPECT_TRUE(q);
        std::vector<std::string> out;
        while (true) {
            auto more = q->step();
            EXPECT_TRUE(more);
            // EXPECT_TRUE does not stop the function, so a failed step has to leave the loop here
            // or it would be tried forever.
            if (!more || !*more) break;
            std::string line;
            for (int col = 0; col < 12; ++col) {
                // Null is written out so that it cannot be mistaken for an empty text in the
                // comparison.
                if (q->column_type(col) == sqlite::ColumnType::Null) line += "null";
                else line += q->column_text(col);
                line += '|';
            }
            out.push_back(std::move(line));
        }
        return out;
    };
    test::TempDir together, alone;
    {
        auto store = UsageStore::open(together.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->write(rows.data(), rows.size()));
        ASSERT_TRUE(store->write(rows.data() + 2, 3));  // a later batch merges into rows of the first
    }
    {
        auto store = UsageStore::open(alone.path());
        ASSERT_TRUE(store);
        for (const UsageWrite& w : rows) ASSERT_TRUE(store->write(w));
        // The same three rows that the second batch repeats above, written one at a time.
        for (std::size_t i = 2; i < 5; ++i) ASSERT_TRUE(store->write(rows[i]));
    }
    const auto want = stored(alone.path());
    // Seventeen writes give fourteen rows, so the three repeated ones were merged. This is checked
    // separately because two databases with the same rows missing would still be equal.
    EXPECT_EQ(want.size(), std::size(table));
    EXPECT_EQ(stored(together.path()), want);
}

TEST(UsageDb, ConcurrentWritersLoseNothing) {
    test::TempDir tmp;
    {
        UsageWriter writer(tmp.path());
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // The usage has no answer id, so every submit gets a row of its own and nothing
                // merges; eight threads with 250 rows each must come to 2000.
                TokenUsage u;
                u.input_tokens = 1;
                u.output_tokens = 2;
                for (int i = 0; i < 250; ++i) writer.submit(row("codex", u, true));
            });
        // All threads are joined before the flush, so every submit has returned by the time it is
        // called.
        for (auto& t : threads) t.join();
        writer.flush();
    }
    auto totals = load_usage(tmp.path());
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->requests, 2000u);
    EXPECT_EQ(totals->input_tokens, 2000u);
    EXPECT_EQ(totals->output_tokens, 4000u);
    EXPECT_EQ(totals->unpriced_requests, 0u);
}

TEST(UsageDb, AQuietWriterCopiesItsRowsIntoTheDatabaseFile) {
    test::TempDir tmp;
    // Rows in the database file itself, the WAL left unread.
    auto rows_in_file = [&]() -> std::int64_t {
        // With immutable=1 SQLite takes the file as unchanging and does not look at the WAL, so a
        // row counts here only once it has been copied into the database file. The option is part
        // of a URI, which is why `uri` is set.
        auto db = sqlite::Database::open("file:" + (tmp.path() / "usage.sqlite").string() + "?immutable=1",
                                         {.write = false, .create = false, .no_mutex = true, .uri = true});
        // Every failure becomes -1, which no count can equal, so the loop below simply tries again
        // while the file or the table cannot be read yet.
        if (!db) return -1;
        auto count = db->prepare("SELECT COUNT(*) FROM requests");
        if (!count) return -1;
        auto row = count->step();
        return row && *row ? count->column_int64(0) : -1;
    };
    UsageWriter writer(tmp.path(), std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) writer.submit(row("codex", std::nullopt, false));
    writer.flush();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because the test is not told when the copy takes place. The ten seconds only bound the
    // wait; the check after the loop decides the result.
    while (rows_in_file() != 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rows_in_file(), 3);
}

// A process writing rows under load is killed with SIGKILL wherever its
// writer stands: the file stays sound, and what is lost is only the newest
// rows (each thread's rows are kept without a gap up to its newest written,
// and from its first on unless a fast machine wrote more than the table
// keeps and the oldest were pruned). The helper's first row is stored before
// the load begins, so that a slow machine still leaves rows to look at; how
// recent the newest kept is, is measured by bench/usage_kill_bench.py.
TEST(UsageDb, AWriterKilledUnderLoadLosesOnlyItsNewestRows) {
    // Three run times let the kill fall at different points of the load.
    for (int run_ms : {300, 450, 600}) {
        SCOPED_TRACE(run_ms);
        test::TempDir tmp;
        platform::ChildCommand helper = platform::new_hidden_command(kavex::test::built(KAVEX_USAGE_KILL_HELPER));
        helper.arg(tmp.path().string()).arg("4").arg("200").arg(std::to_string(run_ms));
        auto ran = platform::run_command_with_limits(helper, kavex::test::kChildRunLimit);
        ASSERT_TRUE(ran) << ran.error().message();
        // A child ended by a signal is reported as 128 plus the signal number. Any other status
        // means that the helper stopped before the kill, and the checks below would then look at
        // the wrong thing.
        ASSERT_EQ(ran->status, 128u + SIGKILL) << ran->stderr_bytes;

        // Opened with write access because SQLite may have to recover the WAL that the killed
        // process left behind. Creating is off, so a missing file fails here and does not pass for
        // an empty database.
        auto db = sqlite::Database::open(tmp / "usage.sqlite", {.write = true, .create = false});
        ASSERT_TRUE(db);
        auto check = db->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && check->step());
        EXPECT_EQ(check->column_text(0), "ok");
        auto rows = db->prepare("SELECT client,time FROM requests");
        ASSERT_TRUE(rows);
        std::map<std::string, std::vector<long>> numbers;  // by thread
        std::int64_t kept = 0;
        while (true) {
            auto more = rows->step();
            ASSERT_TRUE(more);
            if (!*more) break;
            ++kept;
            const std::string client(rows->column_text(0));
            const auto dash = client.find('-');
            // The client text carries the thread and the row number on either side of a dash:
            // `2-17` adds 17 to the list of thread `2`.
            numbers[client.substr(0, dash)].push_back(std::stol(client.substr(dash + 1)));
            ASSERT_TRUE(parse_rfc3339(rows->column_text(1)));
        }
        // With no rows at all the loop below would check nothing and the test would pass.
        ASSERT_GT(kept, 0);
        for (auto& [thread, n] : numbers) {
            // The query asks for no order, and the search for neighbours as well as front() and
            // back() need one.
            std::sort(n.begin(), n.end());
            EXPECT_EQ(std::adjacent_find(n.begin(), n.end()), n.end()) << thread;
            // With no number repeated, last minus first plus one equals the count only when there
            // is no gap: 3, 4, 5 gives 3 for three rows, while 3, 5 gives 3 for two.
            EXPECT_EQ(n.back() - n.front() + 1, static_cast<long>(n.size())) << thread;
            if (kept < kUsageRowsKept) {
                EXPECT_EQ(n.front(), 0) << thread;
            }
        }
    }
}
