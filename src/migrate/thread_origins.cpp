#include "migrate/thread_origins.hpp"

#include <algorithm>
#include <set>

#include "core/atomic.hpp"
#include "core/damaged_file.hpp"
#include "migrate/contained_path.hpp"

namespace kavex::migrate {

namespace {

constexpr std::uint64_t kOriginsLimit = 64ull * 1024 * 1024;

struct Read {
    fs::path path;
    std::optional<std::string> text;
    std::optional<ThreadOrigins> origins;  // none: the text is not a record of ours
};

Result<Read> read_record(const fs::path& home) {
    Read out;
    out.path = TRY(resolve_contained_path(home, home / kThreadOriginsName));
    out.text = TRY(read_optional_file(out.path, kOriginsLimit));
    if (!out.text) {
        out.origins.emplace();
        return out;
    }
    auto parsed = json::parse_text<ThreadOrigins>(*out.text);
    if (out.text->size() <= kOriginsLimit && parsed && parsed->format_version == kThreadOriginsFormat)
        out.origins = std::move(*parsed);
    return out;
}

}  // namespace

Result<ThreadOrigins> read_thread_origins(const fs::path& home) {
    Read read = TRY(read_record(home));
    if (!read.origins) return refuse(kThreadOriginsUnreadable, RefusalReason::record_damaged);
    return std::move(*read.origins);
}

Result<ThreadOrigins> read_thread_origins_keeping_damaged(const fs::path& home) {
    Read read = TRY(read_record(home));
    if (read.origins) return std::move(*read.origins);
    (void)TRY(move_damaged_aside(read.path));
    return ThreadOrigins{};
}

Status write_thread_origins(const fs::path& home, const ThreadOrigins& origins) {
    const fs::path path = TRY(resolve_contained_path(home, home / kThreadOriginsName));
    if (origins.threads.empty()) return remove_file_if_exists(path);
    auto text = json::to_pretty(origins);
    if (!text) return fail(internal_error(text.error().message));
    return atomic_write(path, *text, true);
}

std::map<std::string, ThreadOrigin> origins_by_thread(const ThreadOrigins& origins) {
    std::map<std::string, ThreadOrigin> out;
    for (const ThreadOrigin& o : origins.threads) out.insert_or_assign(o.thread, o);
    return out;
}

ThreadOrigins with_origins(ThreadOrigins origins, const std::vector<ThreadOrigin>& entries) {
    std::set<std::string> replaced;
    for (const ThreadOrigin& e : entries) replaced.insert(e.thread);
    std::erase_if(origins.threads, [&](const ThreadOrigin& o) { return replaced.contains(o.thread); });
    origins.threads.insert(origins.threads.end(), entries.begin(), entries.end());
    return origins;
}

ThreadOrigins without_threads(ThreadOrigins origins, const std::vector<std::string>& threads) {
    const std::set<std::string> gone(threads.begin(), threads.end());
    std::erase_if(origins.threads, [&](const ThreadOrigin& o) { return gone.contains(o.thread); });
    return origins;
}

}  // namespace kavex::migrate
