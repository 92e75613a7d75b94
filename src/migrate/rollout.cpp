#include "migrate/rollout.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"

namespace kavex::migrate {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

std::optional<unsigned> digits(std::string_view s) {
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// "%Y-%m-%dT%H-%M-%S" as a calendar time (a leap second 60 accepted).
bool is_stamp(std::string_view s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-') return false;
    auto year = digits(s.substr(0, 4)), month = digits(s.substr(5, 2)), day = digits(s.substr(8, 2));
    auto hour = digits(s.substr(11, 2)), minute = digits(s.substr(14, 2)), second = digits(s.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return false;
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    return *day <= kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
}

// The id part of a rollout name: characters 28 up to ".jsonl".
std::optional<std::string> rollout_id_part(const fs::path& path) {
    const std::string name = path.filename().native();
    if (!json::valid_utf8(name) || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) return std::nullopt;
    if (name.size() != 70 && name.size() != 107) return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    if (name[27] != '-' || !is_stamp(std::string_view(name).substr(8, 19))) return std::nullopt;
    return name.substr(28, name.size() - 28 - 6);
}

// Skips white space (as Unicode has it) from i.
std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_unicode_space(utf8_next(s, next))) break;
        i = next;
    }
    return i;
}

// The position after `"key"`, white space, ":" and white space at i, or none.
std::optional<std::size_t> after_key(std::string_view s, std::size_t i, std::string_view key) {
    i += key.size() + 2;
    i = skip_space(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    return skip_space(s, i + 1);
}

// A JSON string literal (escapes taken as a backslash and the character after
// it, which is not a line feed) or null at i: its end.
std::optional<std::size_t> literal_end(std::string_view s, std::size_t i) {
    if (s.substr(i, 4) == "null") return i + 4;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '"') return j + 1;
        if (s[j] == '\\') {
            if (j + 1 >= s.size() || s[j + 1] == '\n') return std::nullopt;
            ++j;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> digits_end(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i) return std::nullopt;
    return j;
}

template <class End>
std::vector<FieldSpan> find_fields(std::string_view line, std::string_view key, End value_end) {
    const std::string needle = "\"" + std::string(key) + "\"";
    std::vector<FieldSpan> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = line.find(needle, from);
        if (at == std::string_view::npos) return out;
        auto value = after_key(line, at, key);
        std::optional<std::size_t> end = value ? value_end(line, *value) : std::nullopt;
        if (!end) {
            from = at + 1;
            continue;
        }
        out.push_back(FieldSpan{*value, *end});
        from = *end;
    }
}

}  // namespace

Result<platform::File> open_rollout(const fs::path& path) {
    auto file = platform::open_read(path, true);
    if (!file) return fail(io_error(file.error()));
    return std::move(*file);
}

Result<std::uint64_t> open_file_size(const platform::File& file) {
    auto info = platform::stat_open(file);
    if (!info) return fail(io_error(info.error()));
    return info->size;
}

std::optional<std::string> rollout_thread_id(const fs::path& path) {
    auto id = rollout_id_part(path);
    if (!id) return std::nullopt;
    std::string_view part = *id;
    if (auto under = part.find('_'); under != std::string_view::npos) {
        if (!is_uuid(part.substr(0, under))) return std::nullopt;
        part = part.substr(under + 1);
    }
    if (!is_uuid(part)) return std::nullopt;
    return ascii_lower(part);
}

std::optional<std::string> rollout_file_id(const fs::path& path) {
    if (!rollout_thread_id(path)) return std::nullopt;
    return ascii_lower(path.filename().native().substr(28, 36));
}

Status read_head_line_into(const platform::File& file, std::uint64_t limit, std::string_view too_large,
                           std::string& head) {
    head.clear();
    // Read straight into the line, each block as large as what came before
    // it or the room the line has left from an earlier head, up to 64 KiB
    // (and no further than one byte past the limit): a head of tens of KiB
    // takes one read where the line had room, two or three where it grows,
    // and a line grown by one long head does not read whole files after it.
    constexpr std::size_t kRoomRead = 65'536;
    for (;;) {
        const std::size_t at = head.size();
        std::size_t block = std::max({kRolloutReadBlock, at, std::min(head.capacity() - at, kRoomRead)});
        if (limit - at < block) block = static_cast<std::size_t>(limit - at) + 1;
        std::error_code failed;
        head.resize_and_overwrite(at + block, [&](char* data, std::size_t) {
            auto got = platform::read_some(file, data + at, block);
            if (!got) failed = got.error();
            return at + (got ? *got : 0);
        });
        if (failed) return fail(io_error(failed));
        if (head.size() == at) break;
        const auto newline = std::string_view(head).find('\n', at);
        if (newline != std::string_view::npos) head.resize(newline + 1);
        if (head.size() > limit) return refuse(too_large, RefusalReason::too_large);
        if (newline != std::string_view::npos) break;
    }
    return {};
}

Result<std::string> read_head_line(const platform::File& file, std::uint64_t limit, std::string_view too_large) {
    // Read into this thread's line, whose room stays from one head to the
    // next, and given back at its own size: a move keeps every head it read.
    // A line grown past a few heads' room is let go.
    constexpr std::size_t kKeptRoom = 262'144;
    thread_local std::string line;
    auto read = read_head_line_into(file, limit, too_large, line);
    std::string head = read ? line : std::string();
    if (line.capacity() > kKeptRoom) std::string().swap(line);
    TRY(std::move(read));
    return head;
}

Result<std::string> read_head_line(const fs::path& path, std::uint64_t limit, std::string_view too_large) {
    auto file = platform::open_read(path, true);
    if (!file) return fail(io_error(file.error()));
    return read_head_line(*file, limit, too_large);
}

Result<std::string> read_session_head(const fs::path& path) {
    return read_head_line(path, kRecoveryHeadLimit, kRecoveryHeadTooLarge);
}

Result<std::string> read_plan_head_line(const fs::path& path) {
    return read_head_line(path, kPlanHeadLimit, kPlanHeadTooLarge);
}

Result<std::uint64_t> count_rollout_lines(const fs::path& path) {
    auto file = TRY(open_rollout(path));
    LineReader lines(file);
    std::uint64_t n = 0;
    while (TRY(lines.next())) ++n;
    return n;
}

LineReader::LineReader(const platform::File& file)
    : source_([&file](char* buffer, std::size_t size) -> Result<std::size_t> {
          auto got = platform::read_some(file, buffer, size);
          if (!got) return fail(io_error(got.error()));
          return *got;
      }) {}

LineReader::LineReader(Source source, std::uint64_t limit) : source_(std::move(source)), limit_(limit) {}

Result<std::optional<std::string_view>> LineReader::next() {
    line_.clear();
    for (;;) {
        std::string_view rest = std::string_view(buffer_).substr(begin_);
        const std::uint64_t room = limit_ + 1 - line_.size();
        if (rest.size() > room) rest = rest.substr(0, static_cast<std::size_t>(room));
        if (const auto newline = rest.find('\n'); newline != std::string_view::npos) {
            line_.append(rest.substr(0, newline + 1));
            begin_ += newline + 1;
            break;
        }
        line_.append(rest);
        begin_ += rest.size();
        if (line_.size() > limit_) break;
        buffer_.clear();
        begin_ = 0;
        if (eof_) {
            if (line_.empty()) return std::optional<std::string_view>();
            break;
        }
        buffer_.resize(kRolloutReadBlock);
        const std::size_t got = TRY(source_(buffer_.data(), buffer_.size()));
        buffer_.resize(got);
        eof_ = got == 0;
    }
    position_ += line_.size();
    return std::optional<std::string_view>(line_);
}

Result<json::Value> parse_rollout_line(std::string_view bytes) {
    if (!json::valid_utf8(bytes)) return refuse(kLineNotUtf8, RefusalReason::content_unsupported);
    auto value = json::parse_json_value(without_leading_boms(bytes));
    if (!value) return refuse(kLineNotJson, RefusalReason::content_unsupported);
    return std::move(*value);
}

Result<json::Value> parse_session_head(std::string_view bytes) {
    if (!json::valid_utf8(bytes)) return refuse(kLineNotUtf8, RefusalReason::content_unsupported);
    auto value = read_session_head_parts(without_leading_boms(bytes));
    if (!value) return refuse(kLineNotJson, RefusalReason::content_unsupported);
    return std::move(*value);
}

namespace {

using json::Reader;

json::Expected<int> value_start(Reader& r) {
    const int b = r.skip_ws();
    if (b < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    return b;
}

// Reads the value whose first byte `b` is next, taking exactly what the value
// reader takes (the same steps, the nesting budget with them) and building
// nothing. A text is only scanned: of what the reader would refuse in it, the
// scan leaves broken UTF-8 (which `text` has none of) and unpaired \u
// surrogates, so a text with a \u escape is read as the reader reads it.
json::Expected<void> pass_value(Reader& r, std::string_view text, int b) {
    // Mostly in one loop over the bytes, where that loop is sure.
    if (r.skip_plain_value()) return {};
    switch (b) {
        case '{': {
            TRY(r.enter());
            r.eat();
            bool first = true;
            while (TRY(r.next_member(first))) {
                TRY(r.read_str());
                TRY(r.expect_colon());
                TRY(pass_value(r, text, TRY(value_start(r))));
            }
            r.leave();
            return r.end_object();
        }
        case '[': {
            TRY(r.enter());
            r.eat();
            bool first = true;
            while (TRY(r.next_element(first))) TRY(pass_value(r, text, r.peek()));
            r.leave();
            return r.end_array();
        }
        case '"': {
            const std::size_t at = r.index();
            if (TRY(r.skip_text())) {
                Reader whole(text.substr(at, r.index() - at));
                TRY(whole.read_str());
            }
            return {};
        }
        case 'n': r.eat(); return r.expect_ident("ull");
        case 't': r.eat(); return r.expect_ident("rue");
        case 'f': r.eat(); return r.expect_ident("alse");
        default:
            if (b == '-' || (b >= '0' && b <= '9')) {
                TRY(r.read_number());
                return {};
            }
            return std::unexpected(r.peek_error("expected value"));
    }
}

// Walks the members of the object whose "{" is next; `each(key, first byte of
// the value)` reads the value (or passes it by).
template <class Each>
json::Expected<void> each_member(Reader& r, Each&& each) {
    TRY(r.enter());
    r.eat();
    bool first = true;
    while (TRY(r.next_member(first))) {
        const std::string_view key = TRY(r.read_short_str());
        const int which = key == "type"              ? 1
                          : key == "payload"         ? 2
                          : key == "model_provider"  ? 3
                          : key == "id"              ? 4
                          : key == "ordinal"         ? 5
                          : key == "thread_settings" ? 6
                          : key == "history_base"    ? 7
                          : key == "subagent_history_start_ordinal" ? 8
                                                     : 0;
        TRY(r.expect_colon());
        TRY(each(which, TRY(value_start(r))));
    }
    r.leave();
    return r.end_object();
}

// A text value's copy, or none (the value passed by).
json::Expected<std::optional<std::string>> text_value(Reader& r, std::string_view text, int b) {
    if (b != '"') {
        TRY(pass_value(r, text, b));
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::string(TRY(r.read_str())));
}

}  // namespace

json::Expected<RolloutLineFields> read_rollout_line_fields(std::string_view text) {
    RolloutLineFields out;
    Reader r(text);
    const int b = TRY(value_start(r));
    if (b != '{') {
        TRY(pass_value(r, text, b));
    } else {
        TRY(each_member(r, [&](int which, int v) -> json::Expected<void> {
            if (which == 1) {
                out.type = TRY(text_value(r, text, v));
                out.session_meta = out.type == "session_meta";
                return {};
            }
            if (which == 5) {
                // As the value gives it: a whole number from 0 is kept unsigned, anything else is none.
                out.ordinal.reset();
                if (v != '-' && (v < '0' || v > '9')) return pass_value(r, text, v);
                const json::Number n = TRY(r.read_number());
                if (n.kind == json::Number::Kind::U64) out.ordinal = n.u;
                return {};
            }
            if (which != 2) return pass_value(r, text, v);
            // A later "payload" replaces the earlier one whole.
            out.payload_object = v == '{';
            out.provider.reset();
            out.id.reset();
            out.thread_settings = false;
            if (v != '{') return pass_value(r, text, v);
            return each_member(r, [&](int field, int w) -> json::Expected<void> {
                if (field == 6) out.thread_settings = true;
                if (field == 3) {
                    const std::size_t at = r.index();
                    out.provider = TRY(text_value(r, text, w));
                    out.provider_token = FieldSpan{at, r.index()};
                    return {};
                }
                if (field == 4) {
                    out.id = TRY(text_value(r, text, w));
                    return {};
                }
                return pass_value(r, text, w);
            });
        }));
    }
    TRY(r.finish());
    return out;
}

json::Expected<json::Value> read_session_head_parts(std::string_view text) {
    Reader r(text);
    const int b = TRY(value_start(r));
    if (b != '{') return json::parse_json_value(text);
    // Where the last value of each part stands (a repeated member counts with
    // its last value, a later payload replaces the earlier whole).
    std::optional<FieldSpan> type, ordinal, other_payload;
    bool payload_object = false;
    constexpr std::string_view kPayloadParts[] = {"id", "model_provider", "history_base",
                                                  "subagent_history_start_ordinal"};
    std::optional<FieldSpan> parts[std::size(kPayloadParts)];
    auto span_of = [&](int v) -> json::Expected<FieldSpan> {
        const std::size_t at = r.index();
        TRY(pass_value(r, text, v));
        return FieldSpan{at, r.index()};
    };
    TRY(each_member(r, [&](int which, int v) -> json::Expected<void> {
        if (which == 1) {
            type = TRY(span_of(v));
            return {};
        }
        if (which == 5) {
            ordinal = TRY(span_of(v));
            return {};
        }
        if (which != 2) return pass_value(r, text, v);
        for (auto& part : parts) part.reset();
        other_payload.reset();
        payload_object = v == '{';
        if (!payload_object) {
            other_payload = TRY(span_of(v));
            return {};
        }
        return each_member(r, [&](int field, int w) -> json::Expected<void> {
            const int slot = field == 4 ? 0 : field == 3 ? 1 : field == 7 ? 2 : field == 8 ? 3 : -1;
            if (slot < 0) return pass_value(r, text, w);
            parts[slot] = TRY(span_of(w));
            return {};
        });
    }));
    TRY(r.finish());
    // Each part is built on its own from the bytes the walk checked.
    auto value_at = [&](const FieldSpan& span) { return json::parse_json_value(text.substr(span.begin, span.end - span.begin)); };
    json::Value out = json::Value::object();
    json::Object& top = out.as_object_mut();
    if (type) top.insert_or_assign(json::String("type"), TRY(value_at(*type)));
    if (ordinal) top.insert_or_assign(json::String("ordinal"), TRY(value_at(*ordinal)));
    if (other_payload) {
        top.insert_or_assign(json::String("payload"), TRY(value_at(*other_payload)));
    } else if (payload_object) {
        json::Value payload = json::Value::object();
        for (std::size_t i = 0; i < std::size(kPayloadParts); ++i)
            if (parts[i])
                payload.as_object_mut().insert_or_assign(json::String(kPayloadParts[i]), TRY(value_at(*parts[i])));
        top.insert_or_assign(json::String("payload"), std::move(payload));
    }
    return out;
}

std::vector<FieldSpan> find_provider_fields(std::string_view line, std::string_view key) {
    return find_fields(line, key, literal_end);
}

std::vector<FieldSpan> find_digit_fields(std::string_view line, std::string_view key) {
    return find_fields(line, key, digits_end);
}

std::string_view line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with('\n')) return "\n";
    return {};
}

bool starts_with_bom(std::string_view line) noexcept { return line.starts_with("\xEF\xBB\xBF"); }

}  // namespace kavex::migrate
