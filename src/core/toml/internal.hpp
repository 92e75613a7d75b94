#pragma once
// What the parser, the renderer and the edits of the TOML document share.

#include <string>

#include "core/toml/document.hpp"

namespace kavex::toml {

// The heap-held state of a document, so that tables can find it from the root
// whatever happens to the Document handle.
struct Core {
    Table root;
    std::string bom;       // a byte-order mark the text began with
    std::string trailing;  // comment and blank lines after the last line of content
    std::string newline = "\n";  // for new lines: the style of the first line ending
    std::size_t size_hint = 0;   // the length of the parsed text, for rendering
};

// Sections are spaced this far apart, so that new ones fit between old ones.
inline constexpr std::uint64_t kPositionGap = std::uint64_t{1} << 24;

// The table as an inline table with the same keys and values.
Value to_inline_value(const Table& t);

// The decoded parts of a key as written ("a . 'b'" gives a, b) into the first
// `count` strings of names, whose room is reused; false when the text is not
// one key.
bool decode_written_key(std::string_view text, std::vector<std::string>& names, std::size_t& count);

class Renderer {
public:
    static std::string document(const Core& core);
    static std::string item_alone(const Item& item);
    static std::string value_alone(const Value& value);
};

}  // namespace kavex::toml
