/*
 * Turns the JSON that the clients store into the shared transcript blocks, and derives counts,
 * titles, resume commands, pages and time texts from them. Content arrays, Gemini parts and
 * OpenCode parts each have their own converter; all of them build blocks through make_block and
 * hand pictures to image_block, which alone decides whether a picture is embedded. The resulting
 * messages then feed the tallies, the title choice and page_of. Apart from resolve_session_roots,
 * which asks the path helpers, the functions work from their arguments and keep no state between
 * calls.
 */
#include "sessions/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace kavex::sessions {

// The process lister keeps its default from the struct. The summary cache is set here, so rows are
// kept between runs; a caller that wants them in memory only has to clear that member.
SessionRoots resolve_session_roots() {
    SessionRoots roots;
    roots.codex_home = codex_home();
    roots.claude_dir = claude_config_dir();
    roots.gemini_home = gemini_home();
    roots.opencode_db = opencode_db_path();
    roots.opencode_storage = opencode_data_dir() / "storage";
    roots.summary_cache = data_dir() / "session-summaries.bin";
    return roots;
}

std::string json_value_to_text(const json::Value& v) {
    if (const auto* s = v.if_string()) return *s;
    return json::compact_text(v);
}

std::string string_field(const json::Value& v, std::string_view key) { return std::string(v[key].as_str()); }

// The data URL starts out absent; image_block fills it in after its checks.
SessionBlock make_block(std::string kind, std::string name, std::string text) {
    return SessionBlock{std::nullopt, std::move(kind), std::move(name), std::move(text)};
}

// Looks only at roles and block kinds, so blocks converted without their text count the same.
// Other roles add to neither message count, but their tool calls are still counted.
void tally_message(SessionStatistics& stats, const SessionMessage& item) {
    if (item.role == "user") ++stats.user_messages;
    if (item.role == "assistant") ++stats.assistant_messages;
    for (const auto& b : item.blocks)
        if (b.kind == "tool_call") ++stats.tool_calls;
}

// Without token totals both counts stay absent, which a reader can tell apart from a real zero.
SessionStatistics count_session_messages(const std::vector<SessionMessage>& items,
                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens) {
    SessionStatistics stats;
    for (const auto& item : items) tally_message(stats, item);
    if (tokens) {
        stats.input_tokens = tokens->first;
        stats.output_tokens = tokens->second;
    }
    return stats;
}

// The replacement is byte for byte, so a CRLF pair gives two spaces and the length stays the same.
// UTF-8 is not damaged, since bytes of a multi-byte character are never below 0x80.
std::string flatten_line_breaks(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string title_from(std::string_view text) { return take_chars(flatten_line_breaks(text), kTitleChars); }

// Only the start of the trimmed text is compared, case included. A message that merely quotes a
// marker further on is still an ordinary one.
bool is_injected_context(std::string_view text) {
    static constexpr std::string_view kMarkers[] = {"<environment_context>", "<user_instructions>",
                                                    "# AGENTS.md instructions for "};
    const std::string_view trimmed = trim_unicode_space(text);
    for (auto marker : kMarkers)
        if (trimmed.starts_with(marker)) return true;
    return false;
}

// Needs items converted with their text: a block that kept only its kind is an empty text block
// here, and would end the search with an empty title.
std::string user_item_title(const SessionMessage& item) {
    for (const auto& block : item.blocks)
        if (block.kind == "text" && !is_injected_context(block.text)) return title_from(block.text);
    return {};
}

// Checks the 8-4-4-4-12 shape only, with hex digits of either case; the version and variant digits
// are not looked at.
bool is_uuid_text(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // The cast above matters because isxdigit is undefined for a negative char, which a
            // non-ASCII byte can be.
            return false;
        }
    }
    return true;
}

std::optional<std::string> build_resume_command(std::string_view agent, std::string_view session_id) {
    // The check comes before any formatting, so the id put into the command line holds nothing but
    // hex digits and hyphens and needs no quoting. An id of another shape gives no command, and
    // neither does an agent not named below.
    if (!is_uuid_text(session_id)) return std::nullopt;
    std::string_view word, verb;
    if (agent == "codex") {
        word = "codex";
        verb = "resume";
    } else if (agent == "claude") {
        word = "claude";
        verb = "--resume";
    } else if (agent == "gemini") {
        word = "gemini";
        verb = "--resume";
    } else {
        return std::nullopt;
    }
    return fmt::format("{} {} {}", word, verb, session_id);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    // On overflow the builtin has already stored the wrapped sum, so that value is dropped for the
    // maximum.
    if (__builtin_add_overflow(a, b, &out)) return UINT64_MAX;
    return out;
}

// Takes both counts or neither: a message with an input of 10 but no output changes nothing, not
// even the flag. This keeps the two totals over the same set of messages.
void TokenTotals::add(const json::Value& tokens) {
    const auto* in = tokens["input"].if_u64();
    const auto* out = tokens["output"].if_u64();
    if (!in || !out) return;
    input = saturating_add(input, *in);
    output = saturating_add(output, *out);
    seen = true;
}

// The flag, not the sums, decides: messages that all report zero give a pair of zeros, while no
// usable counts give nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> TokenTotals::pair() const {
    if (!seen) return std::nullopt;
    return std::pair{input, output};
}

// --- images -------------------------------------------------------------------

namespace {

// A cheap limit on the text, tested before decoding. The largest allowed picture, 524,288 bytes,
// takes 699,052 base64 characters, so this limit refuses none that the byte limit would accept.
// 700,000 characters can decode to 525,000 bytes, so the second limit is still needed.
constexpr std::size_t kImageMaxBase64 = 700'000;
constexpr std::size_t kImageMaxBytes = 524'288;

bool has_magic(std::string_view media, std::string_view bytes) {
    if (media == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    if (media == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
    // Bytes 4 to 7 of a RIFF header hold a length and are skipped. The size test must come first,
    // because substr throws when its start lies past the end.
    if (media == "image/webp") return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
    return false;
}

}  // namespace

// Every failed check returns the same fallback block, so an image element always gives exactly one
// block of kind "image", with a data URL only when all checks pass. No remote address is fetched.
SessionBlock image_block(const json::Value& element) {
    SessionBlock fallback = make_block("image", "", std::string(kImageFallbackText));
    std::optional<std::string_view> url;
    if (const auto* s = element["image_url"].if_string())
        url = *s;
    else if (const auto* s2 = element["image_url"]["url"].if_string())
        url = *s2;

    std::string_view media, data;
    const auto& source = element["source"];
    // A base64 source takes precedence over a URL. Once it is chosen, a missing media type or data
    // ends in the fallback, even if a URL is present too.
    if (source["type"].as_str() == "base64" && source["type"].is_string()) {
        const auto* m = source["media_type"].if_string();
        const auto* d = source["data"].if_string();
        if (!d || !m) return fallback;
        media = *m;
        data = *d;
    } else {
        if (!url || !url->starts_with("data:")) return fallback;
        auto marker = url->find(";base64,");
        if (marker == std::string_view::npos) return fallback;
        // For "data:image/png;base64,AAAA" the marker is at 14, so the media type is the 9
        // characters from 5 and the data starts at 22. Further parameters stay in the media type
        // and fail the exact comparison below.
        media = url->substr(5, marker - 5);
        data = url->substr(marker + 8);
    }
    if (data.size() > kImageMaxBase64) return fallback;
    if (media != "image/png" && media != "image/jpeg" && media != "image/webp") return fallback;
    auto bytes = base64_decode(data);
    // The declared type has to agree with the leading bytes, so a file of another format labelled
    // as PNG is not embedded.
    if (!bytes || bytes->size() > kImageMaxBytes || !has_magic(media, *bytes)) return fallback;
    SessionBlock block = make_block("image", "", std::string(kImageEmbeddedText));
    // The URL is built anew from the decoded bytes and one of the three accepted types, not copied
    // from the stored text.
    block.data_url = fmt::format("data:{};base64,{}", media, base64_encode(*bytes));
    return block;
}

// --- content conversion ---------------------------------------------------------

std::optional<SessionBlock> convert_content_item(const json::Value& element, bool with_text) {
    if (!element.is_object()) return std::nullopt;
    const auto* type = element["type"].if_string();
    if (!type) return std::nullopt;
    const std::string_view t = *type;
    const bool text_kind = t == "text" || t == "input_text" || t == "output_text" || t == "summary_text";
    const bool image_kind = t == "image" || t == "image_url" || t == "input_image";
    // This branch must accept the same types, with the same kinds, as the full conversion below;
    // otherwise counts made without text would differ from the messages a page shows. Skipping
    // image_block is possible because its result always has the kind "image".
    if (!with_text) {
        if (text_kind) return make_block("text", "", "");
        if (t == "thinking") return make_block("thinking", "", "");
        if (t == "tool_use") return make_block("tool_call", "", "");
        if (t == "tool_result") return make_block("tool_result", "", "");
        if (image_kind) return make_block("image", "", "");
        return std::nullopt;
    }
    if (text_kind) return make_block("text", "", string_field(element, "text"));
    if (t == "thinking") return make_block("thinking", "", string_field(element, "thinking"));
    if (t == "tool_use")
        return make_block("tool_call", string_field(element, "name"), json_value_to_text(element["input"]));
    if (t == "tool_result")
        return make_block("tool_result", string_field(element, "tool_use_id"), json_value_to_text(element["content"]));
    if (image_kind) return image_block(element);
    return std::nullopt;
}

// Elements that are not objects or have an unknown type are dropped. A string gives one block even
// when it is empty, with or without text, so the number of blocks does not depend on the flag.
std::vector<SessionBlock> content_blocks(const json::Value& content, bool with_text) {
    std::vector<SessionBlock> out;
    if (const auto* arr = content.if_array()) {
        for (const auto& e : *arr)
            if (auto b = convert_content_item(e, with_text)) out.push_back(std::move(*b));
    } else if (const auto* s = content.if_string()) {
        out.push_back(make_block("text", "", with_text ? s->str() : std::string()));
    }
    return out;
}

namespace {

// The camel-case member, else the snake-case one; present whatever its value.
const json::Value* member_either(const json::Value& v, std::string_view camel, std::string_view snake) {
    if (const auto* m = v.get(camel)) return m;
    return v.get(snake);
}

}  // namespace

// The order of the tests decides for a part with several members: text wins over inline data, then
// file data, call and response. A part matching none becomes an event holding its JSON, so no part
// disappears.
SessionBlock gemini_part_block(const json::Value& part) {
    if (const auto* s = part.if_string()) return make_block("text", "", *s);
    if (const auto* text = part["text"].if_string()) {
        const auto* thought = part["thought"].if_bool();
        // Only a boolean true marks thinking; a missing flag or one of another type leaves plain
        // text.
        return make_block(thought && *thought ? "thinking" : "text", "", *text);
    }
    if (const auto* inline_data = member_either(part, "inlineData", "inline_data")) {
        const auto* mime_v = member_either(*inline_data, "mimeType", "mime_type");
        std::string mime = mime_v && mime_v->is_string() ? std::string(mime_v->as_str()) : std::string();
        if (mime.starts_with("image/")) {
            // Rebuilds the part in the source form image_block reads, so the same limits and byte
            // checks apply. Missing data becomes null, which is not a string and therefore gives
            // the fallback.
            json::Object source;
            source.insert_or_assign("type", json::Value("base64"));
            source.insert_or_assign("media_type", json::Value(mime));
            const auto* data = inline_data->get("data");
            source.insert_or_assign("data", data ? *data : json::Value());
            json::Object element;
            element.insert_or_assign("source", json::Value(std::move(source)));
            return image_block(json::Value(std::move(element)));
        }
        return make_block("attachment", mime, "内嵌附件记录（未执行或打开）");
    }
    if (const auto* file_data = member_either(part, "fileData", "file_data")) {
        const auto* mime_v = member_either(*file_data, "mimeType", "mime_type");
        std::string name = mime_v && mime_v->is_string() ? std::string(mime_v->as_str()) : std::string("附件");
        return make_block("attachment", name, "外部附件记录（未读取文件或远程地址）");
    }
    if (const auto* call = member_either(part, "functionCall", "function_call"))
        return make_block("tool_call", string_field(*call, "name"), json_value_to_text((*call)["args"]));
    if (const auto* response = member_either(part, "functionResponse", "function_response"))
        return make_block("tool_result", string_field(*response, "name"), json_value_to_text((*response)["response"]));
    return make_block("event", "未识别的 Gemini 内容", json_value_to_text(part));
}

// Unlike content_blocks, this keeps parts it does not know, as events with their JSON. The result
// can be longer than the input, since one tool part gives a call and, if it has one, a result.
std::vector<SessionBlock> convert_opencode_parts(const std::vector<json::Value>& parts) {
    std::vector<SessionBlock> out;
    for (const auto& part : parts) {
        const auto* type = part["type"].if_string();
        if (!type) {
            out.push_back(make_block("event", "", json_value_to_text(part)));
            continue;
        }
        const std::string_view t = *type;
        if (t == "text") {
            out.push_back(make_block("text", "", string_field(part, "text")));
        } else if (t == "reasoning") {
            out.push_back(make_block("thinking", "", string_field(part, "text")));
        } else if (t == "tool") {
            std::string tool = string_field(part, "tool");
            const auto& state = part["state"];
            out.push_back(make_block("tool_call", tool, json_value_to_text(state["input"])));
            // Output is preferred over error, and presence is what counts: a null output still
            // makes a result block, with the text "null". With neither member only the call is
            // shown.
            if (const auto* output = state.get("output"))
                out.push_back(make_block("tool_result", tool, json_value_to_text(*output)));
            else if (const auto* error = state.get("error"))
                out.push_back(make_block("tool_result", tool, json_value_to_text(*error)));
        } else if (t == "file") {
            const auto* mime = part["mime"].if_string();
            if (mime && mime->starts_with("image/")) {
                // Wrapped as an image_url element so image_block decides: a data URL can be
                // embedded, while any other address gives the fallback.
                json::Object element;
                element.insert_or_assign("image_url", json::Value(string_field(part, "url")));
                out.push_back(image_block(json::Value(std::move(element))));
            } else {
                out.push_back(make_block("attachment", string_field(part, "filename"), "附件记录（未读取外部文件）"));
            }
        } else {
            out.push_back(make_block("event", std::string(t), json_value_to_text(part)));
        }
    }
    return out;
}

// --- paging -----------------------------------------------------------------

std::uint64_t clamp_page_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 200); }

// With 250 items, offset 200 and limit 100 the page is items 200 to 249; an offset past the end
// gives an empty page. The saturating sum matters for huge limits: a wrapped end could fall below
// the start, and the reserve would then ask for an enormous size.
std::vector<SessionMessage> page_of(std::vector<SessionMessage> items, std::uint64_t offset, std::uint64_t limit) {
    const std::uint64_t n = items.size();
    const std::uint64_t start = std::min(offset, n);
    const std::uint64_t end = std::min(n, saturating_add(start, limit));
    std::vector<SessionMessage> page;
    page.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) page.push_back(std::move(items[i]));
    return page;
}

// --- times ------------------------------------------------------------------

std::string nanos_to_rfc3339(std::int64_t nanos) {
    return format_rfc3339_utc(SystemTime(std::chrono::nanoseconds(nanos)), UtcStyle::numeric);
}

namespace {

// C++ division rounds toward zero, but times before 1970 need rounding down: -1 / 1000 is 0, while
// the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// Rounding down keeps the milliseconds and the second of the day non-negative. For -1 this gives
// second -1, 999 ms, day -1 and second of day 86399, hence 1969-12-31T23:59:59.999+00:00.
std::string millis_to_rfc3339(std::int64_t millis) {
    const std::int64_t secs = floor_div(millis, 1000);
    const std::int64_t ms = ((millis % 1000) + 1000) % 1000;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    // Days to civil date (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    // Days now count from 1 March of year 0, in eras of 400 years, so a leap day is the last day
    // of its year. Day 0 of 1970 gives era 4, year of era 369 and day of year 306, hence month
    // index 10, which is January 1.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil one: 1969
    // becomes 1970 in the example above.
    if (m <= 2) ++y;
    if (y < -262143 || y > 262142) return {};
    // Years outside 0 to 9999 carry a sign and at least four digits, such as -0005 or +12345.
    std::string year = y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
    // A whole second has no fraction. Bytewise order still holds within one second, because '+'
    // sorts before '.'.
    if (ms != 0) out += fmt::format(".{:03}", ms);
    out += "+00:00";
    return out;
}

// Times are compared as text, which follows real time only while the rows share one UTC format.
// Rows without a time come last, and the id makes the order repeatable for equal times.
void sort_session_rows(std::vector<SessionRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
}

}  // namespace kavex::sessions
