#pragma once
// The file layer under the resource libraries: what a path is when looked at
// without following a link, and the capped, checked reads of library and
// client files. Each library names its own refusals; a link, a folder, a FIFO
// or device and an oversized file are never opened for a wait, followed or
// read past their cap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace kavex::resources {

enum class EntryKind : std::uint8_t { missing, file, directory, link, other };

// The path itself (a link is not followed); an I/O error for anything but "missing".
Result<EntryKind> entry_kind(const std::filesystem::path& path);

// How a checked read refuses; every refusal is CONFIG_AMBIGUOUS with the text given.
struct TextRead {
    std::uint64_t limit;
    std::string_view link;         // a symbolic link at the path
    std::string_view not_regular;  // a folder, FIFO, socket or device
    std::string_view too_large;    // above the limit (also when it grew past it while read)
    std::string_view not_utf8;     // empty: bytes that are not UTF-8 are an IO error
};

// Refuses the path by the rules unless it is missing or a regular file (a missing path is fine).
Status check_text_target(const std::filesystem::path& path, const TextRead& rules);
// The file's UTF-8 text, or none when nothing is at the path.
Result<std::optional<std::string>> read_checked_text(const std::filesystem::path& path, const TextRead& rules);

// An I/O error for a failed system call, success otherwise.
Status io_status(std::error_code ec);

// The path as text, every ill-formed sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The library files hold real values: created owner-only (0600) in owner-only
// folders (0700), written whole and atomically.
Status write_library_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kavex::resources
