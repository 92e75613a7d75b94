#pragma once
// Comment-preserving edits of JSONC client files. A caller reads the file,
// parse_jsonc, copies `current`, changes the copy, hands it to
// edit_jsonc_in_place and writes what render_jsonc_checked returns. Only the
// parts whose values differ are rewritten; everything else keeps its bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/jsonc/error.hpp"
#include "core/jsonc/tree.hpp"

namespace kavex::jsonc {

struct JsoncDocument {
    std::string source;     // the text given to parse_jsonc, unchanged
    JsoncTree tree;         // changed by the edits
    json::Value initial;    // the value of source (an object); never changed
    json::Value current;    // the value the tree stands for now (an object)
};

// Reads a JSONC text whose top value is an object.
Result<JsoncDocument> parse_jsonc(std::string_view text);

// Brings the tree to the new value (an object) with the smallest change: true
// when the tree changed, false when the value equals `current`. After a failure
// the document must be dropped.
Result<bool> edit_jsonc_in_place(JsoncDocument& doc, const json::Value& new_value);

// The text to write, handed out only when it reads back to `current`; the
// source itself when the edits in sum changed nothing.
Result<std::string> render_jsonc_checked(const JsoncDocument& doc);

// How many top-level members carry the name (decoded, compared byte for byte).
Result<std::size_t> count_jsonc_key(const JsoncDocument& doc, std::string_view name);

// --- the steps of an edit, for the tests ----------------------------------------

struct ContainerLayout {
    bool multiline = false;  // the container's own gaps hold a line feed
    std::string indent;      // for its members or elements
};

ContainerLayout detect_object_layout(const JsoncNode& object, std::string_view parent_indent);
ContainerLayout detect_array_layout(const JsoncNode& array, std::string_view parent_indent);

// The value written in pretty form, its later lines indented by `indent`, as a
// node that will stand at `depth` (the top node is depth 1).
Result<JsoncNode> render_jsonc_fragment(const json::Value& value, std::string_view indent, std::string_view newline,
                                        int depth = 1);

// Changes the node from old_value to new_value; true when it changed.
Result<bool> apply_jsonc_value(JsoncNode& node, const json::Value& old_value, const json::Value& new_value,
                               std::string_view parent_indent, std::string_view newline, int depth = 1);

}  // namespace kavex::jsonc
