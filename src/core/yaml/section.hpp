#pragma once
// One top-level section of a YAML file replaced by lines: the section is found
// by its key at the start of a line, serialised on its own in block style and
// spliced in place of its old lines, and the new text must read back as the
// whole document it should be. Every byte outside the section stays. A section
// that holds comments, anchors, aliases, tags or flow mappings is refused,
// since its new text could not keep them.
//
// Every refusal is CONFIG_AMBIGUOUS with the caller's message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/yaml/value.hpp"

namespace kavex::yaml {

enum class SectionMode : bool { Write, Restore };

struct SectionRange {
    std::size_t start = 0;
    std::size_t end = 0;
};

// A file read before a write: no tabs, no document markers, one document whose
// root is a mapping (null or blank: the empty mapping).
Result<Value> read_yaml_document(std::string_view text, std::string_view message);
// A recorded content read for a restore (absent or blank: the empty mapping).
Result<Value> read_recorded_yaml(const std::optional<std::string>& content, std::string_view message);

// The byte range of the lines of the top-level section `key`; none when the
// file has no such section.
Result<std::optional<SectionRange>> find_yaml_section(std::string_view text, std::string_view key, SectionMode mode,
                                                      std::string_view message);

// The text with the section `key` serialised from `document` (the whole root
// mapping as it must read afterwards) in place of the old one.
Result<std::string> replace_yaml_section(std::string_view text, std::string_view key, const Value& document,
                                         SectionMode mode, std::string_view message);

}  // namespace kavex::yaml
