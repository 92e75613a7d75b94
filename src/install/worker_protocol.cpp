/*
 * Checks the worker's command line and converts the protocol's messages to and from single lines
 * of JSON. Outgoing messages pass through framed, which bounds the size and adds the line feed.
 * Incoming lines belong in check_line first and then in one of the three decoders, which do not
 * repeat that test. Failures come back as error results.
 */
#include "install/worker_protocol.hpp"

#include <algorithm>

#include "core/json/reader.hpp"

namespace kavex::install {

namespace {

KavexError permission(std::string message) {
    return new_error(ErrorCode::INSTALL_PERMISSION_REQUIRED, std::move(message));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<std::string> framed(json::Expected<std::string> text) {
    if (!text) return fail(internal_error(text.error().message));
    // Tested before the line feed is added, hence >=: 65,535 bytes of JSON plus the feed make
    // exactly kMaxLine, which check_line still accepts.
    if (text->size() >= kMaxLine) return fail(internal_error("Installer message is too large"));
    text->push_back('\n');
    return std::move(*text);
}

template <class T>
Result<T> read_line_as(std::string_view line) {
    auto value = json::parse_text<T>(line);
    if (!value) return fail(KavexError(value.error()));
    return std::move(*value);
}

}  // namespace

std::optional<std::uint64_t> parse_worker_number(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Comes after the sign is dropped, so a lone "+" is refused like an empty text.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the next multiplication from wrapping, provided max * 10
        // + 9 fits in 64 bits, as it does for both limits used below. With max 65535, "70000"
        // passes at 7000 and yields none at 70000.
        if (value > max) return std::nullopt;
    }
    return value;
}

Result<WorkerArgs> parse_worker_args(std::span<const std::string> args) {
    WorkerArgs out;
    auto parent = args.size() > 0 ? parse_worker_number(args[0], UINT32_MAX) : std::nullopt;
    if (!parent) return fail(permission("Invalid installer parent"));
    auto port = args.size() > 1 ? parse_worker_number(args[1], UINT16_MAX) : std::nullopt;
    if (!port) return fail(permission("Invalid installer port"));
    // The count is tested first, so args[2] is read only when it exists.
    if (args.size() < 3 || args[2].size() != 64 || !std::all_of(args[2].begin(), args[2].end(), is_hex))
        return fail(permission("Invalid installer nonce"));
    out.parent = static_cast<std::uint32_t>(*parent);
    out.port = static_cast<std::uint16_t>(*port);
    out.nonce = args[2];
    return out;
}

Result<std::string> encode_hello_line(const Hello& hello) {
    if (!json::valid_utf8(hello.home)) return fail(internal_error("path contains invalid UTF-8 characters"));
    return framed(json::to_compact(hello));
}

Result<std::string> encode_install_request_line(const InstallRequest& request) {
    return framed(json::to_compact(request));
}

Result<std::string> encode_worker_event_line(const WorkerEvent& event) { return framed(json::to_compact(event)); }

Status check_line(std::string_view line) {
    // Emptiness is tested first because back() on an empty view is undefined.
    if (line.empty() || line.size() > kMaxLine || line.back() != '\n')
        return fail(ErrorCode::DOWNLOAD_FAILED, std::string(kInvalidMessage));
    return {};
}

Result<InstallRequest> decode_install_request_line(std::string_view line) { return read_line_as<InstallRequest>(line); }
Result<Hello> parse_hello_json(std::string_view line) { return read_line_as<Hello>(line); }
Result<WorkerEvent> parse_worker_event_json(std::string_view line) { return read_line_as<WorkerEvent>(line); }

}  // namespace kavex::install
