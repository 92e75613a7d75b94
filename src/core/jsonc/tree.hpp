#pragma once
// The round-trip syntax tree of a JSON5 text. Every run of whitespace and
// comments between two tokens (a "gap") is kept exactly as written, so an
// unchanged tree renders back to its text byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/jsonc/lexer.hpp"

namespace kavex::jsonc {

// Containers nested deeper than this are refused, so that no file (damaged or
// hostile) can exhaust the stack of the recursive walks over the tree.
inline constexpr int kMaxJsoncDepth = 256;

enum class JsoncKind : std::uint8_t {
    Object,
    Array,
    Integer,
    Float,
    Exponent,
    Hex,
    Infinity,
    NaN,
    Null,
    True,
    False,
    DoubleString,
    SingleString,
};

struct JsoncMember;
struct JsoncElement;

struct JsoncNode {
    JsoncKind kind = JsoncKind::Null;
    char sign = 0;                       // '+' or '-' written before a number, Infinity or NaN
    std::string text;                    // scalars: the token as written (a string with its quotes)
    std::string after_open;              // containers: the gap after "{" or "["
    std::vector<JsoncMember> members;    // objects
    std::vector<JsoncElement> elements;  // arrays

    [[nodiscard]] bool is_object() const noexcept { return kind == JsoncKind::Object; }
    [[nodiscard]] bool is_array() const noexcept { return kind == JsoncKind::Array; }
};

// name before_colon ":" after_colon value after_value ["," after_comma]
struct JsoncMember {
    std::string name;  // the name token as written: identifier, "double" or 'single' quoted
    std::string before_colon;
    std::string after_colon;
    JsoncNode value;
    std::string after_value;
    std::optional<std::string> after_comma;  // absent exactly when no comma follows
};

// value after_value ["," after_comma]
struct JsoncElement {
    JsoncNode value;
    std::string after_value;
    std::optional<std::string> after_comma;
};

struct JsoncTree {
    std::string leading;
    JsoncNode top;
    std::string trailing;
};

// Builds the tree of a whole JSON5 text (any value at the top). max_depth bounds
// the nesting of containers, the top one counting as the first level.
Result<JsoncTree> parse_jsonc_tree(std::string_view text, int max_depth = kMaxJsoncDepth);

void render_jsonc_node(const JsoncNode& node, std::string& out);
std::string render_jsonc_tree(const JsoncTree& tree);

// The JSON5 reader: any JSON5 text to its value, by the same grammar and with
// the same nesting cap as the tree. A name given twice keeps its first place
// and takes the later value.
Result<json::Value> parse_json5_value(std::string_view text);

// The decoded name of a member-name token, the same whether it was written as
// an identifier or in either quotes.
Result<std::string> decode_jsonc_key(std::string_view name_token);

}  // namespace kavex::jsonc
