#include "clients/zcode_lock.hpp"

#include <atomic>
#include <climits>
#include <optional>
#include <thread>
#include <vector>

#include "clients/client_files.hpp"
#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "platform/file.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> g_counter{0};

bool owner_name(const std::string& name) {
    return platform::is_valid_utf8(name) && name.size() >= 6 && name.starts_with("owner-") && name.ends_with(".json");
}

std::optional<std::uint64_t> owner_pid_of_content(std::string_view text) {
    auto doc = json::parse_json_value(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* pid = doc->get("pid");
    const std::uint64_t* value = pid ? pid->if_u64() : nullptr;
    if (!value) return std::nullopt;
    return *value;
}

// "owner-<pid>-<created>-<counter>.json": the process id the token starts with.
std::optional<std::uint64_t> owner_pid_of_name(std::string_view name) {
    name.remove_prefix(std::string_view("owner-").size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return pid;
}

std::optional<std::vector<std::string>> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        out.push_back(it->path().filename().string());
    }
    if (ec) return std::nullopt;
    return out;
}

// Removes the folder only while it is an empty folder.
void remove_dir(const fs::path& dir) {
    auto info = platform::stat_nofollow(dir);
    std::error_code ec;
    if (info && info->kind == platform::FileKind::directory) fs::remove(dir, ec);
}

void release(const fs::path& owner, const fs::path& dir) {
    (void)platform::remove_file(owner);
    remove_dir(dir);
}

// Clears a lock whose holder has ended, or an empty folder left for 100 ms.
void clear_if_stale(const fs::path& dir) {
    auto info = platform::stat_nofollow(dir);
    if (!info || info->kind != platform::FileKind::directory) return;
    auto names = entries_of(dir);
    if (!names) return;
    if (names->empty()) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (now >= info->mtime_ns && now - info->mtime_ns >= 100'000'000) remove_dir(dir);
        return;
    }
    if (names->size() != 1 || !owner_name(names->front())) return;
    const fs::path owner = dir / names->front();
    auto owner_info = platform::stat_nofollow(owner);
    if (!owner_info || owner_info->size > 4096 || owner_info->kind == platform::FileKind::directory ||
        owner_info->kind == platform::FileKind::symlink)
        return;
    auto file = platform::open_read(owner, true);
    if (!file) return;
    auto text = platform::read_to_end_limited(*file, 4096);
    if (!text) return;
    // An owner that never got to write its content (ended between creating
    // the file and writing it) is judged by the process named in the file's
    // name; otherwise that lock would stand for good.
    std::optional<std::uint64_t> pid = owner_pid_of_content(*text);
    if (!pid) pid = owner_pid_of_name(names->front());
    if (!pid || *pid == 0 || is_process_alive(*pid)) return;
    if (!platform::remove_file(owner)) remove_dir(dir);
}

}  // namespace

ZcodeLockGuard::ZcodeLockGuard(ZcodeLockGuard&& other) noexcept
    : lock_dir_(std::move(other.lock_dir_)), owner_file_(std::move(other.owner_file_)) {
    other.lock_dir_.clear();
    other.owner_file_.clear();
}

ZcodeLockGuard::~ZcodeLockGuard() {
    if (!owner_file_.empty()) release(owner_file_, lock_dir_);
}

bool is_process_alive(std::uint64_t pid) {
    if (pid > 4294967295ull) return true;
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
    return platform::process_exists(static_cast<int>(pid));
}

Result<ZcodeLockGuard> acquire_zcode_lock(const fs::path& config_file, std::chrono::nanoseconds wait) {
    fs::path dir = config_file;
    dir += ".lock";
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    if (wall.count() < 0) return fail(refusal_error("系统时间无效，无法获取 ZCode 配置锁。", RefusalReason::system_unavailable));
    const auto created_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    const auto pid = static_cast<std::uint64_t>(platform::process_id());
    const std::string token =
        std::to_string(pid) + "-" + std::to_string(created_at) + "-" + std::to_string(g_counter.fetch_add(1));
    const std::string name = "owner-" + token + ".json";
    const fs::path owner = dir / name;
    const std::string content =
        "{\"pid\":" + std::to_string(pid) + ",\"createdAt\":" + std::to_string(created_at) + ",\"token\":\"" + token + "\"}";
    const auto deadline = std::chrono::steady_clock::now() + wait;

    while (true) {
        std::error_code made;
        const bool created = fs::create_directory(dir, made);
        if (created) {
            auto file = platform::create_new(owner, 0600);
            if (!file) {
                remove_dir(dir);
                return fail(refusal_error("无法创建 ZCode 配置锁。", RefusalReason::system_unavailable));
            }
            // Through the file calls a test may replace: a kill test ends a
            // holder right here, with its owner file still empty.
            if (file_ops().write_all(*file, content)) {
                release(owner, dir);
                return fail(refusal_error("无法写入 ZCode 配置锁。", RefusalReason::system_unavailable));
            }
            (void)file->close();
            auto names = entries_of(dir);
            if (!names) {
                release(owner, dir);
                return fail(refusal_error("无法检查 ZCode 配置锁。", RefusalReason::system_unavailable));
            }
            std::vector<std::string> owners;
            for (auto& n : *names)
                if (owner_name(n)) owners.push_back(n);
            if (owners.size() == 1 && owners.front() == name) return ZcodeLockGuard(dir, owner);
            release(owner, dir);
        } else if (!made || made == std::errc::file_exists) {
            clear_if_stale(dir);
        } else {
            return fail(refusal_error("无法获取 ZCode 配置锁。", RefusalReason::system_unavailable));
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail(refusal_error("ZCode 配置正被使用，请稍后重试。", RefusalReason::busy));
        std::this_thread::sleep_for(25ms);
    }
}

}  // namespace kavex::clients
