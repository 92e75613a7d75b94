#include "install/node_release.hpp"

#include <algorithm>

#include "core/json/codec.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kavex::install {

namespace {

struct NodeRelease {
    std::string version;
    json::Value lts;

    static auto json_record() {
        using R = NodeRelease;
        return json::record<R>("NodeRelease", json::lenient, json::field("version", &R::version),
                               json::field("lts", &R::lts).defaulted());
    }
};

std::string_view strip_leading_v(std::string_view v) {
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    return v;
}

bool names_lts(const json::Value& lts) {
    if (lts.is_bool()) return lts.as_bool();
    if (!lts.is_string()) return false;
    const std::string_view text = lts.as_str();
    return !trim_unicode_space(text).empty() && text != "false";
}

bool is_hex_digest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Pieces separated by runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t start = i;
        std::size_t next = i;
        char32_t c = utf8_next(line, next);
        if (is_unicode_space(c)) {
            i = next;
            continue;
        }
        while (i < line.size()) {
            std::size_t after = i;
            if (is_unicode_space(utf8_next(line, after))) break;
            i = after;
        }
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> normalize_mirror_url(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    // The URL parser skips tabs, line breaks and surrounding control
    // characters, which the address text would keep (a NUL among them).
    if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    auto parsed = url::parse(trimmed);
    if (!parsed || parsed->scheme() != "https" || !parsed->has_host() || !parsed->username().empty() ||
        !parsed->password().empty() || parsed->query() || parsed->fragment())
        return std::nullopt;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

std::vector<std::string> mirror_chain(const std::optional<std::string>& override_value,
                                      const std::vector<std::string>& builtin) {
    std::vector<std::string> chain;
    auto add = [&chain](std::string entry) {
        if (std::find(chain.begin(), chain.end(), entry) == chain.end()) chain.push_back(std::move(entry));
    };
    if (override_value) {
        std::string_view rest = *override_value;
        while (true) {
            auto comma = rest.find(',');
            if (auto entry = normalize_mirror_url(rest.substr(0, comma))) add(std::move(*entry));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (const auto& b : builtin) add(b);
    return chain;
}

std::optional<std::string> latest_lts_version(std::string_view index_bytes) {
    auto releases = json::parse_text<std::vector<NodeRelease>>(index_bytes);
    if (!releases) return std::nullopt;
    for (const auto& r : *releases) {
        if (!names_lts(r.lts)) continue;
        std::string_view version = strip_leading_v(r.version);
        if (parse_semver(version)) return std::string(version);
    }
    return std::nullopt;
}

async::Task<Result<LtsChoice>> resolve_node_lts(const InstallClient& client, std::vector<std::string> chain) {
    auto chosen = co_await choose_node_lts(client, std::move(chain));
    if (chosen) co_return std::move(*chosen);
    std::string message = "unable to resolve Node.js LTS: ";
    for (std::size_t i = 0; i < chosen.error().size(); ++i) message += (i ? "; " : "") + chosen.error()[i];
    co_return fail(ErrorCode::DOWNLOAD_FAILED, std::move(message));
}

async::Task<std::expected<LtsChoice, std::vector<std::string>>> choose_node_lts(const InstallClient& client,
                                                                               std::vector<std::string> chain) {
    std::vector<std::string> failures;
    for (const auto& mirror : chain) {
        auto response = co_await https_get(client, mirror + "/index.json", client.limits.metadata_head);
        if (!response) {
            failures.push_back(mirror + ": " + response.error().display());
            continue;
        }
        const int status = response->status();
        if (status < 200 || status > 299) {
            failures.push_back(mirror + ": HTTP " + http_status_text(status));
            continue;
        }
        auto text = co_await read_text_body(std::move(*response), client.limits.metadata_body, client.limits.text_cap);
        if (!text) {
            failures.push_back(mirror + ": invalid index (" + text.error().display() + ")");
            continue;
        }
        auto version = latest_lts_version(*text);
        if (!version) {
            failures.push_back(mirror + ": no LTS release");
            continue;
        }
        co_return LtsChoice{std::move(*version), mirror};
    }
    co_return std::unexpected(std::move(failures));
}

std::optional<std::string> find_shasum(std::string_view list, std::string_view file_name) {
    std::string_view rest = list;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto pieces = words(line);
        if (pieces.size() >= 2 && pieces[1] == file_name && is_hex_digest(pieces[0]))
            return "sha256hex-" + std::string(pieces[0]);
    }
    return std::nullopt;
}

async::Task<std::optional<std::string>> fetch_node_shasums(const InstallClient& client, std::string mirror,
                                                           std::string version, std::string file_name) {
    auto response = co_await https_get(client, mirror + "/v" + version + "/SHASUMS256.txt", client.limits.metadata_head);
    if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
    auto text = co_await read_text_body(std::move(*response), client.limits.metadata_body, client.limits.text_cap);
    if (!text) co_return std::nullopt;
    co_return find_shasum(*text, file_name);
}

std::string node_msi_file_name(std::string_view version) {
    return "node-v" + std::string(strip_leading_v(version)) + "-x64.msi";
}

std::string node_linux_folder_name(std::string_view version) {
    return "node-v" + std::string(strip_leading_v(version)) + "-linux-x64";
}

std::string node_linux_archive_name(std::string_view version) { return node_linux_folder_name(version) + ".tar.xz"; }

}  // namespace kavex::install
