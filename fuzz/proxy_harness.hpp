#pragma once
// The proxy admission fuzz harness: a request head (method, target, header
// lines) and body go through the head and body admission of a proxy state
// built once; an admitted body gets the same-dialect edits. Nothing may
// crash, and an edited body must be the original with only "model" and
// "stream_options" set. The same head, as the bytes a client sends, and the
// input's own bytes as such, must read alike by the usual head reader and the
// general parser whenever the usual reader reads them.

#include <algorithm>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/fuzz_input.hpp"
#include "proxy/handler.hpp"
#include "proxy/request_body.hpp"
#include "proxy/request_head.hpp"

namespace kavex::fuzz {

inline const std::string& proxy_fuzz_token() {
    static const std::string token(64, 'a');
    return token;
}

// One state for every input: routes for three clients and one aggregate model.
inline std::shared_ptr<proxy::ProxyState> proxy_fuzz_state() {
    static boost::asio::io_context io;
    static std::shared_ptr<proxy::ProxyState> state = [] {
        http::Network network{io.get_executor(), {}, {}, false};
        auto s = std::make_shared<proxy::ProxyState>(http::Client::create(network, {}).value());
        s->access_token = SecretString(proxy_fuzz_token());
        s->config.routes = {{"codex", {"p1"}}, {"claude", {"p1", "p2"}}, {"gemini", {"p2"}}};
        s->config.stacks = {{"codex", {{"kavex/m1", proxy::StackTarget{"p1", "gpt-5"}}}}};
        s->requests = std::make_shared<proxy::RequestPermits>(32);
        return s;
    }();
    return state;
}

// The edited body reads as the original with "model" and "stream_options" set.
inline bool edit_keeps_the_rest(const json::Value& before, std::string_view edited_text,
                                std::optional<std::string_view> model, bool include_usage) {
    auto after = json::parse_json_value(edited_text);
    if (!after || !after->is_object()) return false;
    const json::Object& a = *after->if_object();
    const json::Object& b = *before.if_object();
    for (const auto& [key, value] : b) {
        const json::Value* now = a.find(key);
        if (!now) return false;
        if (key == "model" && model) continue;
        if (key == "stream_options" && include_usage) continue;
        if (!(*now == value)) return false;
    }
    if (model && (*after)["model"].as_str() != *model) return false;
    if (include_usage && json::compact_text((*after)["stream_options"]) != R"({"include_usage":true})") return false;
    std::size_t added = (model && !b.contains("model")) + (include_usage && !b.contains("stream_options"));
    return a.size() == b.size() + added;
}

// A head that the usual reader reads from `bytes` is read the same by the
// general parser from the same bytes: method, target, version, the fields in
// their order, the body's length, and where the head ends.
inline bool usual_head_agrees(std::string_view bytes) {
    std::pmr::monotonic_buffer_resource usual_arena, general_arena;
    std::vector<proxy::HeaderView> usual_fields, general_fields;
    proxy::RequestHead head;
    if (!proxy::read_usual_request_head(bytes, usual_arena, usual_fields, head)) return usual_fields.empty();
    proxy::RequestParser general(general_arena, general_fields);
    general.header_limit(65'536);
    general.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    const std::size_t used = general.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    if (ec || !general.is_header_done() || used != head.size || general.chunked() || general.upgrade()) return false;
    if (general.method_string() != head.method || general.target() != head.target || general.version() != head.version)
        return false;
    const auto length = general.content_length();
    if (length.has_value() != head.content_length.has_value() || (length && *length != *head.content_length))
        return false;
    return std::ranges::equal(general.fields(), usual_fields);
}

inline bool proxy_one_input(std::string_view bytes) {
    if (!usual_head_agrees(bytes)) return false;
    InputCursor in(bytes);
    const std::uint8_t choice = in.byte();
    const std::string_view method = in.until('\n');
    const std::string_view target = in.until('\n');
    std::vector<proxy::HeaderView> headers;
    const std::string bearer = "Bearer " + proxy_fuzz_token();
    if (choice % 2 == 0) headers.emplace_back("authorization", bearer);
    // The head as a client sends it.
    std::string sent = std::string(method) + " " + std::string(target) + (choice & 16 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    while (!in.rest().empty()) {
        std::string_view line = in.until('\n');
        if (line.empty()) break;
        sent.append(line).append("\r\n");
        auto colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        headers.emplace_back(line.substr(0, colon), value);
    }
    const std::string_view body = in.rest();
    sent.append("\r\n").append(body);
    if (!usual_head_agrees(sent)) return false;

    auto state = proxy_fuzz_state();
    proxy::IncomingRequest request{method, target, headers, nullptr, nullptr};
    proxy::AdmittedRequest admitted;
    if (auto refused = proxy::admit_head(*state, request, admitted)) return refused->status >= 400;
    if (auto refused = proxy::admit_body(admitted, std::string(body))) return refused->status >= 400;

    const proxy::BodyOutline& outline = admitted.outline;
    auto built = json::parse_json_value(body);
    if (built) {
        if (!built->is_object()) return false;
        // The outline reads what the built body holds.
        const json::Value* model = built->get("model");
        if (outline.model != (model && model->is_string() ? model->as_str() : std::string_view())) return false;
        const json::Value* stream = built->get("stream");
        if (outline.stream != (stream && stream->as_bool(false))) return false;
    }
    if (!outline.editable) return true;
    constexpr std::string_view kModels[] = {"gpt-5", "mo\"del\\\xC3\xA9\x01"};
    const std::optional<std::string_view> model =
        choice & 2 ? std::optional<std::string_view>(kModels[(choice >> 2) & 1]) : std::nullopt;
    const bool include_usage = choice & 8;
    std::string edited = proxy::edit_request_body(admitted.body_text, outline, model, include_usage);
    if (built && !edit_keeps_the_rest(*built, edited, model, include_usage)) return false;
    return true;
}

}  // namespace kavex::fuzz
