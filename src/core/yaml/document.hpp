#pragma once
// Format-preserving YAML documents on libyaml's events. A parse keeps the text
// and a tree of nodes with the byte range of each one; an edit splices new text
// into the old in place of the nodes it changes, so every byte it does not touch
// stays, comments and anchors included. After each edit the new text is parsed
// again and must read back as the old value with exactly that change; an edit
// the editor cannot make safely (inside a non-empty flow collection, under a
// merge key, through an alias) is refused with the line it concerns, and the
// document is left as it was.
//
// Node references stay valid until the next edit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/yaml/value.hpp"

namespace kavex::yaml {

enum class NodeKind : std::uint8_t { Scalar, Mapping, Sequence, Alias };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct NodeEntry;

struct Node {
    NodeKind kind = NodeKind::Scalar;
    ScalarStyle style = ScalarStyle::Plain;
    bool flow = false;        // collections written in "{}" or "[]"
    std::string tag;          // short form ("!!str", "!x"); empty when the node carries none
    std::string anchor;
    std::string text;         // scalars: the decoded text; aliases: the anchor named
    std::size_t start = 0;    // byte offsets: the node's properties to the end of its last content
    std::size_t end = 0;
    std::size_t line = 0;     // of start, from 1
    std::vector<Node> items;  // sequences
    std::vector<NodeEntry> entries;

    [[nodiscard]] bool is_scalar() const noexcept { return kind == NodeKind::Scalar; }
    [[nodiscard]] bool is_mapping() const noexcept { return kind == NodeKind::Mapping; }
    [[nodiscard]] bool is_sequence() const noexcept { return kind == NodeKind::Sequence; }
    [[nodiscard]] bool is_alias() const noexcept { return kind == NodeKind::Alias; }
    [[nodiscard]] bool is_tagged() const noexcept { return !tag.empty(); }
    // The entry value whose key, tags removed, is the string `key` (first match).
    [[nodiscard]] const Node* value_of(std::string_view key) const noexcept;
    // Scalars: the value by the core schema (tagged when the node carries a tag).
    [[nodiscard]] Value scalar_value() const;
};

struct NodeEntry {
    Node key;
    Node value;
};

struct ReadOptions {
    // Aliases become copies of their anchor's value, up to a budget of copied
    // nodes so that nested aliases cannot blow up; otherwise they stay alias values.
    bool expand_aliases = false;
    std::size_t max_expanded_nodes = 1'000'000;
};

// One document's value; an empty text (or one of comments) is null. Refused:
// syntax errors, more than one document, a mapping that repeats a key,
// an alias before its anchor, nesting past kMaxYamlDepth. The error is
// CONFIG_AMBIGUOUS and carries the line as the parameter "line".
Result<Value> read_value(std::string_view text, ReadOptions options = {});

// The value of a node of a document (aliases kept as alias values).
Result<Value> node_value(const Node& node);

// Whether the node or anything below it is an alias or carries a tag. A value
// (never a key) tagged exactly `allowed_tag` passes and is not looked into.
bool has_tag_or_alias(const Node& node, std::string_view allowed_tag = {});

// A step into a mapping (by string key) or a sequence (by position).
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

class Document {
public:
    // `name` names the file in refusals ("config.yaml line 4: ...").
    static Result<Document> parse(std::string_view text, std::string name = {});

    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const std::string& render() const noexcept { return text_; }
    // The root node; none for a document without content.
    [[nodiscard]] const Node* root() const noexcept { return root_ ? &*root_ : nullptr; }
    [[nodiscard]] const Node* at(const Path& path) const noexcept;
    // The whole document's value (aliases kept), as the last read-back found it.
    [[nodiscard]] const Value& value() const noexcept { return value_; }

    // Sets `key` of the mapping at `path` to `v`: a scalar replaces the old
    // scalar where it stands, keeping the comment after it; anything else
    // replaces the entry; a new key goes after the last entry of the mapping.
    // An empty flow mapping ("{}") becomes a block mapping with the one entry.
    Status set(const Path& path, std::string_view key, const Value& v);
    // Removes `key` from the mapping at `path`; false when it was not there.
    // A mapping left without entries is written "{}".
    Result<bool> remove(const Path& path, std::string_view key);
    // Appends an item to the sequence at `path` ("[]" becomes a block sequence).
    Status append(const Path& path, const Value& v);
    // Removes the item at `index` of the sequence at `path` (none left: "[]").
    Status remove_item(const Path& path, std::size_t index);

private:
    Document() = default;
    struct Target;
    Result<Target> resolve(const Path& path, bool want_mapping) const;
    Status splice(std::size_t from, std::size_t to, std::string_view with, Value expected, std::size_t line);
    Status replace_empty_flow(const Target& t, const Value& now, Value expected);
    KavexError refuse(std::size_t line, std::string_view why) const;

    std::string text_;
    std::string name_;
    std::optional<Node> root_;
    Value value_;
};

}  // namespace kavex::yaml
