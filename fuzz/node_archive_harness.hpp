#pragma once
// The Node.js archive fuzz harness: the input is the downloaded archive (a
// tar stream, plain, gzip or xz compressed), unpacked into the scratch home
// for the top folder "node-v1.0.0-linux-x64". Nothing may crash; nothing
// outside the home may change; what an unpacking that succeeded left lies
// in the top folder and holds only files, folders and links that resolve
// inside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/scratch_home.hpp"
#include "platform/archive_unpack.hpp"

namespace kavex::fuzz {

inline bool node_archive_one_input(std::string_view bytes) {
    namespace fs = std::filesystem;
    constexpr std::string_view kTop = "node-v1.0.0-linux-x64";
    static const ScratchHome scratch("node-archive");
    if (!scratch.ready() || !scratch.reset()) return false;
    const fs::path archive = scratch.root() / "archive";
    if (!scratch.put(archive, bytes)) return false;
    const auto outside = scratch.outside_home();
    platform::UnpackLimits limits;
    limits.max_entries = 2'000;
    limits.max_bytes = 16 << 20;
    const bool unpacked = platform::unpack_contained_archive(archive, scratch.home(), kTop, limits).has_value();
    if (scratch.outside_home() != outside) return false;
    if (!unpacked) return true;
    std::error_code ec;
    const fs::path top = fs::weakly_canonical(scratch.home() / kTop, ec);
    for (fs::recursive_directory_iterator it(scratch.home(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto relative = it->path().lexically_relative(scratch.home());
        if (relative.empty() || *relative.begin() != kTop) return false;
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            if (!scratch_holds(top, fs::weakly_canonical(it->path(), ec)) || ec) return false;
        } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            return false;
        }
    }
    return !ec;
}

}  // namespace kavex::fuzz
