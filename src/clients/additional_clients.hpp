#pragma once
// The further clients of the agents view (Gemini CLI, WorkBuddy, Antigravity,
// Claude Desktop), reached by their id: configure one for a binding (after
// checking that its files are still what the user saw) with the undo record of
// everything written, fingerprint what the program manages in it, and scan
// the environment for variables that would override a client's files.
//
// Each client is one row of a table, so a client is added by one entry.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/config_undo.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::clients {

inline constexpr std::string_view kUnknownClient = "未知客户端。";
inline constexpr std::string_view kClientChanged = "客户端配置已变化，请刷新后重试。";

struct AdditionalClientWrite {
    std::string base_url;
    std::string key;
    std::string model;
    std::vector<std::string> models;  // the line's catalog (Claude Desktop only)
    std::optional<std::string> expected_fingerprint;
    const ConfigUndo* previous = nullptr;  // the stored record of the client
    BeforeWrite before_write;
};

struct AdditionalClient {
    std::string_view id;
    Result<std::string> (*fingerprint)();
    Result<ConfigUndo> (*configure)(const AdditionalClientWrite& write);
};
// "gemini", "workbuddy", "antigravity", "claude_desktop".
std::span<const AdditionalClient> additional_clients();
const AdditionalClient* find_additional_client(std::string_view id);

Result<std::string> fingerprint_additional_client(std::string_view id);
// On failure nothing written by this call remains (or the error says that
// putting it back failed).
Result<ConfigUndo> apply_additional_client_config(std::string_view id, const AdditionalClientWrite& write);

// A variable that overrides a client's configuration, as the agents view shows it.
struct Conflict {
    std::string name;
    std::string masked_value;
    std::string source;  // "process environment" or "HKCU\Environment"
    static auto json_record() {
        using R = Conflict;
        return json::record<R>("Conflict", json::lenient, json::field("name", &R::name),
                               json::field("masked_value", &R::masked_value), json::field("source", &R::source));
    }
    friend bool operator==(const Conflict&, const Conflict&) = default;
};
std::vector<Conflict> scan_environment_conflicts();

}  // namespace kavex::clients
