#pragma once
// Reads that must see a regular file, and the writes and deletes of client
// files that stand on them. Folders, links, FIFOs, sockets and devices are
// refused without being opened for a wait or followed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_buffer.hpp"
#include "core/error.hpp"

namespace kavex {

// The cap of a client file, journal or store read by a transaction: 128 MiB.
inline constexpr std::uint64_t kRestoreTargetCap = 134'217'728;

// The file's UTF-8 text, or none when nothing is at the path. Refuses (CONFIG_AMBIGUOUS)
// anything but a regular file of at most 128 MiB, growth past the cap while
// reading, and text that is not UTF-8.
Result<std::optional<std::string>> read_restore_target(const std::filesystem::path& path);
// The same checks without the UTF-8 test: the bytes, for a caller that judges them itself.
Result<std::optional<std::string>> read_restore_target_bytes(const std::filesystem::path& path);
// Whether the file holds exactly `state` (none: nothing at the path). A
// comparison of bytes: the file may be of any content and size (one whose size
// differs is never read). Refuses, as above, anything but a regular file.
Result<bool> restore_target_equals(const std::filesystem::path& path, const std::optional<std::string>& state);
// The lower-case hex SHA-256 of a regular file's bytes, read in pieces (any
// size, any content), or none when nothing is at the path.
Result<std::optional<std::string>> restore_target_sha256_hex(const std::filesystem::path& path);
// Writes the text atomically (0600 with `owner_only`, else with the file's
// own bits), or deletes the file and flushes the deletion to the device when
// no text is given. No checks: callers check the target first.
Status replace_or_remove_file(const std::filesystem::path& path, const std::optional<std::string>& text,
                              bool owner_only = true);
// Writes the text atomically (as above), or deletes the file when no text
// is given; first reads the path with read_restore_target, so a folder, link,
// oversized or non-UTF-8 file is never overwritten or deleted.
Status restore_config_file(const std::filesystem::path& path, const std::optional<std::string>& text,
                           bool owner_only = true);
// How a checked read refuses (each refusal CONFIG_AMBIGUOUS with the text given).
struct CheckedRead {
    std::uint64_t limit;
    const char* not_regular;  // not a regular file (a link included), above the limit
    const char* grew;         // grew past the limit while being read
    // A file with more than one name is refused as not regular: writing it
    // would part it from its other names, and reading it may read a file
    // planted from elsewhere.
    bool single_link = false;
};
// The road under every checked read: the path looked at without following a
// link, refused unless regular and within the limit, opened without following
// or blocking, checked again on the open file, and read to one byte past the
// limit. None when nothing is at the path.
Result<std::optional<std::string>> read_checked_file(const std::filesystem::path& path, const CheckedRead& rules);
// The file's bytes, or none when missing; a non-regular file or one above the
// limit is refused (CONFIG_AMBIGUOUS).
Result<std::optional<std::string>> read_regular_file_capped(const std::filesystem::path& path, std::uint64_t limit);
// The same into a buffer whose room can be given back (a large file worked on where it stands).
Result<std::optional<ByteBuffer>> read_regular_file_capped_bytes(const std::filesystem::path& path,
                                                                 std::uint64_t limit);
// Joins one of the resource paths a backup may name onto the root, refusing
// any other text and any link on the way from the joined path up to the root.
Result<std::filesystem::path> resolve_resource_path(const std::filesystem::path& root, std::string_view relative);
// The same for many paths below one root in a row (a restore's files): a
// folder found plain on the way up from an earlier path is taken as it was
// then, and the walk up ends there. While nothing is written below the root
// (`ResourceTree::unchanged`) a folder found missing is taken as missing too.
enum class ResourceTree { unchanged, written };
class ResourcePathResolver {
public:
    ResourcePathResolver(std::filesystem::path root, ResourceTree tree);
    ~ResourcePathResolver();
    ResourcePathResolver(const ResourcePathResolver&) = delete;
    ResourcePathResolver& operator=(const ResourcePathResolver&) = delete;
    Result<std::filesystem::path> resolve(std::string_view relative);

private:
    struct Seen;
    std::filesystem::path root_;
    std::unique_ptr<Seen> seen_;
};

}  // namespace kavex
