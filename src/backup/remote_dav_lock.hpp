#pragma once
// The WebDAV locks of an upload, as they are asked for, kept and given back
// on the server (their records in the data folder: backup/remote_lock.hpp).
// Each lock is asked for the limits' span and kept for the smaller of that
// and what the server grants, refreshed at a third of it; a refresh that is
// refused, gets no answer in the time the lock has left, or names another
// token (nginx grants a new lock to the refresh of one that ran out) means
// the lock is lost. Each is recorded before it is asked for, under an owner
// text of the upload's own that the LOCK names, so that what an upload
// killed at any point left is told and cleared as this computer's. Not for
// use outside src/backup/.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backup/remote_lock.hpp"
#include "backup/remote_records.hpp"
#include "backup/remote_transfer.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/url.hpp"

namespace kavex::backup::detail {

// What an upload names itself by: the object it writes, and the text its
// LOCKs carry as their owner and its records keep.
struct UploadOwner {
    std::string object;  // the object's URL
    std::string text;    // "Kavex upload <16 hex digits>"
    std::string tag;     // the hex digits, which name its new backup beside the object
};
UploadOwner new_upload_owner(const url::Url& object);

// A lock held: where, its token ("<...>"), the time the server keeps it
// without a refresh, when it runs out unless refreshed, and its record.
struct HeldLock {
    url::Url at;
    std::string token;
    std::chrono::milliseconds span{0};
    LockRecord record;
    std::chrono::steady_clock::time_point until{};
};

// Whether the server offers locks (class 2 in its OPTIONS answer's DAV
// header); only the answer's head is read (lighttpd sends a chunked body
// that never ends). An OPTIONS that gets no answer is refused by its cause.
async::Task<Result<bool>> server_offers_locks(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                              const url::Url& object);

// What this computer left on the object and its neighbours, outside the
// uploads under way here: its locks given back (one whose answer never came
// is found by its owner where the server names owners), and the new
// backups it wrote beside the object removed once their locks are gone.
async::Task<void> clear_own_leftovers(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                      const url::Url& object);

// An exclusive write lock on `at`: the object, or, given `beside`, a new
// resource next to that object. Refused: another's lock (423, told with
// the time it has left, or as this computer's own where a record of it
// says so), any other answer (a redirect among them: none is followed), no
// answer, or a grant without a token the upload could send.
async::Task<Result<HeldLock>> take_lock(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                        const url::Url& at, const UploadOwner& owner,
                                        const url::Url* beside = nullptr);

// The refusal of an answer 423 to a request on `at`: another's lock, told
// with the time the server reports it has left, or this computer's own
// where a record of it says so.
async::Task<KavexError> locked_refusal(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                       const url::Url& at, int status);

// One refresh; none while the lock is still ours, else the cause (a part of
// a sentence) of its loss. `in_use`: a request under the lock is under way,
// which rclone holds the lock for (it cannot run out then) and refuses to
// refresh it meanwhile (500, or 423): such a refusal is no loss.
async::Task<std::optional<std::string>> refresh_lock(const http::Client& client, const Remote& remote,
                                                     const RemoteEnv& env, HeldLock& lock, bool in_use = false);

// The locks an upload holds and when they were last refreshed.
struct KeptLocks {
    std::vector<HeldLock*> locks;
    std::chrono::steady_clock::time_point refreshed = std::chrono::steady_clock::now();
    bool in_use = false;  // a request under them is under way (refresh_lock)
};
struct KeepingEnded {
    bool quit = false;
    bool stopped = false;  // the window asked the upload to stop
    std::string lost;      // the cause, when a lock was lost
};
// Refreshes the locks at a third of the shortest span for as long as it is
// awaited (the loser of a race with the write); ends at the quit, at the
// window's stop, or once a lock is lost.
async::Task<KeepingEnded> keep_locks(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                     KeptLocks& kept);

// The lock given back. Its record goes once the server says the lock is
// gone; a record of a resource beside the object stays, without its token
// (and so as one whose lock is gone), until `forget_beside`. True: gone.
async::Task<bool> give_back(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                            const HeldLock& lock);
// The new backup about to be written beside the object, recorded before
// its first byte goes, so that the next upload removes what an interrupted
// one left there.
async::Task<LockRecord> note_beside(const RemoteEnv& env, const url::Url& at, const UploadOwner& owner,
                                    const url::Url& object);
// The new backup beside the object is no longer there (moved, or removed).
async::Task<void> forget_beside(const RemoteEnv& env, const LockRecord& record);
// Removes the resource beside the object; true when it is gone.
async::Task<bool> remove_beside(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                const url::Url& at);

}  // namespace kavex::backup::detail
