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
#include <vector>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "resources/library_records.hpp"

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

// The folders a write of `file` would create: its parent and every missing
// folder above it, deepest first (none when the parent exists).
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& file);
// Removes the folders in order while each is empty (rmdir takes nothing else,
// and no link): the first one that stays ends it.
void remove_empty_folders(const std::vector<std::filesystem::path>& folders);

// What a library created in the clients' homes it records in its own folder
// once the change is done: a kill in between leaves the thing unrecorded,
// hence kept, never a file or folder of the user's taken for the library's.
// A record that cannot be read counts as empty for the same reason (a damaged
// one is kept aside).
std::optional<std::string> read_created_record_text(const std::filesystem::path& path);
void keep_damaged_record_aside(const std::filesystem::path& path);
void save_created_record_text(const std::filesystem::path& path, const std::optional<std::string>& text);
template <class Record>
Record load_created_record(const std::filesystem::path& path) {
    auto text = read_created_record_text(path);
    if (!text) return {};
    auto record = json::parse_text<Record>(*text);
    if (record) return std::move(*record);
    keep_damaged_record_aside(path);
    return {};
}
// Writes the record, or removes its file when there is nothing in it. A
// failure is only logged: the change itself is done, and a record not
// brought up to date only keeps something of the library's longer.
template <class Record>
void save_created_record(const std::filesystem::path& path, const Record& record, bool empty) {
    auto text = json::to_pretty(record);
    save_created_record_text(path, empty || !text ? std::nullopt : std::optional<std::string>(std::move(*text)));
}

// Adds the folders enabling a resource made to the record at `record`.
void record_created_folders(const std::filesystem::path& record, const std::vector<std::filesystem::path>& made);
// Once a resource has gone: `folder` and the folders above it, while each is
// empty and recorded as made, are removed and leave the record.
void remove_created_folders(const std::filesystem::path& record, const std::filesystem::path& folder);

// The library files hold real values: created owner-only (0600) in owner-only
// folders (0700), written whole and atomically.
Status write_library_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kavex::resources
