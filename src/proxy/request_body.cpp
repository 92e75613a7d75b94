#include "proxy/request_body.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace kavex::proxy {

std::optional<BodyOutline> outline_request_body(std::string_view body) {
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
        auto key = r.read_str();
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
            auto v = r.read_str();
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
        if (!v) return std::nullopt;
        o.model = std::string((*v)["model"].as_str());
        const json::Value* stream = v->get("stream");
        o.stream = stream && stream->as_bool(false);
    }
    return o;
}

std::string edit_request_body(std::string_view body, const BodyOutline& o, std::optional<std::string_view> model,
                              bool include_usage) {
    constexpr std::string_view kIncludeUsage = R"({"include_usage":true})";
    struct Edit {
        BodyOutline::Range at;
        bool model;
    };
    Edit edits[2];
    std::size_t count = 0;
    if (model && o.model_at) edits[count++] = {*o.model_at, true};
    if (include_usage && o.stream_options_at) edits[count++] = {*o.stream_options_at, false};
    if (count == 2 && edits[1].at.begin < edits[0].at.begin) std::swap(edits[0], edits[1]);

    std::string out;
    out.reserve(body.size() + (model ? model->size() + 16 : 0) + (include_usage ? 48 : 0));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(body.substr(pos, edits[i].at.begin - pos));
        if (edits[i].model) json::append_quoted(out, *model);
        else out += kIncludeUsage;
        pos = edits[i].at.end;
    }
    out.append(body.substr(pos, o.close - pos));
    bool has = o.has_members;
    if (model && !o.model_at) {
        if (has) out += ',';
        out += R"("model":)";
        json::append_quoted(out, *model);
        has = true;
    }
    if (include_usage && !o.stream_options_at) {
        if (has) out += ',';
        out += R"("stream_options":)";
        out += kIncludeUsage;
    }
    out.append(body.substr(o.close));
    return out;
}

}  // namespace kavex::proxy
