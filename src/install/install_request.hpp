#pragma once
// The request the elevated install worker receives: one compact JSON line.
// Its PATH travels as the Windows form of an OS string, {"Windows":[units]},
// the UTF-16 code units of the text, so it arrives exactly as it was sent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::install {

// An OS string in its Windows form: UTF-16 code units, not necessarily valid Unicode.
struct WindowsOsString {
    std::u16string units;

    // The units of a UTF-8 text (invalid bytes as U+FFFD).
    static WindowsOsString from_utf8(std::string_view text);
    // The text the units spell; an unpaired surrogate becomes U+FFFD.
    [[nodiscard]] std::string to_utf8_lossy() const;
    friend bool operator==(const WindowsOsString&, const WindowsOsString&) = default;
};

struct InstallRequest {
    std::string pinned;
    bool node_only = false;
    WindowsOsString path;  // the PATH the worker uses
    std::filesystem::path codex_home;
    std::optional<std::string> node_mirror;
    std::optional<std::string> npm_registry;

    static auto json_record() {
        using R = InstallRequest;
        return json::record<R>("InstallRequest", json::lenient, json::field("pinned", &R::pinned),
                               json::field("node_only", &R::node_only).defaulted(), json::field("path", &R::path),
                               json::field("codex_home", &R::codex_home), json::field("node_mirror", &R::node_mirror),
                               json::field("npm_registry", &R::npm_registry));
    }
    friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

json::Expected<InstallRequest> parse_install_request_json(std::string_view line);
// The compact line; a codex_home that is not Unicode fails ("path contains invalid UTF-8 characters").
Result<std::string> install_request_line(const InstallRequest& request);

}  // namespace kavex::install

template <>
struct kavex::json::Codec<kavex::install::WindowsOsString> {
    static constexpr std::string_view wanted() { return "enum OsString"; }
    static Expected<kavex::install::WindowsOsString> read(Reader& r);
    static Expected<kavex::install::WindowsOsString> from_value(const Value& v);
    template <class W>
    static void write(W& w, const kavex::install::WindowsOsString& s) {
        w.begin_object();
        w.key("Windows");
        w.begin_array();
        for (char16_t u : s.units) w.u64(static_cast<std::uint64_t>(u));
        w.end_array();
        w.end_object();
    }
};
