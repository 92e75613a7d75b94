#pragma once
// The elements of a WebDAV answer (a PROPFIND's multistatus, a LOCK's
// lockdiscovery), read the one way every reader here reads them: tag by tag
// in one pass, by local name ("D:href" -> "href"), comments, sections of
// character data and processing instructions passed over whatever they
// spell. Every search starts where the one before ended, so a body of a
// million "<" costs as little as a real answer of that size.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace kavex::backup {

struct XmlTag {
    std::string_view name;  // the local name
    bool closing = false;   // "</x>"
    bool empty = false;     // "<x/>"
    std::size_t after = 0;  // where the text after the tag begins
};

// Calls `visit` with each element tag in order; `visit` returns false to stop.
void for_each_xml_tag(std::string_view xml, const std::function<bool(const XmlTag&)>& visit);

// The text from `from` up to the next tag, without the white space around it.
std::string_view xml_text_at(std::string_view xml, std::size_t from);

// What a PROPFIND answer (Depth 0) says the resource is: a collection, or
// something else (its resourcetype holds no collection element). An answer
// that names no resourcetype says nothing.
std::optional<bool> names_a_collection(std::string_view xml);

}  // namespace kavex::backup
