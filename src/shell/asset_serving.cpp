#include "shell/asset_serving.hpp"

#include <array>
#include <cstdint>

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kavex::shell {

namespace {

constexpr std::string_view kStartPage = "/index.html";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a != prefix[i]) return false;
    }
    return true;
}

// Recognises the content by its leading bytes: PNG images and HTML documents.
std::string_view sniff(std::string_view body) {
    constexpr std::string_view png = "\x89PNG\r\n\x1a\n";
    if (body.substr(0, png.size()) == png) return "image/png";
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r' ||
                               body[i] == '\f')) {
        ++i;
    }
    auto rest = body.substr(i);
    static constexpr std::array<std::string_view, 17> kHtmlStarts = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};
    for (auto start : kHtmlStarts) {
        if (!starts_with_ci(rest, start)) continue;
        if (rest.size() == start.size()) continue;
        char next = rest[start.size()];
        if (next == ' ' || next == '>') return "text/html";
    }
    return {};
}

std::string_view media_type_by_extension(std::string_view path) {
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "text/html";
    auto ext = name.substr(dot + 1);
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array<Row, 16> kTypes = {{
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
    }};
    for (const auto& row : kTypes) {
        if (row.ext == ext) return row.type;
    }
    return "text/html";
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(path[i]);
    }
    return json::valid_utf8(raw) ? raw : utf8_lossy(raw);
}

std::string media_type_for(std::string_view requested_path, std::string_view body) {
    bool svg = requested_path.size() >= 4 && requested_path.substr(requested_path.size() - 4) == ".svg";
    if (!svg) {
        auto sniffed = sniff(body);
        if (!sniffed.empty()) return std::string(sniffed);
    }
    return std::string(media_type_by_extension(requested_path));
}

std::string page_content_security_policy(const SecurityConfig& security, const AssetStore& assets,
                                         std::string_view page_key) {
    std::string out;
    bool script_seen = false;
    auto append_directive = [&](std::string_view name, const std::vector<std::string>& sources, bool scripts) {
        if (!out.empty()) out.append("; ");
        out.append(name);
        bool self = false;
        for (const auto& s : sources) {
            out.push_back(' ');
            out.append(s);
            if (s == "'self'") self = true;
        }
        if (!scripts) return;
        if (!self) out.append(" 'self'");
        for (auto hash : assets.script_hashes(page_key)) {
            out.push_back(' ');
            out.append(hash);
        }
    };
    for (const auto& d : security.csp) {
        bool scripts = d.name == "script-src";
        script_seen = script_seen || scripts;
        append_directive(d.name, d.sources, scripts);
    }
    if (!script_seen) append_directive("script-src", {}, true);
    return out;
}

std::optional<AssetResponse> resolve_asset_request(const AssetStore& assets, const SecurityConfig& security,
                                                   std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    std::string relative = decoded.empty() ? std::string("index.html") : decoded.substr(1);

    // Backslashes separate segments too; ".." stays a plain segment, so only
    // keys of the table can be reached.
    std::string key = "/";
    for (char c : relative) key.push_back(c == '\\' ? '/' : c);

    std::optional<std::string> body;
    std::string chosen;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string(kStartPage)}) {
        body = assets.get(candidate);
        if (body) {
            chosen = candidate;
            break;
        }
    }
    if (!body) return std::nullopt;

    AssetResponse response;
    response.key = chosen;
    if (chosen.size() >= 5 && chosen.substr(chosen.size() - 5) == ".html") {
        if (!json::valid_utf8(*body)) *body = utf8_lossy(*body);
        response.content_security_policy = page_content_security_policy(security, assets, chosen);
    }
    response.media_type = media_type_for(relative, *body);
    response.body = std::move(*body);
    return response;
}

}  // namespace kavex::shell
