#pragma once
// Unpacking a downloaded tar archive (xz or gzip compressed) into a folder so
// that nothing it holds can reach outside that folder: every entry must lie
// under the archive's one top folder, no path may be absolute or climb with
// "..", nothing is ever created through a link (each folder on the way is
// opened without following links, each file created anew), symbolic and hard
// links must point inside, and devices, pipes and the like are refused. What
// a refused archive had unpacked stays in the folder it was unpacked into,
// which the caller owns and removes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavex::platform {

struct UnpackLimits {
    std::uint64_t max_entries = 200'000;
    std::uint64_t max_bytes = 2'147'483'648;  // of file data in all, 2 GiB
};

enum class UnpackRefusal : unsigned char {
    none,          // not refused: the folder could not be written (see `error`)
    unreadable,    // damaged, cut short, or not a tar archive of a known compression
    outside,       // a path that is absolute, climbs out, lies beside the top folder, or passes through a link
    link_outside,  // a symbolic or hard link whose target lies outside the top folder
    special,       // a device, pipe, socket or other entry that is no file, folder or link
    duplicate,     // a second entry of a name already unpacked as a file or link
    too_large,     // more entries or data than the limits allow
};

struct UnpackFailure {
    UnpackRefusal refusal = UnpackRefusal::none;
    std::string entry;     // the entry's path as the archive names it ("" when none is at fault)
    std::string detail;    // the archive library's own words, for unreadable archives
    std::error_code error;  // the system's failure when refusal is none
};

// Unpacks `archive` into the existing folder `into`, where the top folder
// `top` (one name) appears with what it holds. Files keep their permission
// bits without set-id, sticky or group and other write bits; folders are
// made searchable by their owner. `before_step` runs before every change to
// the file system (each folder, file, link made), so that tests can stop the
// unpacking at any of them.
std::expected<void, UnpackFailure> unpack_contained_archive(const std::filesystem::path& archive,
                                                            const std::filesystem::path& into, std::string_view top,
                                                            const UnpackLimits& limits = {},
                                                            const std::function<void()>& before_step = {});

}  // namespace kavex::platform
