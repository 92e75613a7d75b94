#include "install/results.hpp"


namespace kavex::json {

using kavex::install::CodexCliInstallResult;
using kavex::install::CodexInstallResult;
using kavex::install::DesktopInstallResult;
using kavex::install::UpdateResult;

namespace {

// Takes the members other than `update` apart as the install result's reader
// would: known keys once each, `desktop` null or absent as none, the rest ignored.
// Failures carry no position; the caller places them.
std::optional<std::string> install_from_members(const std::vector<std::pair<std::string, Value>>& members,
                                                CodexInstallResult& out) {
    bool seen[4] = {false, false, false, false};
    static constexpr std::string_view keys[4] = {"path", "version", "source", "desktop"};
    for (const auto& [key, value] : members) {
        int idx = -1;
        for (int i = 0; i < 4; ++i)
            if (keys[i] == key) idx = i;
        if (idx < 0) continue;
        if (seen[idx]) return "duplicate field `" + key + "`";
        seen[idx] = true;
        Expected<void> ok;
        switch (idx) {
            case 0: {
                auto v = Codec<std::filesystem::path>::from_value(value);
                if (v) out.path = std::move(*v);
                else ok = std::unexpected(std::move(v).error());
                break;
            }
            case 1:
            case 2: {
                auto v = Codec<std::string>::from_value(value);
                if (v) (idx == 1 ? out.version : out.source) = std::move(*v);
                else ok = std::unexpected(std::move(v).error());
                break;
            }
            default: {
                auto v = Codec<std::optional<DesktopInstallResult>>::from_value(value);
                if (v) out.desktop = std::move(*v);
                else ok = std::unexpected(std::move(v).error());
                break;
            }
        }
        if (!ok) return ok.error().message;
    }
    for (int i = 0; i < 3; ++i)
        if (!seen[i]) return "missing field `" + std::string(keys[i]) + "`";
    return std::nullopt;
}

}  // namespace

Expected<CodexCliInstallResult> Codec<CodexCliInstallResult>::read(Reader& r) {
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(eof_value(r));
    if (b != '{') return std::unexpected(r.invalid_type(wanted()));
    TRY(r.enter());
    r.eat();
    CodexCliInstallResult out;
    std::optional<UpdateResult> update;
    std::vector<std::pair<std::string, Value>> rest;
    // A failure of the whole object takes its position after the closing step.
    auto at_end = [&](std::string message) -> Expected<CodexCliInstallResult> {
        r.leave();
        (void)r.end_object();
        return std::unexpected(r.error(std::move(message)));
    };
    auto members = [&]() -> Expected<void> {
        bool first = true;
        while (TRY(r.next_member(first))) {
            std::string key(TRY(r.read_str()));
            if (key == "update") {
                if (update) return std::unexpected(Error{"duplicate field `update`"});
                TRY(r.expect_colon());
                update = TRY(Codec<UpdateResult>::read(r));
                continue;
            }
            TRY(r.expect_colon());
            rest.emplace_back(std::move(key), TRY(r.read_value()));
        }
        return {};
    }();
    if (!members) {
        if (!members.error().has_position()) return at_end(std::move(members.error().message));
        r.leave();
        return std::unexpected(std::move(members).error());
    }
    if (!update) return at_end("missing field `update`");
    out.update = std::move(*update);
    if (auto failure = install_from_members(rest, out.install)) return at_end(std::move(*failure));
    r.leave();
    TRY(r.end_object());
    return out;
}

Expected<CodexCliInstallResult> Codec<CodexCliInstallResult>::from_value(const Value& v) {
    auto* o = v.if_object();
    if (!o) return std::unexpected(value_invalid_type(v, wanted()));
    CodexCliInstallResult out;
    std::optional<UpdateResult> update;
    std::vector<std::pair<std::string, Value>> rest;
    for (const auto& [key, value] : *o) {
        if (key == "update") update = TRY(Codec<UpdateResult>::from_value(value));
        else rest.emplace_back(key, value);
    }
    if (!update) return std::unexpected(Error{"missing field `update`"});
    out.update = std::move(*update);
    if (auto failure = install_from_members(rest, out.install)) return std::unexpected(Error{std::move(*failure)});
    return out;
}

}  // namespace kavex::json
