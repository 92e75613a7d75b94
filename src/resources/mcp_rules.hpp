#pragma once
// The rules a saved MCP server passes, the building of its new spec from the
// form over the stored one, and the masking of secret-looking values when
// servers are shown. Masking changes only what is shown (and what a save
// compares a shown value with): the library and the clients' files hold the
// real values. A field shown masked is kept by sending back exactly what was
// shown, or replaced by a value without the marker; anything in between is
// refused, so a masked value can never be stored as the value.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "resources/library_records.hpp"
#include "resources/resource_views.hpp"

namespace kavex::resources {

inline constexpr std::string_view kHiddenMarker = "[已隐藏]";

// The shown form of a text: the marker for a URL with a user name, password,
// query or fragment or with a key-like segment in its path, for a text naming
// a token, secret, password or API key, and for a bare "sk-" key; else the text.
std::optional<std::string> mask_mcp_value(const std::optional<std::string>& value);
bool is_secret_arg_name(std::string_view name);
// Each argument's shown form; the argument after a secret-looking option is hidden.
std::vector<std::string> redact_mcp_args(const std::vector<std::string>& args);

// The header member of a client's spec: "http_headers" for codex, "headers" for the others.
std::string_view mcp_header_member(std::string_view client);

Result<McpServerView> build_mcp_server_view(std::string_view id, std::string_view client, const json::Value& spec,
                                            bool managed, std::string revision);

// The checks that need no file, in their order: name given and well formed,
// client, transport, advanced fields of the transport, arguments.
Status check_mcp_save_input(const SaveServer& input);
// The spec to store for the input over the stored spec (none for a new server):
// the transport's fields (masked values given back), merged, the environment
// and header changes applied, and OpenCode's `type` and `enabled` set.
Result<json::Value> build_saved_mcp_spec(const SaveServer& input, const json::Value* stored);

// The pieces of the build, for their tests.
Result<json::Value> restore_masked_mcp_value(const json::Value* stored, std::string_view member,
                                             const json::Value& submitted);
json::Value merge_mcp_spec(const json::Value* stored, const json::Object& fields, std::string_view transport);
Status apply_mcp_field_changes(json::Value& spec, std::string_view member,
                               const std::map<std::string, std::optional<std::string>>& changes, bool headers);

// Whether the resource backup takes a server of this name: any name a client
// file can hold that is not empty, has at most 80 bytes and no control
// character, so that no imported server can block a backup.
bool backup_accepts_mcp_name(std::string_view name) noexcept;

}  // namespace kavex::resources
