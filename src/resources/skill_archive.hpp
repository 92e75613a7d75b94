#pragma once
// Reading a downloaded repository archive: a gzip stream (its first member)
// holding a tar stream (POSIX ustar with PAX and GNU extensions) whose
// entries lie under one top folder. Every entry's path is checked, whether
// the entry is used or not; links, devices and other special entries are
// never created, and what is unpacked goes into a private temporary folder
// that goes away with its owner.
//
// The tar reader is our own: an entry's exact type (a contiguous file is not
// a regular one) and the PAX global header (an entry of its own) matter to
// the checks, and it reads untrusted bytes without trusting any size in them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file.hpp"
#include "resources/skill_origin.hpp"

namespace kavex::resources {

inline constexpr std::size_t kArchiveMaxEntries = 50'000;
inline constexpr std::uint64_t kArchiveMaxBytes = 268'435'456;  // sum of entry sizes, 256 MiB
inline constexpr std::uint64_t kArchiveReadCap = kArchiveMaxBytes + 1;
inline constexpr std::uint64_t kLocateManifestMax = 131'072;    // 128 KiB

enum class TarType : std::uint8_t { regular, directory, hardlink, symlink, device, fifo, contiguous, pax_global, other };

struct TarEntry {
    std::string path;  // as stored (PAX or GNU long names applied)
    TarType type = TarType::other;
    std::uint64_t size = 0;
};

// Walks the tar entries of a gzip archive held in memory, decompressing as it
// goes, never more than `read_cap` bytes of tar stream. Failures of the data
// (corrupt gzip, a bad header, a cut-off stream) are I/O errors.
class TarReader {
public:
    TarReader(std::string_view archive, std::uint64_t read_cap = kArchiveReadCap);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // The next entry, skipping what is left of the one before; none at the end.
    Result<std::optional<TarEntry>> next();
    // Hands the current entry's data to `sink` piece by piece (regular and
    // contiguous files carry data; other entries none).
    Status read_data(const std::function<Status(std::string_view)>& sink);
    // The tar stream reached the read cap.
    [[nodiscard]] bool over_cap() const noexcept { return over_cap_; }

private:
    Status fill(char* out, std::size_t n, bool& at_end);
    Status skip(std::uint64_t n);
    Result<std::string> read_meta(std::uint64_t size);

    struct Inflater;
    Inflater* z_;
    std::uint64_t produced_ = 0;
    std::uint64_t read_cap_;
    bool over_cap_ = false;
    std::uint64_t data_left_ = 0;   // bytes of the current entry's data not yet read
    std::uint64_t padding_ = 0;     // zero bytes after them, up to the next block
    std::string buffer_;            // one piece of data in flight
};

// The texts a walk reports its limits and an unsafe path with.
struct ArchiveTexts {
    std::string_view too_many;
    std::string_view too_large;
    std::string_view unsafe;
};

// The pieces of an entry's path split at '/' and '\' (empty and later "."
// pieces dropped); none when the path is not made of ordinary names: a
// leading separator, a drive or device prefix, a ".." piece or a leading ".".
std::optional<std::vector<std::string>> archive_path_pieces(std::string_view path);

// The skill's folder in the repository found by a directory id: the folder
// named so, else the one whose SKILL.md front matter names it.
Result<std::string> locate_skill_in_archive(std::string_view archive, std::string_view skill_id);

// The source's folder of the repository unpacked into <temporary folder>/<name>.
struct ExtractedSkill {
    platform::PrivateDir folder;
    std::filesystem::path root;  // the skill folder inside, links resolved
};
// The temporary folder is made in `temp_parent`, the system's temporary folder by default.
Result<ExtractedSkill> extract_remote_skill_archive(std::string_view archive, const RemoteSource& source,
                                                    const std::filesystem::path& temp_parent = {});
// The first entry of the temporary folder, made absolute with links resolved.
Result<std::filesystem::path> find_extracted_skill_root(const std::filesystem::path& folder);

}  // namespace kavex::resources
