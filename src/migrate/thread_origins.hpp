#pragma once
// Where the threads that a move to the site's provider changed came from.
// Codex lists a thread only under the provider it records, so a way back
// that returns config.toml alone (a disconnect, the restore of the originals,
// the revert before an uninstall) would hide every moved conversation. The
// move writes, before its first group changes, each thread's provider and
// index model as they were; the way back moves each thread that still holds
// what the move gave it back to its own provider and model.
//
// One file in the Codex home, ".kavex-thread-origins.json", beside the other
// records of this program there: it follows the threads when CODEX_HOME
// moves, and it holds no secret. A thread that a later move finds where the
// earlier one put it keeps the provider it had before the first move; one
// found elsewhere is recorded afresh, and one found away from the provider
// the move gave it is no longer the move's to take back.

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

struct ThreadOrigin {
    std::string thread;    // the group key: the thread id, or "file-" + the digest of its path
    std::string provider;  // what Codex listed it under before the move
    std::string moved_to;  // what the move gave it
    std::optional<std::string> model;             // the index's model before the move (none: NULL)
    std::optional<std::string> reasoning_effort;  // likewise
    std::optional<std::string> moved_model;       // the model the move wrote; none: it wrote none

    static auto json_record() {
        using R = ThreadOrigin;
        return json::record<R>("ThreadOrigin", json::lenient, json::field("thread", &R::thread),
                               json::field("provider", &R::provider), json::field("moved_to", &R::moved_to),
                               json::field("model", &R::model), json::field("reasoning_effort", &R::reasoning_effort),
                               json::field("moved_model", &R::moved_model));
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

// The entries by thread.
std::map<std::string, ThreadOrigin> origins_by_thread(const ThreadOrigins& origins);
// `origins` with `entries` in place of the entries of the same threads.
ThreadOrigins with_origins(ThreadOrigins origins, const std::vector<ThreadOrigin>& entries);
// `origins` without the entries of `threads`.
ThreadOrigins without_threads(ThreadOrigins origins, const std::vector<std::string>& threads);

}  // namespace kavex::migrate
