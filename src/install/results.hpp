#pragma once
// What the install commands return and what the install worker reports: the
// results of a client install, of its desktop-app and update steps, and of a
// Node.js install.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kavex::install {

struct DesktopInstallResult {
    bool installed = false;
    std::string source;
    bool manual_handoff = false;
    bool store_opened = false;

    static auto json_record() {
        using D = DesktopInstallResult;
        return json::record<D>("DesktopInstallResult", json::lenient, json::field("installed", &D::installed),
                               json::field("source", &D::source), json::field("manual_handoff", &D::manual_handoff),
                               json::field("store_opened", &D::store_opened));
    }
    friend bool operator==(const DesktopInstallResult&, const DesktopInstallResult&) = default;
};

// An installed client (the result of install_claude, and the head of the others).
struct CodexInstallResult {
    std::filesystem::path path;
    std::string version;
    std::string source;
    std::optional<DesktopInstallResult> desktop;  // left out when absent, never null

    static auto json_record() {
        using C = CodexInstallResult;
        return json::record<C>("CodexInstallResult", json::lenient, json::field("path", &C::path),
                               json::field("version", &C::version), json::field("source", &C::source),
                               json::field("desktop", &C::desktop).omit_when_none());
    }
    friend bool operator==(const CodexInstallResult&, const CodexInstallResult&) = default;
};

enum class CliUpdateStatus : std::uint8_t { UpToDate, NewerInstalled, Updated, CheckSkipped };

}  // namespace kavex::install

template <>
struct kavex::json::EnumNames<kavex::install::CliUpdateStatus> {
    static constexpr std::array<std::string_view, 4> names{"up_to_date", "newer_installed", "updated",
                                                           "check_skipped"};
};

namespace kavex::install {

struct UpdateResult {
    CliUpdateStatus status = CliUpdateStatus::CheckSkipped;
    std::string installed_version;
    std::optional<std::string> latest_version;
    std::string detail;

    static auto json_record() {
        using U = UpdateResult;
        return json::record<U>("UpdateResult", json::lenient, json::field("status", &U::status),
                               json::field("installed_version", &U::installed_version),
                               json::field("latest_version", &U::latest_version), json::field("detail", &U::detail));
    }
    friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// The Codex command-line install as the worker reports it: the members of
// CodexInstallResult followed by `update`. Read from an object only: `update`
// is taken by itself and every other member is handed on to the
// CodexInstallResult reader, which ignores what it does not know.
struct CodexCliInstallResult {
    CodexInstallResult install;
    UpdateResult update;

    friend bool operator==(const CodexCliInstallResult&, const CodexCliInstallResult&) = default;
};

}  // namespace kavex::install

template <>
struct kavex::json::Codec<kavex::install::CodexCliInstallResult> {
    using R = kavex::install::CodexCliInstallResult;
    static constexpr std::string_view wanted() { return "struct CodexCliInstallResult"; }
    // Its TypeScript form, for the front end's command types.
    static constexpr std::string_view ts_type() {
        return "{ \"path\": string; \"version\": string; \"source\": string; \"desktop\"?: DesktopInstallResult; "
               "\"update\": { \"status\": \"up_to_date\" | \"newer_installed\" | \"updated\" | \"check_skipped\"; "
               "\"installed_version\": string; \"latest_version\": string | null; \"detail\": string } }";
    }
    static Expected<R> read(Reader& r);
    static Expected<R> from_value(const Value& v);
    template <class W>
    static void write(W& w, const R& rec) {
        // The members of the install result, then `update`, in one object.
        w.begin_object();
        w.key("path");
        Codec<std::filesystem::path>::write(w, rec.install.path);
        w.key("version");
        w.string(rec.install.version);
        w.key("source");
        w.string(rec.install.source);
        if (rec.install.desktop) {
            w.key("desktop");
            Codec<kavex::install::DesktopInstallResult>::write(w, *rec.install.desktop);
        }
        w.key("update");
        Codec<kavex::install::UpdateResult>::write(w, rec.update);
        w.end_object();
    }
};

namespace kavex::install {

// The result of install_codex: the installed client followed by the
// command-line step in full.
struct CodexSetupResult {
    std::filesystem::path path;
    std::string version;
    std::string source;
    std::optional<DesktopInstallResult> desktop;
    CodexCliInstallResult cli;

    static auto json_record() {
        using C = CodexSetupResult;
        return json::record<C>("CodexSetupResult", json::lenient, json::field("path", &C::path),
                               json::field("version", &C::version), json::field("source", &C::source),
                               json::field("desktop", &C::desktop).omit_when_none(), json::field("cli", &C::cli));
    }
    friend bool operator==(const CodexSetupResult&, const CodexSetupResult&) = default;
};

struct NodeInstallResult {
    bool ok = false;
    std::string status;
    std::string detail;
    bool recheck_now = false;
    std::optional<std::filesystem::path> node_path;
    bool manual_handoff = false;

    static auto json_record() {
        using N = NodeInstallResult;
        return json::record<N>("NodeInstallResult", json::lenient, json::field("ok", &N::ok),
                               json::field("status", &N::status), json::field("detail", &N::detail),
                               json::field("recheck_now", &N::recheck_now), json::field("node_path", &N::node_path),
                               json::field("manual_handoff", &N::manual_handoff));
    }
    friend bool operator==(const NodeInstallResult&, const NodeInstallResult&) = default;
};

}  // namespace kavex::install

