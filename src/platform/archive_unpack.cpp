#include "platform/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file.hpp"
#include "platform/system_error.hpp"

namespace kavex::platform {

namespace {

namespace fs = std::filesystem;

using Components = std::vector<std::string>;

// The most links one symbolic link may pass through while it is resolved (as
// the kernel allows).
constexpr int kMaxLinkHops = 40;

std::unexpected<UnpackFailure> refused(UnpackRefusal why, std::string entry, std::string detail = {}) {
    return std::unexpected(UnpackFailure{why, std::move(entry), std::move(detail), {}});
}

std::unexpected<UnpackFailure> failed(std::error_code ec, std::string entry) {
    return std::unexpected(UnpackFailure{UnpackRefusal::none, std::move(entry), {}, ec});
}

// The named steps of a relative path ("." and empty steps dropped); none when
// the path is absolute or holds a "..".
std::optional<Components> plain_steps(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    Components out;
    while (!path.empty()) {
        const auto cut = path.find('/');
        const std::string_view step = path.substr(0, cut);
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
        if (step.empty() || step == ".") continue;
        if (step == "..") return std::nullopt;
        out.emplace_back(step);
    }
    return out;
}

// A link's target resolved by its words alone from the folder `from`; none
// when it climbs above the top folder (the first step) or is absolute.
bool lexically_inside(const Components& from, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    Components at = from;
    while (!target.empty()) {
        const auto cut = target.find('/');
        const std::string_view step = target.substr(0, cut);
        target = cut == std::string_view::npos ? std::string_view() : target.substr(cut + 1);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            if (at.size() <= 1) return false;
            at.pop_back();
        } else {
            at.emplace_back(step);
        }
    }
    return true;
}

class Unpacker {
public:
    Unpacker(const fs::path& into, std::string_view top, const UnpackLimits& limits,
             const std::function<void()>& before_step)
        : into_(into), top_(top), limits_(limits), before_step_(before_step) {}

    std::expected<void, UnpackFailure> run(const fs::path& archive_path) {
        auto root = open_directory(into_);
        if (!root) return failed(root.error(), "");
        root_ = std::move(*root);
        std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
        if (!a) return failed(std::make_error_code(std::errc::not_enough_memory), "");
        archive_read_support_filter_xz(a.get());
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
        if (archive_read_open_filename(a.get(), archive_path.c_str(), 65'536) != ARCHIVE_OK)
            return refused(UnpackRefusal::unreadable, "", library_words(a.get()));
        std::uint64_t entries = 0;
        while (true) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return refused(UnpackRefusal::unreadable, "", library_words(a.get()));
            if (++entries > limits_.max_entries) return refused(UnpackRefusal::too_large, "");
            if (auto one = unpack_entry(a.get(), entry); !one) return one;
        }
        if (entries == 0) return refused(UnpackRefusal::unreadable, "", "the archive holds no entry");
        for (const auto& [link, name] : links_)
            if (!resolves_inside(link)) return refused(UnpackRefusal::link_outside, name);
        // What was written reaches the disk before the caller moves it into place.
        if (::syncfs(root_.fd()) != 0) return failed(last_error(), "");
        return {};
    }

private:
    static std::string library_words(archive* a) {
        const char* words = archive_error_string(a);
        return words ? words : "";
    }

    void step() const {
        if (before_step_) before_step_();
    }

    // The folder holding the entry's last step, each step on the way opened
    // without following a link; missing folders are made (as tar archives may
    // leave out the entries of folders) when `make` says so.
    std::expected<File, std::error_code> open_parent(const Components& steps, bool make) {
        File at;
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            const File& parent = i == 0 ? root_ : at;
            auto next = open_directory_at(parent, steps[i]);
            if (!next && next.error() == std::errc::no_such_file_or_directory && make) {
                step();
                if (auto ec = make_directory_at(parent, steps[i], 0755); ec && ec != std::errc::file_exists)
                    return std::unexpected(ec);
                next = open_directory_at(parent, steps[i]);
            }
            if (!next) return std::unexpected(next.error());
            at = std::move(*next);
        }
        return at;
    }

    std::expected<void, UnpackFailure> unpack_entry(archive* a, archive_entry* entry) {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        auto steps = plain_steps(name);
        if (!steps || steps->empty() || (*steps)[0] != top_) return refused(UnpackRefusal::outside, name);
        const char* hard_target = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        if (!hard_target && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return refused(UnpackRefusal::special, name);
        if (steps->size() == 1) {
            // The top folder itself.
            if (hard_target || type != AE_IFDIR) return refused(UnpackRefusal::outside, name);
            return make_folder(root_, top_, name);
        }
        auto parent = open_parent(*steps, true);
        if (!parent) {
            // A link or a file where a folder of the path must be.
            if (parent.error() == std::errc::too_many_symbolic_link_levels || parent.error() == std::errc::not_a_directory)
                return refused(UnpackRefusal::outside, name);
            return failed(parent.error(), name);
        }
        const std::string& leaf = steps->back();
        if (hard_target) return make_hard_link(*parent, leaf, hard_target, name);
        if (type == AE_IFDIR) return make_folder(*parent, leaf, name);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            Components folder(steps->begin(), steps->end() - 1);
            if (!target || !lexically_inside(folder, target)) return refused(UnpackRefusal::link_outside, name);
            step();
            if (::symlinkat(target, parent->fd(), leaf.c_str()) != 0) {
                if (errno == EEXIST) return refused(UnpackRefusal::duplicate, name);
                return failed(last_error(), name);
            }
            links_.emplace_back(*steps, name);
            return {};
        }
        return write_file(a, entry, *parent, leaf, name);
    }

    std::expected<void, UnpackFailure> make_folder(const File& parent, const std::string& leaf, const std::string& name) {
        step();
        auto ec = make_directory_at(parent, leaf, 0755);
        if (!ec) return {};
        if (ec != std::errc::file_exists) return failed(ec, name);
        // Made before for an entry inside it, or named twice: fine when it is a folder.
        auto info = stat_at_nofollow(parent, leaf.c_str());
        if (!info || info->kind != FileKind::directory) return refused(UnpackRefusal::duplicate, name);
        return {};
    }

    std::expected<void, UnpackFailure> make_hard_link(const File& parent, const std::string& leaf,
                                                      std::string_view target, const std::string& name) {
        auto steps = plain_steps(target);
        if (!steps || steps->size() < 2 || (*steps)[0] != top_) return refused(UnpackRefusal::link_outside, name);
        auto target_parent = open_parent(*steps, false);
        if (!target_parent) return refused(UnpackRefusal::link_outside, name);
        // Only a file unpacked before: a hard link to a folder or a link is no file of the archive.
        auto info = stat_at_nofollow(*target_parent, steps->back().c_str());
        if (!info || info->kind != FileKind::regular) return refused(UnpackRefusal::link_outside, name);
        step();
        if (::linkat(target_parent->fd(), steps->back().c_str(), parent.fd(), leaf.c_str(), 0) != 0) {
            if (errno == EEXIST) return refused(UnpackRefusal::duplicate, name);
            return failed(last_error(), name);
        }
        return {};
    }

    std::expected<void, UnpackFailure> write_file(archive* a, archive_entry* entry, const File& parent,
                                                  const std::string& leaf, const std::string& name) {
        const std::int64_t declared = archive_entry_size(entry);
        if (declared < 0) return refused(UnpackRefusal::unreadable, name);
        bytes_ += static_cast<std::uint64_t>(declared);
        if (bytes_ > limits_.max_bytes) return refused(UnpackRefusal::too_large, name);
        step();
        const int fd = ::openat(parent.fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) return refused(UnpackRefusal::duplicate, name);
            return failed(last_error(), name);
        }
        File out(fd);
        while (true) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return refused(UnpackRefusal::unreadable, name, library_words(a));
            if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared))
                return refused(UnpackRefusal::unreadable, name);
            const char* bytes = static_cast<const char*>(block);
            while (size > 0) {
                const ssize_t n = ::pwrite(out.fd(), bytes, size, offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return failed(last_error(), name);
                }
                bytes += n;
                size -= static_cast<std::size_t>(n);
                offset += n;
            }
        }
        // A sparse end holds no block: the length comes from the header.
        if (::ftruncate(out.fd(), declared) != 0) return failed(last_error(), name);
        const auto mode = (static_cast<unsigned>(archive_entry_perm(entry)) & 0755u) | 0400u;
        if (auto ec = set_mode(out, mode)) return failed(ec, name);
        if (auto ec = out.close()) return failed(ec, name);
        return {};
    }

    // Follows the link where it lies, through every link on its way, as the
    // system would once the folder is in place: it must never leave the top
    // folder. Steps that do not exist are taken by their words.
    bool resolves_inside(const Components& link) const {
        Components at(link.begin(), link.end() - 1);
        std::vector<std::string> pending;  // the steps still to walk, last first
        auto push_target = [&pending](std::string_view target) {
            std::vector<std::string> steps;
            while (!target.empty()) {
                const auto cut = target.find('/');
                steps.emplace_back(target.substr(0, cut));
                target = cut == std::string_view::npos ? std::string_view() : target.substr(cut + 1);
            }
            pending.insert(pending.end(), steps.rbegin(), steps.rend());
        };
        std::error_code ec;
        std::string target = fs::read_symlink(path_of(link), ec).string();
        if (ec) return false;
        int hops = 1;
        if (target.empty() || target.front() == '/') return false;
        push_target(target);
        bool walked_off = false;  // a step that does not exist: the rest are words only
        while (!pending.empty()) {
            std::string step = std::move(pending.back());
            pending.pop_back();
            if (step.empty() || step == ".") continue;
            if (step == "..") {
                if (at.size() <= 1) return false;
                at.pop_back();
                continue;
            }
            at.push_back(step);
            if (walked_off) continue;
            const auto status = fs::symlink_status(path_of(at), ec);
            if (ec || status.type() == fs::file_type::not_found) {
                walked_off = true;
                continue;
            }
            if (status.type() != fs::file_type::symlink) continue;
            if (++hops > kMaxLinkHops) return false;
            target = fs::read_symlink(path_of(at), ec).string();
            if (ec || target.empty() || target.front() == '/') return false;
            at.pop_back();
            push_target(target);
        }
        return true;
    }

    fs::path path_of(const Components& steps) const {
        fs::path p = into_;
        for (const auto& s : steps) p /= s;
        return p;
    }

    fs::path into_;
    std::string top_;
    UnpackLimits limits_;
    const std::function<void()>& before_step_;
    File root_;
    std::uint64_t bytes_ = 0;
    std::vector<std::pair<Components, std::string>> links_;  // each symbolic link and its entry's name
};

}  // namespace

std::expected<void, UnpackFailure> unpack_contained_archive(const fs::path& archive, const fs::path& into,
                                                            std::string_view top, const UnpackLimits& limits,
                                                            const std::function<void()>& before_step) {
    if (top.empty() || top == "." || top == ".." || top.find('/') != std::string_view::npos)
        return refused(UnpackRefusal::outside, std::string(top));
    Unpacker unpacker(into, top, limits, before_step);
    return unpacker.run(archive);
}

}  // namespace kavex::platform
