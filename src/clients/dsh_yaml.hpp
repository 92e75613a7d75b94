#pragma once
// How DeepSeek Harness's YAML files are read and written: decisions are taken
// on a JSON value read from the file, edits go through the format-preserving
// YAML document, and a rendered text is handed back only when it reads back
// as the value the operation computed.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/yaml/document.hpp"

namespace kavex::clients {

inline constexpr std::uint64_t kDshFileCap = 4'194'304;
inline constexpr std::string_view kDshUnsafeConstruct = "DSH 配置包含无法安全修改的 YAML 引用或标签。";

// The file's value; `fallback` when it is absent or blank (byte-order marks
// dropped first). Tags are looked through and aliases expanded; a key that is
// not a string counts as unreadable.
Result<json::Value> read_dsh_yaml_value(const std::optional<std::string>& content, const json::Value& fallback);
// The file as an editable document; `fallback_text` is parsed when it is absent or blank.
Result<yaml::Document> parse_dsh_yaml_document(const std::optional<std::string>& content, std::string_view fallback_text);
// An alias, or a tagged node other than "!!js" with a value where `allow_js_tag` holds.
bool yaml_node_has_unsafe_construct(const yaml::Node& node, bool allow_js_tag);
// The editor's refusal of a layout it cannot keep, as `sentence` naming the file and line.
KavexError dsh_layout_refusal(const KavexError& e, std::string_view sentence, std::string_view file);
// The document's text, when it reads back as `expected`.
Result<std::string> verify_dsh_rendering(const yaml::Document& document, const json::Value& expected);

// ---- the credentials file and the root patch

inline constexpr std::string_view kDshCredentialRef = "KAVEX_DESKTOP_DSH";
inline constexpr std::string_view kDshDefaultCredentials = "version: 1\nrefs: {}\nrecords: {}\n";

// The credentials file as an editable mapping without aliases or tags.
Result<yaml::Document> parse_dsh_credentials_document(const std::optional<std::string>& content);
// The credentials file with refs.KAVEX_DESKTOP_DSH set to the key; `expected`
// is the whole value the file must read as afterwards.
Result<std::string> render_dsh_credentials(const std::optional<std::string>& content, const json::Value& expected,
                                           std::string_view key);
// The credentials file with the program's reference as it was before the
// write; none: there was no file. Refused when the reference changed since.
Result<std::optional<std::string>> restore_dsh_credentials(const std::optional<std::string>& current,
                                                           const std::optional<std::string>& before,
                                                           std::string_view written);
// Refuses a root patch that replaces the provider plugin's settings or disables it.
Status check_dsh_root_patch(const std::optional<std::string>& content);

}  // namespace kavex::clients
