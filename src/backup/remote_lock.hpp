#pragma once
// The WebDAV write lock an upload holds on its object while it writes: what
// servers' answers say of locks (a LOCK's token with or without its angle
// brackets, or only in the answer's lockdiscovery body; the time a lock in
// place still has), this computer's tokens, kept in the data folder until
// they are given back so that a lock left by a killed upload is released by
// the next one, and the uploads under way that hold one, which the quit asks
// to give it back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::backup {

// In the data folder.
inline constexpr std::string_view kRemoteLocksFile = "remote-backup-locks.json";

// A lock this computer took: the object's URL, the token as `If` and UNLOCK
// send it ("<...>"), and when the server lets it run out (Unix ms) unless
// it is refreshed.
struct LockRecord {
    std::string url;
    std::string token;
    std::int64_t expires_ms = 0;

    static auto json_record() {
        using R = LockRecord;
        return json::record<R>("LockRecord", json::strict, json::field("url", &R::url),
                               json::field("token", &R::token), json::field("expires_ms", &R::expires_ms));
    }
    friend bool operator==(const LockRecord&, const LockRecord&) = default;
};

// The token a LOCK's answer grants, in angle brackets: its Lock-Token header
// as the server wrote it (WsgiDAV leaves the brackets out), else the one
// lock of its lockdiscovery body. None when neither names a usable one.
std::optional<std::string> granted_lock_token(std::optional<std::string_view> header, std::string_view body);

// A lock a server reports in place (PROPFIND of lockdiscovery, or a LOCK's answer).
struct ReportedLock {
    std::string token;                            // "<...>"; empty when none is named
    std::optional<std::chrono::seconds> timeout;  // what it has left, as the server said
    bool infinite = false;                        // the server said it never runs out
};
std::vector<ReportedLock> reported_locks(std::string_view xml);

// The record file of the data folder; each call reads it and writes it back
// whole, one at a time in the process. Blocking. A missing file holds none;
// one that cannot be read is set aside as having none (it names only locks
// that run out by themselves).
Result<std::vector<LockRecord>> read_lock_records(const std::filesystem::path& file);
// Adds the record, or replaces the one with its token.
Status keep_lock_record(const std::filesystem::path& file, const LockRecord& record);
Status drop_lock_record(const std::filesystem::path& file, std::string_view token);
// The start's: records of locks that have run out go (their servers dropped them too).
Status forget_expired_lock_records(const std::filesystem::path& file, std::int64_t now_ms);

// The locks the uploads of this process hold, for the quit.
class HeldLocks {
public:
    // Registers a lock; false once the quit has begun: the upload gives it back at once.
    bool hold(const std::string& token);
    void let_go(const std::string& token);
    // Whether an upload under way in this process holds it.
    [[nodiscard]] bool held(std::string_view token) const;
    [[nodiscard]] bool quitting() const;
    // Returns once the quit begins; cancellable (the loser of a race).
    async::Task<void> until_quit();
    // The quit: every holder is told, and the call waits until each has given
    // its lock back, `bound` at most.
    void quit(std::chrono::milliseconds bound);

private:
    mutable std::mutex m_;
    std::condition_variable given_back_;
    std::multiset<std::string, std::less<>> tokens_;
    bool quitting_ = false;
    async::Notify quit_;
};

}  // namespace kavex::backup
