#pragma once
// The WebDAV write locks an upload holds while it writes (where the server
// offers locks): what servers' answers say of locks (a LOCK's token with or
// without its angle brackets, or only in the answer's lockdiscovery body;
// the time a lock in place still has; whose it is), this computer's locks
// and the new backups it writes beside an object, kept in the data folder
// until they are given back and gone, so that what a killed upload left is
// cleared by the next one; and the uploads under way in this process, which
// the quit asks to give their locks back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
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

// A lock this computer asked for or took: the resource's URL, the token as
// `If` and UNLOCK send it ("<...>"; empty while the LOCK's answer has not
// come, or once a lock beside the object is given back), and when the
// server lets it run out (Unix ms) unless it is refreshed. `owner`: what the
// LOCK's owner element named, one text per upload, so that a lock whose
// answer never came can be found among the server's. `beside`: for the new
// backup an upload writes next to an object before it moves it over the
// object, that object's URL; such a record stays until the new backup is
// gone (moved, or removed by the next upload).
struct LockRecord {
    std::string url;
    std::string token;
    std::int64_t expires_ms = 0;
    std::string owner;
    std::string beside;

    static auto json_record() {
        using R = LockRecord;
        return json::record<R>("LockRecord", json::strict, json::field("url", &R::url),
                               json::field("token", &R::token), json::field("expires_ms", &R::expires_ms),
                               json::field("owner", &R::owner).defaulted(),
                               json::field("beside", &R::beside).defaulted());
    }
    friend bool operator==(const LockRecord&, const LockRecord&) = default;
    // The same lock: the same resource and owner (or, for a record of an
    // earlier version, which names none, the same token).
    [[nodiscard]] bool same_lock(const LockRecord& other) const {
        return url == other.url &&
               (owner.empty() && other.owner.empty() ? token == other.token : owner == other.owner);
    }
};

// The token a LOCK's answer grants, in angle brackets: its Lock-Token header
// as the server wrote it (WsgiDAV leaves the brackets out), else the one
// lock of its lockdiscovery body. None when neither names a usable one.
std::optional<std::string> granted_lock_token(std::optional<std::string_view> header, std::string_view body);

// A lock a server reports in place (PROPFIND of lockdiscovery, or a LOCK's answer).
struct ReportedLock {
    std::string token;                            // "<...>"; empty when none is named
    std::string owner;                            // the owner element's text, as far as it is text
    std::optional<std::chrono::seconds> timeout;  // what it has left, as the server said
    bool infinite = false;                        // the server said it never runs out
};
std::vector<ReportedLock> reported_locks(std::string_view xml);

// The record file of the data folder; each call reads it and writes it back
// whole, one at a time in the process. Blocking. A missing file holds none;
// one that cannot be read is set aside as having none (it names only locks
// that run out by themselves).
Result<std::vector<LockRecord>> read_lock_records(const std::filesystem::path& file);
// Adds the record, or replaces the one of the same lock.
Status keep_lock_record(const std::filesystem::path& file, const LockRecord& record);
Status drop_lock_record(const std::filesystem::path& file, const LockRecord& record);
// The start's: locks that have run out are gone on their servers too; their
// records go, but a record of a new backup beside an object stays (without
// its token) until the next upload there removes that backup.
Status forget_expired_lock_records(const std::filesystem::path& file, std::int64_t now_ms);

// The uploads under way in this process and the locks they hold, for the
// quit and for the next upload, which leaves theirs alone.
class HeldLocks {
public:
    // An upload of the object begins, under this owner text; false when one
    // to the same object is under way here already.
    bool begin_upload(const std::string& object, const std::string& owner);
    void end_upload(const std::string& object);
    // Whether an upload under way here wrote records under this owner.
    [[nodiscard]] bool running(std::string_view owner) const;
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
    std::map<std::string, std::string, std::less<>> uploads_;  // object -> owner
    bool quitting_ = false;
    async::Notify quit_;
};

}  // namespace kavex::backup
