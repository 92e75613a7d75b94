/*
 * Decides by string checks alone whether a skill's folder name or inner path is acceptable. The
 * path check cuts the text at each slash and hands the pieces to the component check, which ends
 * with the device-name check; the first refusal ends the walk.
 */
#include "resources/skill_names.hpp"

#include "core/text.hpp"

namespace kavex::resources {

namespace {

constexpr std::size_t kPathMaxBytes = 1000;
constexpr std::size_t kMaxComponents = 17;
constexpr std::size_t kComponentMaxBytes = 200;

bool is_reserved_device_stem(std::string_view component) {
    // Without a dot, find gives npos and the whole component is the stem, so "con" and
    // "con.tar.gz" both yield "con".
    const std::string_view stem = component.substr(0, component.find('.'));
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
        if (ascii_iequals(stem, name)) return true;
    // The size test must come first, as it makes stem[3] readable; "COM0" and "COM10" are not
    // reserved.
    return stem.size() == 4 && (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool is_portable_component(std::string_view c) {
    if (c.empty() || c.size() > kComponentMaxBytes || c == "." || c == "..") return false;
    if (c.back() == ' ' || c.back() == '.') return false;
    for (std::size_t i = 0; i < c.size();) {
        // The loop has no increment of its own and relies on utf8_next to move i forward.
        const char32_t ch = utf8_next(c, i);
        if (is_control_char(ch)) return false;
        switch (ch) {
            case U'\\': case U':': case U'<': case U'>': case U'"': case U'|': case U'?': case U'*': return false;
            default: break;
        }
    }
    return !is_reserved_device_stem(c);
}

}  // namespace

bool is_control_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_portable_relative_path(std::string_view text) noexcept {
    if (text.empty() || text.size() > kPathMaxBytes) return false;
    std::size_t components = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (++components > kMaxComponents) return false;
        // A leading, trailing or doubled slash gives an empty component, refused here: "a/" yields
        // "a", then "".
        if (!is_portable_component(text.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_skill_dir_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_valid_skill_dir_name(std::string_view name) noexcept {
    // The second check still matters: "nul.txt" and "skill." both pass the first.
    return is_skill_dir_name(name) && is_portable_relative_path(name);
}

}  // namespace kavex::resources
