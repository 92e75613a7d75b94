#include "codex/dsh_config_lock.hpp"

#include <fmt/format.h>

#include <charconv>

#include "clients/zcode_lock.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/text_units.hpp"

namespace kavex::codex {

namespace {

constexpr std::size_t kMaxLockBytes = 16;

std::error_code create_lock(const std::filesystem::path& lock_file) {
    auto file = platform::create_new(lock_file, 0600);
    if (!file) return file.error();
    const std::string text = std::to_string(platform::process_id()) + "\n";
    if (auto ec = platform::write_all(*file, text)) {
        (void)platform::remove_file(lock_file);
        return ec;
    }
    return file->close();
}

// The lock file as read: its holder and which file it was.
struct Holder {
    std::uint64_t pid = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// None when the lock cannot be read as a process id.
std::optional<Holder> holder_of(const std::filesystem::path& lock_file) {
    auto info = platform::stat_nofollow(lock_file);
    if (!info || info->kind != platform::FileKind::regular || info->size > kMaxLockBytes) return std::nullopt;
    auto file = platform::open_read(lock_file, true);
    if (!file) return std::nullopt;
    auto opened = platform::stat_open(*file);
    if (!opened) return std::nullopt;
    auto text = platform::read_to_end_limited(*file, kMaxLockBytes + 1);
    if (!text || text->size() > kMaxLockBytes || !platform::is_valid_utf8(*text)) return std::nullopt;
    std::string_view digits = trim_unicode_space(*text);
    std::uint64_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return Holder{pid, opened->device, opened->inode};
}

// Removes the stale lock only while the path still names the file that was
// read, with the same content: another taker may have cleared it and created
// its own in between (possibly under the same, reused inode number).
std::error_code remove_stale(const std::filesystem::path& lock_file, const Holder& read) {
    auto now = holder_of(lock_file);
    if (!now || now->pid != read.pid || now->device != read.device || now->inode != read.inode)
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    return platform::remove_file(lock_file);
}

}  // namespace

DshConfigLock& DshConfigLock::operator=(DshConfigLock&& other) noexcept {
    if (this != &other) {
        if (!lock_file_.empty()) (void)platform::remove_file(lock_file_);
        lock_file_ = std::move(other.lock_file_);
        other.lock_file_.clear();
    }
    return *this;
}

DshConfigLock::~DshConfigLock() {
    if (!lock_file_.empty()) (void)platform::remove_file(lock_file_);
}

Result<DshConfigLock> acquire_dsh_config_lock(const std::filesystem::path& config_file,
                                              const std::function<void()>& before_takeover) {
    std::filesystem::path lock_file = config_file;
    lock_file += ".lock";
    std::error_code ec = create_lock(lock_file);
    if (!ec) return DshConfigLock(std::move(lock_file));
    if (ec != std::errc::file_exists) return fail(io_error(ec));

    auto holder = holder_of(lock_file);
    if (!holder || holder->pid == 0 || clients::is_process_alive(holder->pid))
        return fail(refusal_error(fmt::format(
            "DSH 配置正在使用，或无法确认配置锁的归属。请关闭正在保存配置的工具后重试。锁文件为 {}。", lock_file.string()), RefusalReason::busy));
    if (before_takeover) before_takeover();
    if (remove_stale(lock_file, *holder))
        return fail(refusal_error(fmt::format(
            "DSH 配置锁的进程 {} 已退出。请关闭其他 DSH 配置工具，确认锁未被接管后移除 {}，再重试。", holder->pid,
            lock_file.string()), RefusalReason::busy));
    if (auto again = create_lock(lock_file)) return fail(io_error(again));
    return DshConfigLock(std::move(lock_file));
}

}  // namespace kavex::codex
