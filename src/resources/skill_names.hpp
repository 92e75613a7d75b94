#pragma once
// The names a skill may carry: the skill folder name rule and the rule of
// file paths inside a skill that a restore can create on every platform
// (no reserved device names, no characters another system refuses, no name
// ending in a dot or space). Pure: no file-system access.

#include <string_view>

namespace kavex::resources {

// "/"-separated components, 1 to 1000 bytes, at most 17 components of 1 to
// 200 bytes each; none ".", "..", ending in a space or dot, holding a control
// character or one of \ : < > " | ? *, or a reserved device name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, any case, before its first dot).
bool is_portable_relative_path(std::string_view text) noexcept;

// 1 to 100 bytes of ASCII letters, digits, ".", "-" and "_", not starting with ".".
bool is_skill_dir_name(std::string_view name) noexcept;
// A skill folder name that is also a portable path.
bool is_valid_skill_dir_name(std::string_view name) noexcept;

// A character below U+0020 or in U+007F..U+009F.
bool is_control_char(char32_t c) noexcept;

}  // namespace kavex::resources
