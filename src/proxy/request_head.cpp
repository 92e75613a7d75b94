#include "proxy/request_head.hpp"

#include <cstring>

#include <boost/beast/http/rfc7230.hpp>

#include "core/http/head_bytes.hpp"
#include "core/http/types.hpp"
#include "core/text.hpp"

namespace kavex::proxy {

namespace {

bool is(unsigned char c, http::HeadByte kind) noexcept { return http::is_head_byte(c, kind); }
constexpr auto kValueByte = http::kHeadValueByte;
constexpr auto kTargetByte = http::kHeadTargetByte;
constexpr auto kTokenByte = http::kHeadTokenByte;

bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Where the line that starts at `i` has its CR LF, or npos when a byte of it
// cannot be in a value or the line does not end within `n`.
std::size_t value_end(const unsigned char* b, std::size_t i, std::size_t n) noexcept {
    i = http::skip_words_without_controls(b, i, n);
    while (i < n && is(b[i], kValueByte)) ++i;
    return i + 1 < n && b[i] == '\r' && b[i + 1] == '\n' ? i : std::string_view::npos;
}

bool one_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is(static_cast<unsigned char>(c), kTokenByte)) return false;
    return true;
}

}  // namespace

void add_request_field(std::vector<HeaderView>& fields, HeaderView field) {
    for (std::size_t i = fields.size(); i > 0; --i)
        if (fields[i - 1].first.size() == field.first.size() && ascii_iequals(fields[i - 1].first, field.first)) {
            fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(i), field);
            return;
        }
    fields.push_back(field);
}

bool read_usual_request_head(std::string_view in, std::pmr::memory_resource& arena, std::vector<HeaderView>& fields,
                             RequestHead& head) {
    fields.clear();
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = std::min(in.size(), kUsualHeadLimit);
    auto unusual = [&fields] {
        fields.clear();
        return false;
    };

    // The request line: method SP target SP HTTP/1.x CR LF.
    std::size_t at = 0;
    while (at < n && is(b[at], kTokenByte)) ++at;
    if (at == 0 || at >= n || b[at] != ' ') return unusual();
    const std::string_view method = in.substr(0, at);
    const std::size_t target_at = ++at;
    while (at < n && is(b[at], kTargetByte)) ++at;
    if (at == target_at || at >= n || b[at] != ' ') return unusual();
    const std::string_view target = in.substr(target_at, at - target_at);
    ++at;
    if (n - at < 10 || in.substr(at, 7) != "HTTP/1." || (b[at + 7] != '0' && b[at + 7] != '1') || b[at + 8] != '\r' ||
        b[at + 9] != '\n')
        return unusual();
    const int version = b[at + 7] == '1' ? 11 : 10;
    at += 10;

    std::optional<std::uint64_t> length;
    while (true) {
        if (at + 1 >= n) return unusual();
        if (b[at] == '\r') {
            if (b[at + 1] != '\n') return unusual();
            at += 2;
            break;
        }
        const std::size_t name_at = at;
        while (at < n && is(b[at], kTokenByte)) ++at;
        if (at == name_at || at >= n || b[at] != ':') return unusual();
        const std::string_view name = in.substr(name_at, at - name_at);
        ++at;
        while (at < n && blank(in[at])) ++at;
        const std::size_t end = value_end(b, at, n);
        // A line folded onto the next is left to the general parser, as is
        // a line whose next one has not come.
        if (end == std::string_view::npos || end + 2 >= n || blank(in[end + 2])) return unusual();
        std::string_view value = in.substr(at, end - at);
        while (!value.empty() && blank(value.back())) value.remove_suffix(1);
        at = end + 2;

        // The fields that bear on the framing or the connection, as the
        // general parser reads them: only their plain forms are read here.
        switch (name.size()) {
            case 14:
                if (ascii_iequals(name, "content-length")) {
                    if (length) return unusual();
                    // Plain digits only, within 64 bits, as the general parser reads them.
                    length = http::content_length_value(value);
                    if (!length) return unusual();
                }
                break;
            case 17:
                if (ascii_iequals(name, "transfer-encoding")) return unusual();
                break;
            case 7:
                if (ascii_iequals(name, "upgrade")) return unusual();
                break;
            case 10:
            case 16:
                if ((ascii_iequals(name, "connection") || ascii_iequals(name, "proxy-connection")) && !one_token(value))
                    return unusual();
                break;
            default:
                break;
        }
        add_request_field(fields, {name, value});
    }

    // The head's text is copied once; every view moves with it.
    char* copy = static_cast<char*>(arena.allocate(at, 1));
    std::memcpy(copy, in.data(), at);
    auto moved = [&](std::string_view v) { return std::string_view(copy + (v.data() - in.data()), v.size()); };
    for (auto& [name, value] : fields) {
        name = moved(name);
        value = moved(value);
    }
    head.method = moved(method);
    head.target = moved(target);
    head.version = version;
    head.content_length = length;
    head.size = at;
    return true;
}

bool keep_alive_asked(std::span<const HeaderView> fields, int version) {
    namespace beast = boost::beast;
    const auto connection = first_header(fields, "connection");
    auto has = [&](const char* token) {
        return beast::http::token_list(beast::string_view(connection->data(), connection->size())).exists(token);
    };
    if (version < 11) return connection && has("keep-alive");
    return !connection || !has("close");
}

}  // namespace kavex::proxy
