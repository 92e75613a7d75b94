#include "core/atomic.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "core/file_error.hpp"
#include "core/json/reader.hpp"
#include "core/parallel.hpp"
#include "core/writer_mark.hpp"
#include "platform/clock.hpp"

namespace kavex {

namespace {

constexpr int kCreateTries = 16;
constexpr int kRenameTries = 5;

FileOps& real_ops() {
    static FileOps ops;
    return ops;
}

thread_local FileOps* current_ops = nullptr;

std::atomic<std::uint64_t> temp_counter{0};

// The existing target's permission bits, none when it is not a regular file.
std::optional<unsigned> existing_mode(const std::filesystem::path& target) {
    auto info = platform::stat_follow(target);
    if (info && info->kind == platform::FileKind::regular) return info->mode & 0777u;
    return std::nullopt;
}

bool has_parent(const std::filesystem::path& target) {
    return !target.empty() && target.has_filename();
}

constexpr std::string_view kTempMark = ".kavex-tmp-";

// The writer's mark in a name of our temporaries (".NAME.kavex-tmp-MARK-NS-N";
// older releases wrote the process id alone as the mark).
std::optional<WriterMark> temporary_owner(std::string_view name, std::string_view file_name) {
    if (!name.starts_with('.')) return std::nullopt;
    std::size_t mark = file_name.empty() ? name.rfind(kTempMark) : 1 + file_name.size();
    // A name shorter than the target's own cannot be one of its temporaries.
    if (mark == std::string_view::npos || mark < 2 || mark > name.size() ||
        name.substr(mark, kTempMark.size()) != kTempMark)
        return std::nullopt;
    if (!file_name.empty() && name.substr(1, file_name.size()) != file_name) return std::nullopt;
    auto owner = read_writer_mark(name.substr(mark + kTempMark.size()));
    if (!owner || !owner->second.starts_with('-') || owner->second.size() < 2) return std::nullopt;
    return owner->first;
}

}  // namespace

std::expected<platform::File, std::error_code> FileOps::create_new(const std::filesystem::path& p, unsigned mode) {
    return platform::create_new(p, mode);
}
std::error_code FileOps::write_all(const platform::File& f, std::string_view data) {
    return platform::write_all(f, data);
}
std::error_code FileOps::sync(const platform::File& f) { return platform::sync(f); }
std::error_code FileOps::set_length(const platform::File& f, std::uint64_t size) {
    return platform::set_length(f, size);
}
std::error_code FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return platform::rename_replace(from, to);
}
std::error_code FileOps::remove(const std::filesystem::path& p) { return platform::remove_file(p); }
std::error_code FileOps::sync_dir(const std::filesystem::path& dir) { return platform::sync_dir(dir); }
void FileOps::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

FileOps& file_ops() { return current_ops ? *current_ops : real_ops(); }

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current_ops) { current_ops = &ops; }
ScopedFileOps::~ScopedFileOps() { current_ops = previous_; }

std::string file_name_text(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !json::valid_utf8(name)) return "file";
    return name;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& dir, const std::filesystem::path& target) {
    std::string file_name = target.empty() ? std::string() : file_name_text(target);
    return remove_dead_writers_leftovers(dir, [&](std::string_view name) { return temporary_owner(name, file_name); });
}

std::size_t remove_stale_temporaries_below(const std::filesystem::path& dir, std::vector<std::filesystem::path>* folders) {
    std::size_t removed = remove_stale_temporaries(dir);
    if (folders) folders->push_back(dir);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            removed += remove_stale_temporaries(it->path());
            if (folders) folders->push_back(it->path());
        }
    return removed;
}

std::size_t remove_stale_temporaries_of_prefix(const std::filesystem::path& dir, std::string_view name_prefix) {
    return remove_dead_writers_leftovers(dir, [&](std::string_view name) -> std::optional<WriterMark> {
        if (name.size() < 1 + name_prefix.size() || name.substr(1, name_prefix.size()) != name_prefix) return std::nullopt;
        return temporary_owner(name, {});
    });
}

namespace {

// Writes the new content into the open temporary; a failure abandons the write.
using ContentWriter = std::function<Status(FileOps& ops, const platform::File& file)>;

// A target's temporary beside it, open for writing, and the bits it takes once complete.
struct Temporary {
    std::filesystem::path path;
    platform::File file;
    std::optional<unsigned> final_mode;
};

Result<Temporary> create_temporary(const std::filesystem::path& target, bool owner_only) {
    FileOps& ops = file_ops();
    std::int64_t now_ns = platform::wall_clock_ns();
    if (now_ns < 0) now_ns = 0;
    std::string prefix =
        "." + file_name_text(target) + std::string(kTempMark) + writer_mark_text() + "-" + std::to_string(now_ns) + "-";
    // A file that may hold a secret ends 0600 whatever it was: one that
    // existed wider would show the new secret to others. Any other keeps its bits.
    Temporary out;
    out.final_mode = owner_only ? std::optional<unsigned>(0600u) : existing_mode(target);
    const unsigned create_mode = out.final_mode ? 0600u : 0666u;
    const std::filesystem::path parent = target.parent_path();
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        out.path = parent / (prefix + std::to_string(temp_counter.fetch_add(1)));
        auto f = ops.create_new(out.path, create_mode);
        if (f) {
            out.file = std::move(*f);
            return out;
        }
        if (f.error() != std::errc::file_exists) return fail(file_error(target, FileStep::write, f.error()));
    }
    return fail(ErrorCode::IO, "无法分配原子写入临时文件。");
}

// `ops` is the caller's: on a thread of a group's flushes, file_ops() is not the writer's.
Status abandon(Temporary& temp, Status failure, FileOps& ops = file_ops()) {
    (void)temp.file.close();
    (void)ops.remove(temp.path);
    return failure;
}

// The temporary stays 0600 while it is written: one that a kill leaves
// behind shows its content to nobody. Once its content is on the device it
// takes its final bits (exactly 0600 whatever the umask, or the target's)
// and is closed; a failure abandons it.
Status complete_temporary(Temporary& temp, const std::filesystem::path& target, FileOps& ops) {
    const auto failed = [&](std::error_code ec) {
        return abandon(temp, fail(file_error(target, FileStep::write, ec)), ops);
    };
    if (auto ec = ops.sync(temp.file)) return failed(ec);
    if (temp.final_mode) {
        if (auto ec = platform::set_mode(temp.file, *temp.final_mode)) return failed(ec);
    }
    if (auto ec = temp.file.close()) return failed(ec);
    return {};
}

Status rename_into_place(Temporary& temp, const std::filesystem::path& target) {
    FileOps& ops = file_ops();
    std::error_code rename_ec;
    for (int attempt = 1; attempt <= kRenameTries; ++attempt) {
        rename_ec = ops.rename(temp.path, target);
        if (!rename_ec) return {};
        if (attempt < kRenameTries) ops.sleep(std::chrono::milliseconds(50 * attempt));
    }
    return abandon(temp, fail(file_error(target, FileStep::write, rename_ec)));
}

// The atomic write itself.
Status write_atomically(const std::filesystem::path& target, bool owner_only, const ContentWriter& write_content,
                        const std::function<Status()>& before_rename) {
    if (!has_parent(target)) return fail(ErrorCode::IO, "path has no parent");
    std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        if (auto ec = platform::create_dirs(parent, 0700)) return fail(file_error(parent, FileStep::create, ec));
    }
    // What a crashed write left of this file may hold what was since deleted (a secret).
    remove_stale_temporaries(parent, target);

    FileOps& ops = file_ops();
    Temporary temp = TRY(create_temporary(target, owner_only));
    if (auto written = write_content(ops, temp.file); !written) return abandon(temp, std::move(written));
    TRY(complete_temporary(temp, target, ops));
    if (before_rename) {
        if (auto checked = before_rename(); !checked) {
            (void)ops.remove(temp.path);
            return checked;
        }
    }
    TRY(rename_into_place(temp, target));

    // Makes the rename itself durable; the content already is, so a failure here changes nothing.
    (void)ops.sync_dir(parent);
    return {};
}

ContentWriter whole(const std::filesystem::path& target, std::string_view content) {
    return [&target, content](FileOps& ops, const platform::File& file) -> Status {
        if (auto ec = ops.write_all(file, content)) return fail(file_error(target, FileStep::write, ec));
        return {};
    };
}

}  // namespace

Status atomic_write(const std::filesystem::path& target, std::string_view content, bool owner_only) {
    return atomic_write_checked(target, content, owner_only, {});
}

Status atomic_write_checked(const std::filesystem::path& target, std::string_view content, bool owner_only,
                            const std::function<Status()>& before_rename) {
    return write_atomically(target, owner_only, whole(target, content), before_rename);
}

Status atomic_write_pieces(const std::filesystem::path& target, bool owner_only, const PieceProducer& produce) {
    return write_atomically(
        target, owner_only,
        [&produce, &target](FileOps& ops, const platform::File& file) -> Status {
            // The device takes what is written while the rest is made: the
            // flush at the end then waits for the last pieces only.
            constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;
            std::uint64_t unsent = 0;
            return produce([&](std::string_view piece) -> Status {
                if (auto ec = ops.write_all(file, piece)) return fail(file_error(target, FileStep::write, ec));
                unsent += piece.size();
                if (unsent >= kWritebackEvery) {
                    (void)platform::start_writeback(file);
                    unsent = 0;
                }
                return {};
            });
        },
        {});
}

struct AtomicWrites::Staged {
    Temporary temp;
    std::filesystem::path target;
};

AtomicWrites::AtomicWrites() = default;

AtomicWrites::~AtomicWrites() { discard_staged(); }

void AtomicWrites::discard_staged() {
    for (auto& staged : staged_) (void)abandon(staged.temp, {});
    staged_.clear();
}

Status AtomicWrites::write(const std::filesystem::path& target, std::string_view content, bool owner_only) {
    if (!has_parent(target)) return fail(ErrorCode::IO, "path has no parent");
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty() && !ready_.contains(parent.native())) {
        // The folders made here, each to be flushed in its own parent.
        std::vector<std::filesystem::path> missing;
        for (std::filesystem::path at = parent; !at.empty() && !platform::stat_follow(at); at = at.parent_path()) {
            missing.push_back(at);
            if (at.parent_path() == at) break;
        }
        if (auto ec = platform::create_dirs(parent, 0700)) return fail(file_error(parent, FileStep::create, ec));
        for (const auto& made : missing) note_flush(made.parent_path());
        // What crashed writes left in the folder may hold what was since deleted (a secret).
        remove_stale_temporaries(parent);
        ready_.insert(parent.native());
    }
    Temporary temp = TRY(create_temporary(target, owner_only));
    if (auto ec = file_ops().write_all(temp.file, content))
        return abandon(temp, fail(file_error(target, FileStep::write, ec)));
    // The device takes the content while the next files are written; the
    // flushes that follow then wait for it instead of each starting it.
    (void)platform::start_writeback(temp.file);
    staged_.push_back({std::move(temp), target});
    note_flush(parent);
    if (staged_.size() >= kStagedFiles) return place_staged();
    return {};
}

Status AtomicWrites::place_staged() {
    // Every content on the device before the first rename, the group's
    // flushes waited for on a few threads at once: the device takes them
    // together instead of one after the other. A failing flush abandons its
    // own temporary, and the rest go with it: the targets of the files not
    // yet renamed stay as they were.
    std::vector<Status> completed(staged_.size());
    FileOps& ops = file_ops();
    for_each_index(staged_.size(), kFlushThreads, [&](std::size_t i) {
        completed[i] = complete_temporary(staged_[i].temp, staged_[i].target, ops);
    });
    const auto failed = std::find_if(completed.begin(), completed.end(), [](const Status& s) { return !s; });
    if (failed != completed.end()) {
        std::vector<Staged> rest;
        for (std::size_t i = 0; i < staged_.size(); ++i)
            if (completed[i]) rest.push_back(std::move(staged_[i]));
        staged_ = std::move(rest);
        discard_staged();
        return std::move(*failed);
    }
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        if (auto placed = rename_into_place(staged_[i].temp, staged_[i].target); !placed) {
            // Those before it are in place.
            staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            discard_staged();
            return placed;
        }
    }
    staged_.clear();
    return {};
}

void AtomicWrites::note_flush(const std::filesystem::path& folder) {
    if (flushed_.insert(folder.native()).second) to_flush_.push_back(folder);
}

Status AtomicWrites::finish() {
    TRY(place_staged());
    // As after each atomic_write: the content is on the device already, so a
    // failure here changes nothing. A few at once, as the files' flushes.
    FileOps& ops = file_ops();
    for_each_index(to_flush_.size(), kFlushThreads, [&](std::size_t i) {
        (void)ops.sync_dir(to_flush_[i].empty() ? std::filesystem::path(".") : to_flush_[i]);
    });
    to_flush_.clear();
    flushed_.clear();
    return {};
}

Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto f = platform::open_read(path, false);
    if (!f) {
        if (f.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        return fail(file_error(path, FileStep::read, f.error()));
    }
    auto info = platform::stat_open(*f);
    if (!info) return fail(file_error(path, FileStep::read, info.error()));
    if (info->kind == platform::FileKind::directory)
        return fail(file_error(path, FileStep::read, std::make_error_code(std::errc::is_a_directory)));
    if (info->kind != platform::FileKind::regular)
        return fail(file_error(path, FileStep::read, "这不是普通文件", "请把它移走或换成普通文件后重试。"));
    auto bytes = platform::read_to_end_limited(*f, std::min(limit, std::numeric_limits<std::uint64_t>::max() - 1) + 1);
    if (!bytes) return fail(file_error(path, FileStep::read, bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> read_file_within(const std::filesystem::path& path, std::uint64_t limit,
                                     std::string_view too_large) {
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(file_error(path, FileStep::read, info.error()));
    if (info->size > limit) return refuse(too_large, RefusalReason::too_large);
    auto text = TRY(read_optional_file(path, limit));
    if (!text)
        return fail(file_error(path, FileStep::read, std::make_error_code(std::errc::no_such_file_or_directory)));
    if (text->size() > limit) return refuse(too_large, RefusalReason::too_large);
    return std::move(*text);
}

Status remove_file_if_exists(const std::filesystem::path& path) {
    auto ec = file_ops().remove(path);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(file_error(path, FileStep::remove, ec));
    return {};
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    if (auto ec = platform::create_dirs(dir, 0700)) return fail(file_error(dir, FileStep::create, ec));
    return {};
}

}  // namespace kavex
