#pragma once
// The skill archive fuzz harness: the first byte chooses how the rest is
// read (bit 0: as the downloaded archive itself, else as a tar stream that
// the harness compresses first, so that mutations reach the tar headers;
// bit 1: a skill in the folder skills/demo, else the whole repository). The
// archive is searched for the directory skill "demo" and unpacked into a
// private folder. Nothing may crash; an unpacked skill holds no link and
// nothing outside its folder; a failed unpacking, and a released one, leave
// nothing behind.

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_input.hpp"
#include "resources/skill_archive.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::fuzz {

inline std::string skill_archive_gzip(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One folder of this process for every extraction, removed when it ends.
inline const std::filesystem::path& skill_archive_scratch() {
    static const struct Scratch {
        std::filesystem::path dir;
        Scratch() {
            std::string pattern = (std::filesystem::temp_directory_path() / "kavex-skill-fuzz-XXXXXX").string();
            if (mkdtemp(pattern.data())) dir = pattern;
        }
        ~Scratch() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } scratch;
    return scratch.dir;
}

inline bool skill_archive_is_empty(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::directory_iterator(dir, ec) == std::filesystem::directory_iterator();
}

inline bool skill_archive_one_input(std::string_view bytes) {
    namespace fs = std::filesystem;
    InputCursor in(bytes);
    const std::uint8_t mode = in.byte();
    const std::string archive = (mode & 1) ? std::string(in.rest()) : skill_archive_gzip(in.rest());
    const fs::path& scratch = skill_archive_scratch();
    if (scratch.empty()) return false;

    if (auto located = resources::locate_skill_in_archive(archive, "demo")) {
        // The repository's root, or a folder of ordinary names outside .git.
        std::string_view rest = *located;
        while (!located->empty()) {
            const std::string_view piece = rest.substr(0, rest.find('/'));
            if (piece.empty() || piece == "." || piece == ".." || piece == ".git") return false;
            if (piece.size() == rest.size()) break;
            rest.remove_prefix(piece.size() + 1);
        }
    }
    const resources::RemoteSource source{"acme/demo", "", (mode & 2) ? "skills/demo" : ""};
    {
        auto extracted = resources::extract_remote_skill_archive(archive, source, scratch);
        if (!extracted) return skill_archive_is_empty(scratch);
        const fs::path root = extracted->root;
        if (root.parent_path().parent_path() != fs::canonical(scratch)) return false;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const auto status = it->symlink_status();
            if (fs::is_symlink(status)) return false;
            if (!fs::is_regular_file(status) && !fs::is_directory(status)) return false;
            const auto relative = it->path().lexically_relative(root);
            if (relative.empty() || *relative.begin() == "..") return false;
        }
        if (ec || !resources::digest_skill_tree(root)) return false;
    }
    return skill_archive_is_empty(scratch);
}

}  // namespace kavex::fuzz
