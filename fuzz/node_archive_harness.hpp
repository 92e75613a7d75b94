#pragma once
// The Node.js archive fuzz harness: the input is the downloaded archive (a
// tar stream, plain, gzip or xz compressed), unpacked into a fresh folder
// for the top folder "node-v1.0.0-linux-x64". Nothing may crash; nothing
// may appear beside the folder it was unpacked into; what an unpacking that
// succeeded left lies in the top folder and holds only files, folders and
// links that resolve inside it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/archive_unpack.hpp"

namespace kavex::fuzz {

// One folder of this process for every unpacking, removed when it ends.
inline const std::filesystem::path& node_archive_scratch() {
    static const struct Scratch {
        std::filesystem::path dir;
        Scratch() {
            std::string pattern = (std::filesystem::temp_directory_path() / "kavex-node-fuzz-XXXXXX").string();
            if (mkdtemp(pattern.data())) dir = pattern;
        }
        ~Scratch() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } scratch;
    return scratch.dir;
}

inline bool node_archive_one_input(std::string_view bytes) {
    namespace fs = std::filesystem;
    constexpr std::string_view kTop = "node-v1.0.0-linux-x64";
    const fs::path& scratch = node_archive_scratch();
    if (scratch.empty()) return false;
    const fs::path archive = scratch / "archive";
    const fs::path into = scratch / "into";
    std::error_code ec;
    fs::remove_all(into, ec);
    fs::create_directory(into, ec);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    platform::UnpackLimits limits;
    limits.max_entries = 2'000;
    limits.max_bytes = 16 << 20;
    const bool unpacked = platform::unpack_contained_archive(archive, into, kTop, limits).has_value();

    bool fine = true;
    // Only the archive and the folder it was unpacked into, whatever happened.
    for (const auto& e : fs::directory_iterator(scratch, ec))
        fine = fine && (e.path() == archive || e.path() == into);
    if (unpacked) {
        const fs::path top = fs::weakly_canonical(into / kTop, ec);
        for (fs::recursive_directory_iterator it(into, ec), end; fine && !ec && it != end; it.increment(ec)) {
            const auto status = it->symlink_status();
            const auto relative = it->path().lexically_relative(into);
            if (relative.empty() || *relative.begin() != kTop) fine = false;
            if (fs::is_symlink(status)) {
                const auto relative_target = fs::weakly_canonical(it->path(), ec).lexically_relative(top);
                fine = fine && !ec && !relative_target.empty() && *relative_target.begin() != "..";
            } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
                fine = false;
            }
        }
    }
    fs::remove_all(into, ec);
    return fine;
}

}  // namespace kavex::fuzz
