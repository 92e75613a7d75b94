#include "proxy/request_body.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace kavex::proxy {

std::string_view body_fault_message(BodyFault fault) noexcept {
    if (fault == BodyFault::TooDeep)
        return "请求的 JSON 嵌套超过 127 层，代理无法改写或转换此请求；请减少嵌套层数。";
    return "请求必须是 JSON 对象。";
}

BodyFault build_fault(const json::Error& error) noexcept {
    // Skipping checks everything the value reader checks but the nesting.
    return error.message.starts_with("recursion limit exceeded") ? BodyFault::TooDeep : BodyFault::NotObject;
}

std::optional<BodyOutline> outline_request_body(std::string_view body, BodyFault* fault) {
    if (fault) *fault = BodyFault::NotObject;
    // Skipping checks the syntax; the encoding is checked here, as the value
    // reader checks it.
    if (!json::valid_utf8(body)) return std::nullopt;
    json::Reader r(body);
    if (r.skip_ws() != '{' || !r.enter()) return std::nullopt;
    r.eat();
    BodyOutline o;
    // The keys seen, to find a repeated one; a usual body's few keys fit on the stack.
    std::array<std::byte, 512> key_space;
    std::pmr::monotonic_buffer_resource key_arena(key_space.data(), key_space.size());
    std::pmr::vector<std::string_view> keys(&key_arena);
    keys.reserve(16);
    bool first = true;
    while (true) {
        auto more = r.next_member(first);
        if (!more) return std::nullopt;
        if (!*more) break;
        const std::size_t key_begin = r.index();
        auto key = r.read_short_str();
        if (!key) return std::nullopt;
        const std::string_view raw = body.substr(key_begin, r.index() - key_begin);
        if (raw.find('\\') != std::string_view::npos) o.editable = false;
        for (auto k : keys)
            if (k == raw) o.editable = false;
        keys.push_back(raw);
        const std::string_view name = raw.substr(1, raw.size() - 2);
        if (!r.expect_colon()) return std::nullopt;
        const int b = r.skip_ws();
        if (b < 0) return std::nullopt;
        const std::size_t value_begin = r.index();
        if (name == "model" && b == '"') {
            auto v = r.read_short_str();
            if (!v) return std::nullopt;
            o.model = std::string(*v);
        } else if (name == "stream" && (b == 't' || b == 'f')) {
            r.eat();
            if (!r.expect_ident(b == 't' ? "rue" : "alse")) return std::nullopt;
            o.stream = b == 't';
        } else {
            if (name == "model") o.model.clear();
            if (name == "stream") o.stream = false;
            if (!r.skip_value()) return std::nullopt;
        }
        const BodyOutline::Range at{value_begin, r.index()};
        if (name == "model") o.model_at = at;
        if (name == "stream_options") o.stream_options_at = at;
        o.has_members = true;
    }
    r.leave();
    o.close = r.index();
    if (!r.end_object() || !r.finish()) return std::nullopt;
    if (!o.editable) {
        // A repeated or escaped key: what the built body holds is what counts.
        auto v = json::parse_json_value(body);
        if (!v) {
            if (fault) *fault = build_fault(v.error());
            return std::nullopt;
        }
        o.model = std::string((*v)["model"].as_str());
        const json::Value* stream = v->get("stream");
        o.stream = stream && stream->as_bool(false);
    }
    return o;
}

namespace {

constexpr std::string_view kIncludeUsage = R"({"include_usage":true})";

// One edit: the range of the client's text and what takes its place.
struct Planned {
    BodyOutline::Range at;
    std::string_view text;
};

// The edits in text order; `quoted` and `added` hold the texts made for them.
std::size_t plan_edits(const BodyOutline& o, std::optional<std::string_view> model, bool include_usage,
                       std::string& quoted, std::string& added, std::array<Planned, 3>& out) {
    std::size_t n = 0;
    if (model && o.model_at) {
        json::append_quoted(quoted, *model);
        out[n++] = {*o.model_at, quoted};
    }
    if (include_usage && o.stream_options_at) out[n++] = {*o.stream_options_at, kIncludeUsage};
    if (n == 2 && out[1].at.begin < out[0].at.begin) std::swap(out[0], out[1]);
    // Members missing are added at the end, as the value edits add them.
    bool has = o.has_members;
    if (model && !o.model_at) {
        if (has) added += ',';
        added += R"("model":)";
        json::append_quoted(added, *model);
        has = true;
    }
    if (include_usage && !o.stream_options_at) {
        if (has) added += ',';
        added += R"("stream_options":)";
        added += kIncludeUsage;
    }
    if (!added.empty()) out[n++] = {{o.close, o.close}, added};
    return n;
}

std::size_t edited_size(std::size_t size, const std::array<Planned, 3>& edits, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) size = size - (edits[i].at.end - edits[i].at.begin) + edits[i].text.size();
    return size;
}

}  // namespace

std::string edit_request_body(std::string_view body, const BodyOutline& o, std::optional<std::string_view> model,
                              bool include_usage) {
    std::string quoted, added;
    std::array<Planned, 3> edits;
    const std::size_t n = plan_edits(o, model, include_usage, quoted, added, edits);
    std::string out;
    out.reserve(edited_size(body.size(), edits, n));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out.append(body.substr(pos, edits[i].at.begin - pos));
        out += edits[i].text;
        pos = edits[i].at.end;
    }
    out.append(body.substr(pos));
    return out;
}

BodyEdits edit_request_body_in_place(std::string& body, const BodyOutline& o, std::optional<std::string_view> model,
                                     bool include_usage) {
    std::string quoted, added;
    std::array<Planned, 3> edits;
    const std::size_t n = plan_edits(o, model, include_usage, quoted, added, edits);
    BodyEdits done;
    done.count = n;
    std::size_t shift = 0;  // how far the edits before this one moved it
    for (std::size_t i = 0; i < n; ++i) {
        const auto [begin, end] = edits[i].at;
        done.splices[i] = {begin + shift, edits[i].text.size(), body.substr(begin, end - begin)};
        shift = shift + edits[i].text.size() - (end - begin);
    }
    // Grows only when the room kept behind the body is not enough.
    body.reserve(edited_size(body.size(), edits, n));
    // From the last edit back, so each range still stands where it stood.
    for (std::size_t i = n; i-- > 0;)
        body.replace(edits[i].at.begin, edits[i].at.end - edits[i].at.begin, edits[i].text);
    return done;
}

std::string restore_request_body(std::string_view edited, const BodyEdits& edits) {
    std::size_t size = edited.size();
    for (std::size_t i = 0; i < edits.count; ++i) size = size - edits.splices[i].length + edits.splices[i].was.size();
    std::string out;
    out.reserve(size + kBodyEditRoom);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < edits.count; ++i) {
        const auto& s = edits.splices[i];
        out.append(edited.substr(pos, s.at - pos));
        out += s.was;
        pos = s.at + s.length;
    }
    out.append(edited.substr(pos));
    return out;
}

}  // namespace kavex::proxy
