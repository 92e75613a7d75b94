/*
 * Works out, line by line, what a rollout must read as once its provider is changed or put back,
 * and keeps the result in a RolloutRewrite. scan_session_file comes first: it reads the head line,
 * prepares the new head and takes the file's stamp. A plan function then sends the head and each
 * later provider line through a LineRoute, while the same read collects edits keyed by old file
 * position and the digests of the old and new body. Text is spliced rather than written anew where
 * possible, and a splice that is not plainly the right field must parse to the expected value.
 * translate_offset and set_history_end_byte_offset come after planning, since they build on the
 * edits and the new head.
 */
#include "migrate/route_rewrite.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "migrate/rollout.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

// Splits "/payload/model_provider" into "payload" and "model_provider". The parts are views into
// the pointer's text, which must outlive them, and "~" escapes are not decoded. A pointer without
// a leading slash gives an empty list, so callers that use path.back() must pass at least one
// member.
std::vector<std::string_view> segments(std::string_view pointer) {
    std::vector<std::string_view> out;
    while (pointer.starts_with('/')) {
        pointer.remove_prefix(1);
        const auto next = pointer.find('/');
        out.push_back(pointer.substr(0, next));
        pointer = next == std::string_view::npos ? std::string_view() : pointer.substr(next);
    }
    return out;
}

// The object that holds the pointer's last member, or none.
json::Object* parent_object(json::Value& root, const std::vector<std::string_view>& path) {
    json::Value* at = &root;
    // The loop stops one short of the end, so the last member itself may be missing. A missing or
    // non-object step on the way gives null; no object is created here.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto* object = at->if_object();
        if (!object) return nullptr;
        at = object->find(path[i]);
        if (!at) return nullptr;
    }
    return at->if_object();
}

// The read-only twin of the overload above; the two must walk a path alike, because
// undo_moved_value tests with this one and then writes through the other.
const json::Object* parent_object(const json::Value& root, const std::vector<std::string_view>& path) {
    const json::Value* at = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const auto* object = at->if_object();
        if (!object) return nullptr;
        at = object->find(path[i]);
        if (!at) return nullptr;
    }
    return at->if_object();
}

// The check behind the text splices: comparing the whole value catches a splice that hit a member
// of the same name elsewhere in the line. A line that does not parse counts as no match.
bool parses_to(std::string_view line, const json::Value& expected) {
    auto parsed = parse_rollout_line(line);
    return parsed && *parsed == expected;
}

// The result points into `v` and must not outlive it; a missing member reads as empty text.
std::string_view text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m ? m->as_str() : std::string_view();
}

// Uses the wall clock because stamp_settled_at compares it with file times.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// `read` is how far the reader got. Both it and the size of the open file must equal the scanned
// size: with 500 bytes scanned, a file that grew to 520 or was cut to 480 is refused, even when
// each line read was fine.
Status same_size_as_scanned(const platform::File& file, std::uint64_t read, std::uint64_t scanned) {
    auto info = platform::stat_open(file);
    if (!info) return fail(io_error(info.error()));
    if (read != scanned || info->size != scanned)
        return refuse(kRolloutChangedDuringScan, RefusalReason::changed_meanwhile);
    return {};
}

}  // namespace

// Builds the value a changed line must parse to, on a copy. Only the session head may lack the
// provider member, which is then added; at another pointer a missing member is refused, so no new
// field appears in such a line. The pointer must name at least one member.
Result<json::Value> with_route_target(const json::Value& value, std::string_view pointer, std::string_view target) {
    json::Value expected = value;
    const auto path = segments(pointer);
    json::Object* parent = parent_object(expected, path);
    const bool head = pointer == kHeadProviderPointer;
    if (!parent) return refuse(head ? kPayloadMissing : kRouteFieldMissing, RefusalReason::content_unsupported);
    if (!head && !parent->contains(path.back())) return refuse(kRouteFieldMissing, RefusalReason::content_unsupported);
    parent->insert_or_assign(json::String(path.back()), json::Value(target));
    return expected;
}

// Finds the one field whose replacement turns `before` into `after`, by matching all the text
// around it. With "abcdef" (8 bytes with its quotes) changed to "xy" and padding, the recorded
// `after` is "xy" plus four spaces, so the undo can remove the padding too. None when no field
// fits or when two do.
std::optional<MovedLine> moved_value(std::uint64_t line, std::string_view before, std::string_view after,
                                     std::string_view key) {
    std::optional<MovedLine> found;
    for (const FieldSpan& span : find_provider_fields(before, key)) {
        const std::string_view prefix = before.substr(0, span.begin);
        const std::string_view suffix = before.substr(span.end);
        // The size test comes first so that prefix and suffix cannot overlap in a shorter `after`
        // and both seem to match.
        if (after.size() < prefix.size() + suffix.size() || !after.starts_with(prefix) || !after.ends_with(suffix))
            continue;
        if (found) return std::nullopt;
        found = MovedLine{line, std::string(before.substr(span.begin, span.end - span.begin)),
                          std::string(after.substr(span.begin, after.size() - suffix.size() - span.begin))};
    }
    return found;
}

namespace {

// A line's whole value, where the caller's may hold a session head's parts
// alone: then the line is parsed, once, when something needs the whole.
class WholeValue {
public:
    // Keeps a view and a reference, so the line and the value must outlive this object; the
    // pointer from get() may point into the object itself.
    WholeValue(std::string_view line, const json::Value& value, bool whole) : line_(line), value_(value), whole_(whole) {}
    Result<const json::Value*> get() {
        if (whole_) return &value_;
        if (!parsed_) parsed_ = TRY(parse_rollout_line(line_));
        return &*parsed_;
    }

private:
    std::string_view line_;
    const json::Value& value_;
    bool whole_;
    std::optional<json::Value> parsed_;
};

}  // namespace

// Gives the line as it was before the move, or none when this cannot be shown. An empty `after`
// means that moved.before holds the whole old line; otherwise before and after are the texts of
// one field. None is no error for LineRoute, which then rewrites the line to the target instead.
std::optional<std::string> undo_moved_value(std::string_view line, const json::Value& value, std::string_view pointer,
                                            const MovedLine& moved, std::optional<std::optional<FieldSpan>> known_token,
                                            bool value_whole) {
    const auto path = segments(pointer);
    WholeValue whole{line, value, value_whole};
    if (moved.after.empty()) {
        // The move wrote the line anew: the old line comes back while this one
        // is that line with nothing but the provider it was given.
        auto old = parse_rollout_line(moved.before);
        const json::Value* given = json::pointer(value, pointer);
        if (!old || !given || !given->is_string()) return std::nullopt;
        auto routed = with_route_target(*old, pointer, given->as_str());
        auto now = whole.get();
        // The line ends are compared apart from the values, because a parsed value does not show
        // whether the line ended in a newline or in something else.
        if (!routed || !now || *routed != **now || line_end(moved.before) != line_end(line)) return std::nullopt;
        return moved.before;
    }
    auto before = json::parse_json_value(moved.before);
    if (!before) return std::nullopt;
    const json::Object* parent = parent_object(value, path);
    // The write through parent_object in the lambda below relies on this test, as it does not
    // check for null again.
    if (!parent || !parent->contains(path.back())) return std::nullopt;
    // The line's value with the field put back, built only for a candidate
    // the plain test below cannot vouch for.
    std::optional<json::Value> expected;
    auto reads_as_wanted = [&](std::string_view candidate) {
        if (!expected) {
            auto now = whole.get();
            if (!now) return false;
            expected = **now;
            parent_object(*expected, path)->insert_or_assign(json::String(path.back()), *before);
        }
        return parses_to(candidate, *expected);
    };
    // A session_meta line's own provider text, found without building
    // anything: where the move's bytes are that text and its padding, a text
    // or null put back there reads as wanted without a parse.
    const bool scalar = before->is_string() || before->is_null();
    std::optional<FieldSpan> token;
    if (scalar && pointer == kHeadProviderPointer) token = known_token ? *known_token : head_provider_token(line);
    // Accepts a span without a parse only if it is the token itself and the rest of the recorded
    // text is spaces: for a 4-byte token and an 8-byte `after`, bytes 4 to 7 must all be blank.
    auto plain = [&](const FieldSpan& span) {
        if (!token || span != *token) return false;
        const std::size_t length = token->end - token->begin;
        return moved.after.size() >= length && moved.after.find_first_not_of(' ', length) == std::string::npos;
    };
    std::optional<std::string> chosen;
    for (const FieldSpan& span : find_provider_fields(line, path.back())) {
        // Compares over the length of `after`, not of the span, since the padding lies behind the
        // token. A match also proves that the line reaches that far, which the substr below needs.
        if (line.substr(span.begin, moved.after.size()) != moved.after) continue;
        std::string candidate(line.substr(0, span.begin));
        candidate += moved.before;
        candidate += line.substr(span.begin + moved.after.size());
        if (!plain(span) && !reads_as_wanted(candidate)) continue;
        // With two acceptable places nothing tells which one the move changed, so neither is
        // taken.
        if (chosen) return std::nullopt;
        chosen = std::move(candidate);
    }
    return chosen;
}

// The quotes are part of the result, so its size can be compared directly with a span that covers
// a quoted value.
std::string json_quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// Writes the value anew and keeps only a byte order mark and the line end of the old line. Spacing
// is lost and the length may change, so this serves where there is no provider text to replace.
std::string compact_line(std::string_view old_line, const json::Value& value) {
    std::string out = starts_with_bom(old_line) ? "\xEF\xBB\xBF" : "";
    json::append_compact_text(out, value);
    out += line_end(old_line);
    return out;
}

// A type outside this list does not fail a body scan; it only makes the scan not well formed.
bool is_known_record_type(std::string_view type) noexcept {
    static constexpr std::string_view kTypes[] = {"event_msg",     "compacted",    "world_state",   "session_meta",
                                                  "turn_context",  "response_item", "realtime_item", "token_usage_record"};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// An empty optional means that the file is no session (no head line, or a first line that is not
// session_meta) and can be passed over. A session_meta line whose payload or provider has the
// wrong form is refused instead, so that a session is not skipped silently.
Result<std::optional<RolloutRewrite>> scan_session_file(const fs::path& path, std::string_view target) {
    // Taken before the file is opened, so that the stamp is judged against a moment before the
    // first byte was read.
    const std::int64_t read_at = now_ns();
    auto file = TRY(open_rollout(path));
    std::string head = TRY(read_head_line(file, kRecoveryHeadLimit, kRecoveryHeadTooLarge));
    if (head.empty()) return std::optional<RolloutRewrite>();
    json::Value value = TRY(parse_session_head(head));
    if (!value.is_object() || text_member(value, "type") != "session_meta") return std::optional<RolloutRewrite>();
    const json::Value* payload = value.get("payload");
    if (!payload || !payload->is_object()) return refuse(kPayloadMissing, RefusalReason::content_unsupported);

    RolloutRewrite out;
    out.path = path;
    out.payload_id = std::string(text_member(*payload, "id"));
    const json::Value* provider = payload->get("model_provider");
    // Whether the new head reads as `expected` is plain without a parse of it
    // where it is the head itself, or the head with the provider's own text
    // replaced.
    bool plain = false;
    if (provider && provider->is_string() && provider->as_str() == target) {
        out.new_head = head;
        plain = true;
    } else if (provider && (provider->is_string() || provider->is_null())) {
        const auto spans = find_provider_fields(head, "model_provider");
        // The key may also occur deeper in the head; with more than one span the text alone does
        // not tell which is the session's provider, so the head is refused.
        if (spans.size() != 1) return refuse(kHeadProviderAmbiguous, RefusalReason::content_unsupported);
        const std::string quoted = json_quoted(target);
        out.new_head.reserve(head.size() - (spans[0].end - spans[0].begin) + quoted.size());
        out.new_head.append(head, 0, spans[0].begin).append(quoted).append(head, spans[0].end);
        // head_token has two levels: the outer optional says that the head was searched, the inner
        // one whether a token was found. LineRoute later uses this to avoid a second search.
        out.head_token = head_provider_token(head);
        // When no token was found this comparison is false, and the new head goes through the full
        // parse below.
        plain = spans[0] == *out.head_token;
    } else if (provider) {
        return refuse(kHeadProviderType, RefusalReason::content_unsupported);
    }
    if (!plain) {
        // No replacement of the provider's own text: what the new head must
        // read as is built from the whole head.
        const json::Value expected = TRY(with_route_target(TRY(parse_rollout_line(head)), kHeadProviderPointer, target));
        // Without a provider member there is no text to splice into, so the head line is written
        // anew with the member added.
        if (!provider) out.new_head = compact_line(head, expected);
        if (!parses_to(out.new_head, expected)) return refuse(kHeadChangeUnconfirmed, RefusalReason::content_unsupported);
    }
    // The size and stamp come from the open file after the head was read. plan_route later holds
    // the number of bytes it reads against this size.
    auto info = platform::stat_open(file);
    if (!info) return fail(io_error(info.error()));
    // The moves wait until here because new_head was copied out of `head`, and `payload` and
    // `provider` point into `value`.
    out.old_head = std::move(head);
    out.file_thread_id = rollout_thread_id(path);
    out.head_value = std::move(value);
    out.size = info->size;
    out.stamp = stamp_of(*info);
    out.stamp_settled = stamp_settled_at(out.stamp, read_at);
    return std::optional<RolloutRewrite>(std::move(out));
}

// Finds the provider's own token in a session_meta line; none for another type, a payload that is
// no object or a missing provider. The span counts from the start of the whole line: behind one
// 3-byte byte order mark, a token at 40 in the text is returned as 43.
std::optional<FieldSpan> head_provider_token(std::string_view line) {
    std::string_view text = without_leading_boms(line);
    const std::size_t skipped = line.size() - text.size();
    while (!text.empty() && is_unicode_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    auto fields = read_rollout_line_fields(text);
    if (!fields || !fields->session_meta || !fields->payload_object || !fields->provider) return std::nullopt;
    return FieldSpan{fields->provider_token.begin + skipped, fields->provider_token.end + skipped};
}

// Returns the line with the provider at `pointer` set to the target. A line that already names it
// comes back byte for byte, which callers take as no edit; a provider that is neither text nor
// null is refused, and a missing one makes the line be written anew. `value` may hold only parts
// of a session head, which value_whole then says.
Result<std::string> rewrite_route_field(std::string_view line, const json::Value& value, std::string_view pointer,
                                        std::string_view target, std::optional<FieldSpan> value_token,
                                        bool value_whole) {
    const json::Value* old = json::pointer(value, pointer);
    if (old && old->is_string() && old->as_str() == target) return std::string(line);
    if (old && !old->is_string() && !old->is_null())
        return refuse(kRouteProviderType, RefusalReason::content_unsupported);
    WholeValue whole{line, value, value_whole};
    if (!old) return compact_line(line, TRY(with_route_target(*TRY(whole.get()), pointer, target)));
    // The value the line must read as, built only for a candidate that is
    // not the token a reader found.
    std::optional<json::Value> expected;

    const std::string replacement = json_quoted(target);
    const std::string_view key = pointer.substr(pointer.rfind('/') + 1);
    std::optional<std::string> chosen;
    for (const FieldSpan& span : find_provider_fields(line, key)) {
        std::string candidate(line.substr(0, span.begin));
        candidate += replacement;
        // Padding keeps the line's length, so later positions stay where they are.
        const std::size_t old_length = span.end - span.begin;
        // For example, "abcdef" replaced by "xy" leaves 8 - 4 = 4 bytes, filled with spaces that
        // JSON ignores outside strings. A longer target gets no padding and makes the line grow,
        // which translate_offset then accounts for.
        if (old_length > replacement.size()) candidate.append(old_length - replacement.size(), ' ');
        candidate += line.substr(span.end);
        // A candidate at the token the reader found needs no parse. Without a known token this
        // comparison holds for every span, so each candidate is parsed.
        if (span != value_token) {
            if (!expected) expected = TRY(with_route_target(*TRY(whole.get()), pointer, target));
            if (!parses_to(candidate, *expected)) continue;
        }
        if (chosen) return refuse(kRouteFieldAmbiguous, RefusalReason::content_unsupported);
        chosen = std::move(candidate);
    }
    if (!chosen) return refuse(kRouteChangeUnconfirmed, RefusalReason::content_unsupported);
    return std::move(*chosen);
}

namespace {

// What a planner makes of one provider-bearing line.
struct LineRoute {
    std::optional<std::string_view> target;  // none: the rollout stays as it is
    const MovedRollout* back = nullptr;      // the way back of a recorded move
    RolloutRewrite& rewrite;
    std::vector<MovedLine> moved;  // the back's, in line order
    std::size_t* found = nullptr;  // the back's: how many of `moved` stand where the file has provider lines

    // The head's provider text as the scan found it (the head is the line it read).
    std::optional<std::optional<FieldSpan>> known_token(std::uint64_t index) const {
        // None for a later line means that nobody has searched it yet, so the caller searches for
        // itself.
        return index == 0 ? rewrite.head_token : std::nullopt;
    }
    // The head's value is the parts the scan built (parse_session_head); a later line's is whole.
    static bool whole(std::uint64_t index) { return index != 0; }

    Result<std::string> operator()(std::uint64_t index, std::string_view line, const json::Value& value,
                                   std::string_view pointer) const {
        if (!target) return std::string(line);
        if (back) {
            // The binary search needs `moved` sorted by line number.
            const auto at = std::lower_bound(moved.begin(), moved.end(), index,
                                             [](const MovedLine& m, std::uint64_t i) { return m.line < i; });
            if (at != moved.end() && at->line == index) {
                // Counted even if the undo fails, because plan_route_back uses the count to check
                // that the record fits this file, not that each undo worked.
                ++*found;
                if (auto undone = undo_moved_value(line, value, pointer, *at, known_token(index), whole(index)))
                    return std::move(*undone);
            } else if (index < back->lines) {
                return std::string(line);
            }
        }
        // A session_meta line's own provider text, found without building
        // anything, where the line does not name the target already.
        const json::Value* old = json::pointer(value, pointer);
        const bool there = old && old->is_string() && old->as_str() == *target;
        std::optional<FieldSpan> token;
        if (pointer == kHeadProviderPointer && !there) {
            const auto known = known_token(index);
            token = known ? *known : head_provider_token(line);
        }
        std::string changed = TRY(rewrite_route_field(line, value, pointer, *target, token, whole(index)));
        if (!back && changed != line) {
            auto moved = moved_value(index, line, changed, pointer.substr(pointer.rfind('/') + 1));
            // Where the change cannot be pinned to one field, the whole old line is recorded with
            // an empty `after`, the form undo_moved_value treats as a line written anew. Only a
            // forward move is recorded; the way back adds no entries.
            rewrite.moved_lines.push_back(moved ? std::move(*moved) : MovedLine{index, std::string(line), {}});
        }
        return changed;
    }
};

// What the body scan takes from a line: its type and its ordinal.
struct LineFacts {
    // A view into the line or value the facts were taken from, which must stay alive while the
    // facts are used.
    std::optional<std::string_view> type;
    std::optional<std::uint64_t> ordinal;
};

LineFacts facts_of(const json::Value& value) {
    const json::Value* type = value.get("type");
    const json::Value* ordinal = value.get("ordinal");
    return {type && type->is_string() ? std::optional<std::string_view>(type->as_str()) : std::nullopt,
            ordinal ? ordinal->as_u64() : std::nullopt};
}

// A later line's fields, read without building its value; none where the
// line does not read (the parse then says why).
std::optional<RolloutLineFields> quick_fields(std::string_view line) {
    if (!json::valid_utf8(line)) return std::nullopt;
    auto fields = read_rollout_line_fields(without_leading_boms(line));
    if (!fields) return std::nullopt;
    return std::move(*fields);
}

// The body scan, fed one line at a time (the head first, then every later
// line with its facts, none for a line that does not parse).
class BodyScanner {
public:
    // A session that builds on earlier history starts counting where that history ends: with
    // end_ordinal_exclusive 40, the first line fed is expected to carry ordinal 40.
    explicit BodyScanner(const json::Value& head_value) {
        if (auto base = json::pointer(head_value, "/payload/history_base/end_ordinal_exclusive"))
            out_.next_ordinal = base->as_u64().value_or(0);
    }
    // Irregular lines clear well_formed and the scan goes on. After a gap the count resumes from
    // the line itself: for 5, 6, 9, 10 the 9 gets no span, but 10 does. The head takes part in
    // these checks but stays out of the body digest.
    Status line(std::uint64_t start, std::uint64_t end, std::string_view line, const LineFacts* facts, bool head) {
        if (!head) body_.update(line);
        if (!line.ends_with('\n')) out_.well_formed = false;
        if (!facts || !facts->type || !is_known_record_type(*facts->type)) out_.well_formed = false;
        const auto ordinal = facts ? facts->ordinal : std::nullopt;
        if (!ordinal) {
            out_.well_formed = false;
            return {};
        }
        if (*ordinal == out_.next_ordinal) out_.ordinal_spans.emplace(*ordinal, std::pair(start, end));
        else out_.well_formed = false;
        // Tested before the addition below, which would wrap to 0 at the largest ordinal.
        if (*ordinal == std::numeric_limits<std::uint64_t>::max())
            return refuse(kOrdinalOutOfRange, RefusalReason::content_unsupported);
        out_.next_ordinal = *ordinal + 1;
        return {};
    }
    // The digest of the body up to the line fed last.
    const Sha256& body() const { return body_; }
    // Ends the digest and moves the result out, so it is the last call on a scanner.
    RolloutBodyScan finish(std::uint64_t size) {
        out_.body_sha256 = encode_hex(body_.finish());
        out_.size = size;
        return std::move(out_);
    }

private:
    RolloutBodyScan out_;
    Sha256 body_;
};

// Plans every line through `route`, starting from fresh results so that a rewrite can be planned
// again. It needs old_head and head_value from scan_session_file. A later line that does not parse
// fails the plan, unlike in scan_body.
Status plan_route(RolloutRewrite& rewrite, const LineRoute& route) {
    rewrite.edits.clear();
    rewrite.later_metas.clear();
    rewrite.moved_lines.clear();
    rewrite.scan.reset();
    rewrite.new_body_sha256.clear();
    const FileStamp scanned = rewrite.stamp;
    // Cleared at once, so that a plan which fails half way does not leave a stamp that
    // still_as_planned would accept.
    const bool head_settled = std::exchange(rewrite.stamp_settled, false);
    rewrite.new_head = TRY(route(0, rewrite.old_head, rewrite.head_value, kHeadProviderPointer));
    const std::int64_t read_at = now_ns();
    auto file = TRY(open_rollout(rewrite.path));
    auto before = platform::stat_open(file);
    if (!before) return fail(io_error(before.error()));
    // The head the scan read stands while the file's stamp does: the read
    // starts behind it.
    const std::uint64_t base = head_settled && stamp_of(*before) == scanned ? rewrite.old_head.size() : 0;
    if (base > 0)
        if (auto ec = platform::seek_to(file, base)) return fail(io_error(ec));
    // The reader's positions count from where it starts, so `base` is added wherever a file
    // position is needed.
    LineReader lines(file);
    if (base == 0) {
        // Without a settled, matching stamp the head is read again and must equal the scanned one
        // byte for byte.
        auto first = TRY(lines.next());
        if (!first || *first != rewrite.old_head)
            return refuse(kHeadChangedSinceScan, RefusalReason::changed_meanwhile);
    }
    // A rollout that goes somewhere gets its body scan from this same read.
    std::optional<BodyScanner> scanner;
    // The rewritten body is the scanned one up to its first edit: its digest
    // takes the scan's there and goes on by itself.
    std::optional<Sha256> new_body;
    if (route.target) {
        scanner.emplace(rewrite.head_value);
        const LineFacts head = facts_of(rewrite.head_value);
        TRY(scanner->line(0, rewrite.old_head.size(), rewrite.old_head, &head, true));
    }
    std::uint64_t index = 1;
    for (;; ++index) {
        const std::uint64_t start = base + lines.position();
        auto line = TRY(lines.next());
        if (!line) break;
        // Most lines carry no provider: their type and ordinal are all that
        // is read of them. A metadata line, a settings event with settings,
        // and any line that does not read are parsed whole, as before.
        if (auto fields = quick_fields(*line);
            fields && fields->type != "session_meta" && !(fields->type == "event_msg" && fields->thread_settings)) {
            if (scanner) {
                const LineFacts facts{fields->type, fields->ordinal};
                TRY(scanner->line(start, base + lines.position(), *line, &facts, false));
                if (new_body) new_body->update(*line);
            }
            continue;
        }
        const json::Value value = TRY(parse_rollout_line(*line));
        std::optional<Sha256> before_line;
        // The digest state must be kept before the scanner takes this line in: if the line turns
        // out to be edited, the new body's digest goes on from here with the changed text instead.
        // After the first edit new_body runs on its own and no copy is needed.
        if (scanner && !new_body) before_line.emplace().continue_from(scanner->body());
        if (scanner) {
            const LineFacts facts = facts_of(value);
            TRY(scanner->line(start, base + lines.position(), *line, &facts, false));
        }
        const std::string_view type = text_member(value, "type");
        std::optional<std::string> changed;
        if (type == "session_meta") {
            const json::Value* base = json::pointer(value, "/payload/history_base");
            const json::Value* subagent = json::pointer(value, "/payload/subagent_history_start_ordinal");
            // Later metadata lines are kept whole only where they carry a history base or a
            // subagent start ordinal that is not null.
            if ((base && !base->is_null()) || (subagent && !subagent->is_null())) rewrite.later_metas.push_back(value);
            changed = TRY(route(index, *line, value, kHeadProviderPointer));
        } else if (type == "event_msg" && json::pointer(value, kSettingsProviderPointer)) {
            changed = TRY(route(index, *line, value, kSettingsProviderPointer));
        }
        if (changed && *changed != *line) {
            if (scanner) {
                // before_line is set here: it was filled under the same condition, and new_body
                // has not changed since.
                if (!new_body) new_body.emplace().continue_from(*before_line);
                // Must come before the edit is stored below, which moves the changed text away.
                new_body->update(*changed);
            }
            // The key is the line's start in the old file, not in the new one; translate_offset
            // and the copy both count on that.
            rewrite.edits.emplace(start, std::pair(std::string(*line), std::move(*changed)));
        } else if (new_body) {
            new_body->update(*line);
        }
    }
    rewrite.lines = index;
    TRY(same_size_as_scanned(file, base + lines.position(), rewrite.size));
    // A plan without a target ends here, with no scan and no settled stamp.
    if (!scanner) return {};
    auto after = platform::stat_open(file);
    if (!after) return fail(io_error(after.error()));
    // The size check above misses a change that keeps the length; equal stamps around the read
    // cover that case too.
    if (stamp_of(*after) != stamp_of(*before)) return refuse(kRolloutChangedDuringScan, RefusalReason::changed_meanwhile);
    rewrite.scan = scanner->finish(base + lines.position());
    // Without edits the body stays as it is, and so does its digest.
    rewrite.new_body_sha256 = new_body ? encode_hex(new_body->finish()) : rewrite.scan->body_sha256;
    // The new stamp vouches for the whole read rather than the head alone, and is judged by the
    // time taken before this read opened the file.
    rewrite.stamp = stamp_of(*after);
    rewrite.stamp_settled = stamp_settled_at(rewrite.stamp, read_at);
    return {};
}

}  // namespace

// Plans a forward move: with no way back given, each changed line is also recorded in moved_lines.
Status plan_route_rewrite(RolloutRewrite& rewrite, std::string_view target) {
    return plan_route(rewrite, LineRoute{target, nullptr, rewrite, {}, nullptr});
}

// Plans the way back: recorded lines get their old text, and lines added since the move go to
// `target`. On a mismatch the rewrite already holds planned edits and must not be applied.
Status plan_route_back(RolloutRewrite& rewrite, std::string_view target, const MovedRollout& moved) {
    std::size_t found = 0;
    const LineRoute route{target, &moved, rewrite, unpack_moved_lines(moved.moved), &found};
    TRY(plan_route(rewrite, route));
    // Every recorded line must be one of the file's provider lines, each once:
    // anything else is a record of another file, and taking it as a way back
    // would leave what the move changed where it is.
    if (found != route.moved.size() || moved.lines > rewrite.lines)
        return refuse(kMovedRecordMismatch, RefusalReason::record_damaged);
    return {};
}

// Leaves the head and all lines as they are but still reads the file through, which fills the line
// count and later_metas and confirms that head and size match the scan.
Status plan_unchanged_route(RolloutRewrite& rewrite) {
    return plan_route(rewrite, LineRoute{std::nullopt, nullptr, rewrite, {}, nullptr});
}

// Scans the body of the old file alone, reading from the start whatever the stamp says. A line
// that does not parse only makes the result not well formed.
Result<RolloutBodyScan> scan_body(const RolloutRewrite& rewrite) {
    BodyScanner scanner(rewrite.head_value);
    auto file = TRY(open_rollout(rewrite.path));
    LineReader lines(file);
    bool first = true;
    for (;;) {
        const std::uint64_t start = lines.position();
        auto line = TRY(lines.next());
        if (!line) break;
        if (first && *line != rewrite.old_head) return refuse(kHeadChangedSinceScan, RefusalReason::changed_meanwhile);
        std::optional<LineFacts> facts;
        // Declared outside the branch because the type in `facts` may point into it until the
        // scanner has taken the line.
        std::optional<json::Value> value;
        auto fields = quick_fields(*line);
        if (fields) {
            facts = LineFacts{fields->type, fields->ordinal};
        } else if (auto parsed = parse_rollout_line(*line)) {
            value = std::move(*parsed);
            facts = facts_of(*value);
        }
        TRY(scanner.line(start, lines.position(), *line, facts ? &*facts : nullptr, first));
        first = false;
    }
    TRY(same_size_as_scanned(file, lines.position(), rewrite.size));
    return scanner.finish(lines.position());
}

// Copies what applying needs and leaves out head_value, later_metas and the ordinal spans. Without
// head_value the copy is no input for the plan functions or scan_body; a new field that the apply
// step reads must be added here by hand.
RolloutRewrite copy_for_apply(const RolloutRewrite& planned) {
    RolloutRewrite out;
    out.path = planned.path;
    out.payload_id = planned.payload_id;
    out.old_head = planned.old_head;
    out.new_head = planned.new_head;
    out.file_thread_id = planned.file_thread_id;
    out.size = planned.size;
    out.edits = planned.edits;
    out.lines = planned.lines;
    out.moved_lines = planned.moved_lines;
    if (planned.scan)
        out.scan = RolloutBodyScan{planned.scan->next_ordinal, planned.scan->body_sha256, {}, planned.scan->size,
                                   planned.scan->well_formed};
    out.new_body_sha256 = planned.new_body_sha256;
    out.stamp = planned.stamp;
    out.stamp_settled = planned.stamp_settled;
    out.head_token = planned.head_token;
    return out;
}

// Device and inode are included so that another file put at the same path differs even if its size
// and times agree.
FileStamp stamp_of(const platform::FileInfo& info) {
    return {info.device, info.inode, info.size, info.mtime_ns, info.ctime_ns};
}

// The later of the two times counts, since a tool can set the modification time back while the
// change time still moves. The comparison is strict: a change exactly kStampSettledAgeNs before
// the read is not settled. An unsettled stamp could stay the same through another quick write.
bool stamp_settled_at(const FileStamp& stamp, std::int64_t read_at) {
    return std::max(stamp.mtime_ns, stamp.ctime_ns) < read_at - kStampSettledAgeNs;
}

// False means that the file must be read to know, not that it changed. The path itself is looked
// at, so a symbolic link put there does not pass.
bool still_as_planned(const RolloutRewrite& rewrite) {
    if (!rewrite.stamp_settled) return false;
    auto info = platform::stat_nofollow(rewrite.path);
    return info && info->kind == platform::FileKind::regular && stamp_of(*info) == rewrite.stamp;
}

// Maps a position in the old file to the new one. With a head growing from 100 to 104 bytes and a
// 50-byte line at 300 becoming 60, position 200 gives 204, 300 gives 304 and 350 gives 364, while
// 320 lies inside the edit and is refused. A position inside the head is refused too, but one
// inside an unedited line is not.
Result<std::uint64_t> translate_offset(const RolloutRewrite& rewrite, std::uint64_t position) {
    if (position == 0) return std::uint64_t{0};
    if (position < rewrite.old_head.size() || position > rewrite.size)
        return refuse(kPositionNotBoundary, RefusalReason::content_unsupported);
    // The wider signed type holds a negative difference as well as the sum with any 64-bit
    // position; the range is checked once at the end.
    __int128 delta = static_cast<__int128>(rewrite.new_head.size()) - static_cast<__int128>(rewrite.old_head.size());
    for (const auto& [start, change] : rewrite.edits) {
        // The edits are ordered by start, so none after this one can lie before the position. An
        // edit that starts exactly there does not move it.
        if (start >= position) break;
        if (start + change.first.size() > position)
            return refuse(kPositionInsideEdit, RefusalReason::content_unsupported);
        delta += static_cast<__int128>(change.second.size()) - static_cast<__int128>(change.first.size());
    }
    const __int128 moved = static_cast<__int128>(position) + delta;
    if (moved < 0 || moved > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return refuse(kPositionOutOfRange, RefusalReason::content_unsupported);
    return static_cast<std::uint64_t>(moved);
}

// Padded edits keep their length and do not count. Changes of length that cancel out still do,
// because positions between them move.
bool positions_shift(const RolloutRewrite& rewrite) {
    if (rewrite.new_head.size() != rewrite.old_head.size()) return true;
    return std::any_of(rewrite.edits.begin(), rewrite.edits.end(),
                       [](const auto& e) { return e.second.first.size() != e.second.second.size(); });
}

// Keeps the order of first appearance and drops repeated ids. Every id must be a key of
// `rewrites`, as at() throws otherwise.
std::vector<std::string> select_threads_with_moved_positions(
    const std::vector<std::string>& thread_ids,
    const std::map<std::string, std::vector<const RolloutRewrite*>>& rewrites) {
    std::vector<std::string> out;
    for (const auto& id : thread_ids) {
        if (std::find(out.begin(), out.end(), id) != out.end()) continue;
        const auto& list = rewrites.at(id);
        if (std::any_of(list.begin(), list.end(), [](const RolloutRewrite* r) { return positions_shift(*r); }))
            out.push_back(id);
    }
    return out;
}

// Sets the byte offset at which the base history ends, in the planned head. Going from 999 to 1000
// makes the head one byte longer, so positions of this rollout translated earlier no longer hold
// and must be worked out afterwards.
Status set_history_end_byte_offset(RolloutRewrite& rewrite, std::uint64_t value) {
    const json::Value parsed = TRY(parse_rollout_line(rewrite.new_head));
    const json::Value* current = json::pointer(parsed, "/payload/history_base/end_byte_offset");
    // An offset that is right already leaves the head text untouched, and so its length.
    if (current && current->as_u64() == value) return {};
    const auto spans = find_digit_fields(rewrite.new_head, "end_byte_offset");
    if (spans.size() != 1) return refuse(kEndOffsetAmbiguous, RefusalReason::content_unsupported);
    std::string decimal = std::to_string(value);
    std::string head = rewrite.new_head.substr(0, spans[0].begin) + decimal + rewrite.new_head.substr(spans[0].end);
    json::Value expected = parsed;
    json::Object* base = parent_object(expected, segments("/payload/history_base/end_byte_offset"));
    if (!base) return refuse(kEndOffsetUnconfirmed, RefusalReason::content_unsupported);
    base->insert_or_assign(json::String("end_byte_offset"), json::Value::from_u64(value));
    if (!parses_to(head, expected)) return refuse(kEndOffsetUnconfirmed, RefusalReason::content_unsupported);
    // Replaced only after the check, so a refusal leaves the planned head as it was.
    rewrite.new_head = std::move(head);
    return {};
}

}  // namespace kavex::migrate
