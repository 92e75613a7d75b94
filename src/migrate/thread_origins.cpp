/*
 * Keeps a record, stored under a home directory, of the provider each thread came from and the
 * rollout lines a move changed in its files. Recording moves reads that record, merges each move
 * with what is known of its thread and writes the whole record back. Taking moves back follows the
 * same read, change and write path, but steps a thread back by one move or drops its entry. The
 * functions between the reads and the writes work on values in memory, and nothing is held between
 * calls.
 */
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

// A missing file gives an empty record. Text over the limit, text that does not parse and a record
// of another format version all leave origins unset, so callers can tell damage from absence.
// Failures to resolve or read the path are returned as errors, not as damage.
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

// Starts over with an empty record when the stored one is damaged, but only once the damaged file
// has been moved aside; if that fails, the error is returned and no caller goes on to write over
// it.
Result<ThreadOrigins> read_thread_origins_keeping_damaged(const fs::path& home) {
    Read read = TRY(read_record(home));
    if (read.origins) return std::move(*read.origins);
    (void)TRY(move_damaged_aside(read.path));
    return ThreadOrigins{};
}

Status write_thread_origins(const fs::path& home, const ThreadOrigins& origins) {
    const fs::path path = TRY(resolve_contained_path(home, home / kThreadOriginsName));
    // An empty record is stored as no file at all, which read_record turns back into an empty
    // record.
    if (origins.threads.empty()) return remove_file_if_exists(path);
    auto text = json::to_pretty(origins);
    if (!text) return fail(internal_error(text.error().message));
    return atomic_write(path, *text, true);
}

// An entry for the exact db and table wins over the thread's own provider.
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

// Old entries of the named threads are erased before the new ones are appended, so a replaced
// thread moves to the end of the list.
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

// Composes two moves of the same files into one change, from the text before the first move to the
// text after the second, so that undoing it needs no step in between.
std::vector<MovedRollout> moved_again(const std::vector<MovedRollout>& earlier, std::vector<MovedRollout> now) {
    for (MovedRollout& file : now) {
        const auto first = std::find_if(earlier.begin(), earlier.end(), [&](const MovedRollout& e) { return e.name == file.name; });
        if (first == earlier.end()) {
            // A rollout begun since the first move: all of it was written
            // since, and the way back routes every line of it home.
            if (!earlier.empty()) file = {file.name, 0, {}};
            continue;
        }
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
            // The same move again (one killed after its record, retried): the
            // record already holds what it writes.
            if (at->second.after == line.after) continue;
            // With a first change of a to "bb" plus two spaces and a second of "bb" to "cc", the
            // result is a to "cc" plus two spaces. If the recorded text does not start with what
            // the second move found, the second change replaces the first.
            if (at->second.after.starts_with(line.before))
                at->second.after = line.after + at->second.after.substr(line.before.size());
            else
                at->second = line;
        }
        std::vector<MovedLine> composed;
        for (auto& [_, line] : lines) composed.push_back(std::move(line));
        // The first move's count stays the boundary, so a third move still treats later lines as
        // added since.
        file.lines = first->lines;
        file.moved = pack_moved_lines(composed);
    }
    // A rollout the first move changed and this one does not see stays recorded.
    for (const MovedRollout& file : earlier)
        if (std::none_of(now.begin(), now.end(), [&](const MovedRollout& n) { return n.name == file.name; }))
            now.push_back(file);
    return now;
}

// Gives the record as it stood when the thread was at this provider: unchanged if that is the
// latest target, stepped back if it is the earlier one, and none otherwise. Only one earlier step
// is held, so the result of stepping back has none.
std::optional<ThreadOrigin> as_left_by(const ThreadOrigin& recorded, std::string_view provider) {
    if (recorded.moved_to == provider) return recorded;
    if (!recorded.earlier || recorded.earlier->moved_to != provider) return std::nullopt;
    ThreadOrigin out = recorded;
    out.moved_to = recorded.earlier->moved_to;
    out.moved_model = recorded.earlier->moved_model;
    out.files = recorded.earlier->files;
    out.earlier.reset();
    return out;
}

// A thread that went from A to B and then to C keeps A as its provider, C as its target and B as
// its earlier move. Repeating B to C first steps back to B, so the retry does not stack a second
// step. A move from a provider the record does not lead to starts a new entry.
ThreadOrigin merged_origin(const ThreadOrigin* recorded, const ThreadMove& move) {
    const std::optional<ThreadOrigin> left = recorded ? as_left_by(*recorded, move.provider) : std::nullopt;
    if (!left) {
        ThreadOrigin out;
        out.thread = move.thread;
        out.provider = move.provider;
        out.moved_to = move.moved_to;
        out.model = move.model;
        out.reasoning_effort = move.reasoning_effort;
        out.moved_model = move.moved_model;
        out.files = move.files;
        out.rows = move.rows;
        return out;
    }
    ThreadOrigin out = *left;
    // Set only when the target changes, so the earlier target differs from the current one and
    // as_left_by can tell them apart.
    if (left->moved_to != move.moved_to) out.earlier = EarlierMove{left->moved_to, left->moved_model, left->files};
    out.moved_to = move.moved_to;
    // A move that gives no model leaves the one the earlier move gave.
    if (move.moved_model) out.moved_model = move.moved_model;
    out.files = moved_again(left->files, move.files);
    return out;
}

ThreadOrigins with_moves(ThreadOrigins origins, const std::vector<ThreadMove>& moves) {
    const std::map<std::string, ThreadOrigin> known = origins_by_thread(origins);
    std::vector<ThreadOrigin> entries;
    for (const ThreadMove& move : moves) {
        const auto found = known.find(move.thread);
        entries.push_back(merged_origin(found == known.end() ? nullptr : &found->second, move));
    }
    // The map holds copies, so origins can be moved from here.
    return with_origins(std::move(origins), entries);
}

Status record_thread_moves(const fs::path& home, const std::vector<ThreadMove>& moves) {
    if (moves.empty()) return {};
    return write_thread_origins(home, with_moves(TRY(read_thread_origins_keeping_damaged(home)), moves));
}

Status take_back_thread_moves(const fs::path& home, const std::vector<std::string>& threads) {
    // A write of the record killed midway left its temporary beside it.
    const fs::path path = TRY(resolve_contained_path(home, home / kThreadOriginsName));
    // Runs before the early return below, so leftovers go even when no listed thread is recorded.
    remove_stale_temporaries(home, path);
    ThreadOrigins recorded = TRY(read_thread_origins_keeping_damaged(home));
    const std::set<std::string> back(threads.begin(), threads.end());
    std::vector<std::string> gone;
    std::vector<ThreadOrigin> before;
    for (const ThreadOrigin& origin : recorded.threads) {
        if (!back.contains(origin.thread)) continue;
        // The lookup cannot come back empty, because it asks for the very provider the earlier
        // move names.
        if (origin.earlier) before.push_back(*as_left_by(origin, origin.earlier->moved_to));
        else gone.push_back(origin.thread);
    }
    if (gone.empty() && before.empty()) return {};
    // Threads with no earlier move are dropped and the others replaced by their earlier state; if
    // none remain, the write removes the file.
    return write_thread_origins(home, with_origins(without_threads(std::move(recorded), gone), before));
}

}  // namespace kavex::migrate
