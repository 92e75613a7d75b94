/*
 * Scans markup text forward once and hands element tags to a callback, which can end the scan
 * early. The tag names are views into the caller's text, so that text must outlive them. The
 * collection check is such a callback, keeping its state in locals; text reading stands apart and
 * takes an offset such as a tag's `after`.
 */
#include "backup/dav_xml.hpp"

#include "core/text.hpp"

namespace kavex::backup {

void for_each_xml_tag(std::string_view xml, const std::function<bool(const XmlTag&)>& visit) {
    std::size_t at = xml.find('<');
    while (at != std::string_view::npos) {
        std::string_view opener;
        std::string_view closer;
        if (at + 1 < xml.size() && (xml[at + 1] == '!' || xml[at + 1] == '?')) {
            const std::string_view rest = xml.substr(at);
            if (rest.starts_with("<!--")) opener = "<!--", closer = "-->";
            else if (rest.starts_with("<![CDATA[")) opener = "<![CDATA[", closer = "]]>";
            else if (rest.starts_with("<?")) opener = "<?", closer = "?>";
        }
        if (!closer.empty()) {
            // Searching behind the opener keeps "<!-->" from closing itself with its own dashes.
            const std::size_t end = xml.find(closer, at + opener.size());
            if (end == std::string_view::npos) return;
            at = xml.find('<', end + closer.size());
            continue;
        }
        // A "<" before the tag's ">" begins the next tag: XML allows none inside one.
        const std::size_t end = xml.find_first_of("<>", at + 1);
        if (end == std::string_view::npos) return;
        if (xml[end] == '<') {
            at = end;
            continue;
        }
        std::string_view inside = xml.substr(at + 1, end - at - 1);
        // Moved on before the checks below, so that `continue` cannot meet the same tag again.
        at = xml.find('<', end + 1);
        // Declarations such as "<!DOCTYPE x>" matched no opener above and are dropped here.
        if (inside.empty() || inside.front() == '!') continue;
        XmlTag tag;
        tag.closing = inside.front() == '/';
        if (tag.closing) inside.remove_prefix(1);
        tag.empty = !tag.closing && inside.ends_with('/');
        // Attributes go before the prefix does, so a colon in a value cannot be taken for the
        // prefix's: "D:collection/" gives "D:collection", then "collection".
        std::string_view name = inside.substr(0, inside.find_first_of(" \t\r\n/"));
        if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        tag.name = name;
        tag.after = end + 1;
        if (!visit(tag)) return;
    }
}

std::string_view xml_text_at(std::string_view xml, std::size_t from) {
    // `substr` throws for a start beyond the end.
    if (from > xml.size()) return {};
    const std::size_t end = xml.find('<', from);
    return trim_unicode_space(xml.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// The first resourcetype that is empty or closed decides; one left open to the end gives nullopt.
std::optional<bool> names_a_collection(std::string_view xml) {
    bool in_type = false;
    bool collection = false;
    std::optional<bool> said;
    for_each_xml_tag(xml, [&](const XmlTag& tag) {
        if (tag.name == "resourcetype") {
            if (tag.closing) {
                said = collection;
                return false;
            }
            if (tag.empty) {
                said = false;
                return false;
            }
            in_type = true;
        } else if (in_type && !tag.closing && tag.name == "collection") {
            collection = true;
        }
        return true;
    });
    return said;
}

}  // namespace kavex::backup
