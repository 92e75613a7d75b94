#pragma once
// Where the threads that a move of this program (to the site's provider, or
// to the official account) changed came from.
// Codex lists a thread only under the provider it records, so a way back
// that returns config.toml alone (a disconnect, the restore of the originals,
// the revert before an uninstall) would hide every moved conversation. The
// move writes, before its first group changes, each thread's provider, index
// rows and model as they were, and the bytes of every rollout line it
// changes; the way back moves each thread that still holds what the move gave
// it back to its own provider and model, each moved line to its own bytes.
//
// One file in the Codex home, ".kavex-thread-origins.json", beside the other
// records of this program there: it follows the threads when CODEX_HOME
// moves, and it holds no secret. Every move and the legacy repair write it
// through merged_origin alone: a thread that a later move finds where an
// earlier one put it (a kill between the record and the thread's group
// included) keeps the provider it had before the first move; one found
// elsewhere is recorded afresh, and one found away from every provider a
// recorded move gave it is no longer the moves' to take back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kThreadOriginsName = ".kavex-thread-origins.json";
inline constexpr std::uint32_t kThreadOriginsFormat = 1;

// One line a move changed: the provider value as the move found it (its
// exact JSON text) and the bytes it wrote in its place (the new value, then
// the spaces that kept the line's length); `after` empty: the move wrote the
// line anew (it had no provider member), and `before` is the whole old line.
// The way back puts `before` back where it still finds what the move wrote,
// so a line nobody touched since is again what it was, byte for byte.
struct MovedLine {
    std::uint64_t line = 0;  // counted from the head's 0
    std::string before;
    std::string after;
    friend bool operator==(const MovedLine&, const MovedLine&) = default;
};

// The lines of a rollout that one same change was made to, as the record
// keeps them (a long conversation has one settings line per turn, all alike).
struct MovedValue {
    std::string before;
    std::string after;
    std::vector<std::uint64_t> lines;  // ascending

    static auto json_record() {
        using R = MovedValue;
        return json::record<R>("MovedValue", json::lenient, json::field("before", &R::before),
                               json::field("after", &R::after), json::field("lines", &R::lines));
    }
    friend bool operator==(const MovedValue&, const MovedValue&) = default;
};

// What a move did to one rollout of the thread: the lines it changed, and how
// many lines the file had then. The way back changes those lines alone; a
// line written since (from `lines` on) is routed home as it stands.
struct MovedRollout {
    std::string name;  // the file's name, which Codex keeps when it archives the thread
    std::uint64_t lines = 0;
    std::vector<MovedValue> moved;

    static auto json_record() {
        using R = MovedRollout;
        return json::record<R>("MovedRollout", json::lenient, json::field("name", &R::name),
                               json::field("lines", &R::lines), json::field("moved", &R::moved));
    }
    friend bool operator==(const MovedRollout&, const MovedRollout&) = default;
};
// The lines as the record keeps them, and back, in line order.
std::vector<MovedValue> pack_moved_lines(const std::vector<MovedLine>& lines);
std::vector<MovedLine> unpack_moved_lines(const std::vector<MovedValue>& moved);

// An index row of the thread that held another provider than the thread's
// own (the older release wrote "OpenAI" in one, "openai" in another, say).
struct RowOrigin {
    std::string db;     // the index database, relative to the Codex home
    std::string table;  // "threads" or "local_thread_catalog"
    std::optional<std::string> provider;  // none: NULL

    static auto json_record() {
        using R = RowOrigin;
        return json::record<R>("RowOrigin", json::lenient, json::field("db", &R::db), json::field("table", &R::table),
                               json::field("provider", &R::provider));
    }
    friend bool operator==(const RowOrigin&, const RowOrigin&) = default;
};

// What the move before the latest one gave a thread. The latest writes its
// record before its first group changes, so a kill can leave the thread
// where this one put it: a retry, or a way back, that finds it there goes on
// from this.
struct EarlierMove {
    std::string moved_to;
    std::optional<std::string> moved_model;
    std::vector<MovedRollout> files;

    static auto json_record() {
        using R = EarlierMove;
        return json::record<R>("EarlierMove", json::lenient, json::field("moved_to", &R::moved_to),
                               json::field("moved_model", &R::moved_model), json::field("files", &R::files).defaulted());
    }
    friend bool operator==(const EarlierMove&, const EarlierMove&) = default;
};

struct ThreadOrigin {
    std::string thread;    // the group key: the thread id, or "file-" + the digest of its path
    std::string provider;  // what Codex listed it under before the move
    std::string moved_to;  // what the move gave it
    std::optional<std::string> model;             // the index's model before the move (none: NULL)
    std::optional<std::string> reasoning_effort;  // likewise
    std::optional<std::string> moved_model;       // the model the move wrote; none: it wrote none
    // Its rollouts as the move left them; none recorded (a record of an older
    // release): the way back routes every provider field of the thread home.
    std::vector<MovedRollout> files;
    // Its index rows that held something else than `provider`: each goes back to its own.
    std::vector<RowOrigin> rows;
    // None: the record's move was the first, or the thread was found where it had put it.
    std::optional<EarlierMove> earlier;

    static auto json_record() {
        using R = ThreadOrigin;
        return json::record<R>("ThreadOrigin", json::lenient, json::field("thread", &R::thread),
                               json::field("provider", &R::provider), json::field("moved_to", &R::moved_to),
                               json::field("model", &R::model), json::field("reasoning_effort", &R::reasoning_effort),
                               json::field("moved_model", &R::moved_model), json::field("files", &R::files).defaulted(),
                               json::field("rows", &R::rows).defaulted(), json::field("earlier", &R::earlier));
    }
    friend bool operator==(const ThreadOrigin&, const ThreadOrigin&) = default;
};

struct ThreadOrigins {
    std::uint32_t format_version = kThreadOriginsFormat;
    std::vector<ThreadOrigin> threads;

    static auto json_record() {
        using R = ThreadOrigins;
        return json::record<R>("ThreadOrigins", json::lenient, json::field("format_version", &R::format_version),
                               json::field("threads", &R::threads));
    }
    friend bool operator==(const ThreadOrigins&, const ThreadOrigins&) = default;
};

inline constexpr std::string_view kThreadOriginsUnreadable =
    "接入前对话来源的记录（.kavex-thread-origins.json）无法读取，未移动任何对话；下次迁移到本站时会先另存该文件再重新记录。";

// The record of the canonical home; none recorded when the file is missing.
// A file that cannot be read is refused with kThreadOriginsUnreadable.
Result<ThreadOrigins> read_thread_origins(const fs::path& home);
// Written whole (0600); an empty record removes the file.
Status write_thread_origins(const fs::path& home, const ThreadOrigins& origins);
// As read_thread_origins, but a file that cannot be read is kept aside as
// ".kavex-thread-origins.json.damaged-STAMP" and an empty record is used: a
// move that records must not be blocked by what it can no longer read.
Result<ThreadOrigins> read_thread_origins_keeping_damaged(const fs::path& home);

// What the row of `table` in `db` (relative to the home) held before the move.
std::optional<std::string> row_origin(const ThreadOrigin& origin, std::string_view db, std::string_view table);

// The entries by thread.
std::map<std::string, ThreadOrigin> origins_by_thread(const ThreadOrigins& origins);
// `origins` with `entries` in place of the entries of the same threads.
ThreadOrigins with_origins(ThreadOrigins origins, const std::vector<ThreadOrigin>& entries);
// `origins` without the entries of `threads`.
ThreadOrigins without_threads(ThreadOrigins origins, const std::vector<std::string>& threads);

// The rollouts of a thread moved on from where an earlier move put it, as the
// way back to before the earlier move sees them: a line both moves changed
// goes back to what the first found; the lines the file had at the first move
// are the ones its way back keeps, every later one was written since.
std::vector<MovedRollout> moved_again(const std::vector<MovedRollout>& earlier, std::vector<MovedRollout> now);

// What a move of this program's finds of one thread it is about to change,
// and what it gives it.
struct ThreadMove {
    std::string thread;
    std::string provider;  // what Codex lists it under now
    std::optional<std::string> model;             // its index's, now
    std::optional<std::string> reasoning_effort;  // likewise
    std::vector<RowOrigin> rows;                  // its rows that hold something else than `provider`
    std::vector<MovedRollout> files;              // its rollouts as this move leaves them
    std::string moved_to;
    std::optional<std::string> moved_model;  // none: this move writes no model
};

// The record's entry of a thread found on `provider`, as the move that put it
// there left it: the entry itself, or its earlier move (the latest was killed
// before the thread changed); none when no recorded move put it there.
std::optional<ThreadOrigin> as_left_by(const ThreadOrigin& recorded, std::string_view provider);

// The one rule every move and the legacy repair record by: a thread found
// where a recorded move of this program put it keeps the origin from before
// the first of them (provider, model, rows, each line's first bytes), so a
// later move, a kill and its retry, or a repair never makes an intermediate
// provider its origin; any other thread is recorded as found.
ThreadOrigin merged_origin(const ThreadOrigin* recorded, const ThreadMove& move);
// `origins` with the moves merged in (what is recorded of other threads stays).
ThreadOrigins with_moves(ThreadOrigins origins, const std::vector<ThreadMove>& moves);
// Writes down, before the moves change them, where the threads came from.
Status record_thread_moves(const fs::path& home, const std::vector<ThreadMove>& moves);
// A move taken back by its own backup (the legacy repair's restore): each
// thread's entry is what it was before that move, or goes when that move was
// the first (and what a killed write of the record left is cleared).
Status take_back_thread_moves(const fs::path& home, const std::vector<std::string>& threads);

}  // namespace kavex::migrate
