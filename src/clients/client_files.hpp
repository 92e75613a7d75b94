#pragma once
// How the adapters of the further clients read their files and judge their
// values: a checked read that takes only a plain file, a strict JSON reader
// that wants an object, the key of a ".env" line, JSON equality that tells an
// integer from a float, and the checks of the addresses, keys and models they
// write.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/url.hpp"
#include "platform/registry.hpp"

namespace kavex::clients {

inline constexpr std::string_view kNotPlainFile = "配置目标不是普通文件，请先检查工具配置。";
inline constexpr std::string_view kUnparsableConfig = "现有配置无法解析，已保留原文件。";
inline constexpr std::string_view kNotJsonObject = "工具配置必须是 JSON 对象。";

// CONFIG_AMBIGUOUS with the sentence; every refusal of an adapter is one.
KavexError refusal(std::string_view message);

// The file's bytes, or none when nothing is at the path. A folder or a link
// at the path is refused (kNotPlainFile) without being read.
Result<std::optional<std::string>> read_client_file_checked(const std::filesystem::path& path);
// Strict JSON whose top value is an object; absent bytes give an empty object.
Result<json::Object> parse_client_json_object(const std::optional<std::string>& bytes);
// The key of one ".env" line: leading white space and one "export " off, the
// text before the first "=", trimmed (Unicode white space).
std::string env_line_key(std::string_view line);
// Lines ended by LF, a CR before the LF dropped; a last line without LF counts.
std::vector<std::string_view> split_env_lines(std::string_view text);

// Two-space pretty JSON without a final line break.
std::string write_json_value_pretty(const json::Value& value);
// Equal JSON values: objects by member names in any order, arrays element by
// element, numbers only within one representation (an integer never equals a
// float, 1 == 1 whatever its sign kind).
bool json_equal(const json::Value& a, const json::Value& b);
// Both absent, or both present and equal.
bool json_equal_opt(const json::Value* a, const json::Value* b);
// Orders list entries by their "id" members, byte by byte as unsigned values
// (a prefix first); a missing id, or one that is not a string, counts as "".
// Meant for a stable sort, so entries of equal ids keep their order.
bool compare_entries_by_id(const json::Value& a, const json::Value& b);

// A C0 or C1 control character (U+0000..U+001F, U+007F..U+009F).
bool has_control_character(std::string_view text);
// Not blank after trimming Unicode white space, and no control character.
bool is_usable_text(std::string_view text);
std::string_view without_trailing_slashes(std::string_view text);

// The process environment's variable, none when unset.
std::optional<std::string> env_text(const char* name);
// A regular file at the path (links followed).
bool is_regular_path(const std::filesystem::path& path);

// The stored environments (the user's Environment key, then the machine's):
// `visit` gets each key that exists with its value names and may refuse; a
// key that cannot be opened or listed refuses with `uncheckable`.
Status visit_stored_environments(
    std::string_view uncheckable,
    const std::function<Status(const platform::RegistryKey& key, const std::vector<std::string>& names)>& visit);

// The address rules of the adapters that write only secure endpoints.
enum class EndpointFault { none, unparsable, not_secure };
struct EndpointCheck {
    EndpointFault fault = EndpointFault::none;
    std::optional<url::Url> parsed;
};
// Parsed by the URL standard; secure means https with a host, no user name,
// no password, no query and no fragment (an empty one counts as present).
EndpointCheck check_secure_endpoint(std::string_view address);

}  // namespace kavex::clients
