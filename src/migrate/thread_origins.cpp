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

std::optional<std::string> row_origin(const ThreadOrigin& origin, std::string_view db, std::string_view table) {
    for (const RowOrigin& row : origin.rows)
        if (row.db == db && row.table == table) return row.provider;
    return origin.provider;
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

std::vector<MovedValue> pack_moved_lines(const std::vector<MovedLine>& lines) {
    std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> by_change;
    for (const MovedLine& line : lines) by_change[{line.before, line.after}].insert(line.line);
    std::vector<MovedValue> out;
    for (auto& [change, at] : by_change) out.push_back({change.first, change.second, {at.begin(), at.end()}});
    return out;
}

std::vector<MovedLine> unpack_moved_lines(const std::vector<MovedValue>& moved) {
    std::vector<MovedLine> out;
    for (const MovedValue& value : moved)
        for (std::uint64_t line : value.lines) out.push_back({line, value.before, value.after});
    std::sort(out.begin(), out.end(), [](const MovedLine& a, const MovedLine& b) { return a.line < b.line; });
    return out;
}

std::vector<MovedRollout> moved_again(const std::vector<MovedRollout>& earlier, std::vector<MovedRollout> now) {
    for (MovedRollout& file : now) {
        const auto first = std::find_if(earlier.begin(), earlier.end(), [&](const MovedRollout& e) { return e.name == file.name; });
        if (first == earlier.end()) continue;
        std::map<std::uint64_t, MovedLine> lines;
        for (MovedLine& line : unpack_moved_lines(first->moved)) lines.insert_or_assign(line.line, std::move(line));
        for (const MovedLine& line : unpack_moved_lines(file.moved)) {
            if (line.line >= first->lines) continue;
            auto [at, fresh] = lines.try_emplace(line.line, line);
            if (fresh) continue;
            // A line the first move wrote anew comes back whole, whatever
            // provider it holds; the first move's padding stays behind the
            // value the second replaced.
            if (at->second.after.empty()) continue;
            if (at->second.after.starts_with(line.before))
                at->second.after = line.after + at->second.after.substr(line.before.size());
            else
                at->second = line;
        }
        std::vector<MovedLine> composed;
        for (auto& [_, line] : lines) composed.push_back(std::move(line));
        file.lines = first->lines;
        file.moved = pack_moved_lines(composed);
    }
    return now;
}

Status record_thread_origins(const fs::path& home, const std::vector<ThreadOrigin>& entries) {
    if (entries.empty()) return {};
    return write_thread_origins(home, with_origins(TRY(read_thread_origins_keeping_damaged(home)), entries));
}

Status forget_thread_origins(const fs::path& home, const std::vector<std::string>& threads) {
    // A write of the record killed midway left its temporary beside it.
    const fs::path path = TRY(resolve_contained_path(home, home / kThreadOriginsName));
    remove_stale_temporaries(home, path);
    ThreadOrigins recorded = TRY(read_thread_origins_keeping_damaged(home));
    const std::size_t before = recorded.threads.size();
    recorded = without_threads(std::move(recorded), threads);
    if (recorded.threads.size() == before) return {};
    return write_thread_origins(home, recorded);
}

}  // namespace kavex::migrate
