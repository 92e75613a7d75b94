// The upload's network part, once the backup is built. Where the WebDAV
// server offers locks, the upload holds one on the object, reads the
// version under it, writes the new backup beside the object under a lock of
// its own and moves it over the object (MOVE carrying both tokens and the
// version read): an interrupted upload leaves the earlier backup whole even
// on servers that write a PUT's body into the object as it arrives (rclone,
// WsgiDAV), and the server refuses the move when the lock is no longer ours
// or the object changed. What it stored is then checked by pieces. Where the
// server refuses to move, or offers no locks, and on S3 (whose PUT replaces
// whole), the PUT goes onto the object under its HTTP precondition, as far
// as the server honours it, and the object is read back.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "backup/remote_auth.hpp"
#include "backup/remote_dav_lock.hpp"
#include "backup/remote_exchange.hpp"
#include "backup/remote_refusal.hpp"
#include "backup/remote_target.hpp"
#include "backup/remote_transfer.hpp"
#include "core/digest.hpp"
#include "core/http/refusal.hpp"
#include "core/text.hpp"

namespace kavex::backup {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace detail;
using std::chrono::milliseconds;

namespace {

// MKCOL for each folder of the key, outermost first; an existing folder
// (405 or 409, then a PROPFIND that answers 2xx for a collection) is taken
// as made. A folder of the key that is a file on the server is named, however
// the server refuses the MKCOL (apache answers 404 for a file asked as a
// folder, others 405 and then 207 for the file). A request that gets no
// answer is told by its cause, as the fetch's is; an MKCOL whose answer was
// lost may have made its folder, and says so.
async::Task<Status> make_parent_collections(const http::Client& client, const Remote& remote, const RemoteEnv& env) {
    auto parsed = url::Url::parse(trim_unicode_space(remote.endpoint));
    if (!parsed) co_return refuse(kWebdavEndpointInvalid, RefusalReason::input_invalid);
    url::Url collection = std::move(*parsed);
    std::vector<std::string_view> segments;
    std::string_view key = remote.object_key;
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/')) {
        segments.push_back(key.substr(0, slash));
        key.remove_prefix(slash + 1);
    }
    std::string folder;  // the key's folders so far, as the user wrote them
    for (std::string_view segment : segments) {
        folder += (folder.empty() ? "" : "/") + std::string(segment);
        if (collection.has_opaque_path()) co_return refuse(kWebdavPathInvalid, RefusalReason::input_invalid);
        collection.pop_path_segment_if_empty();
        if (!collection.push_path_segment(segment) || !collection.push_path_segment(""))
            co_return refuse(kWebdavPathInvalid, RefusalReason::input_invalid);
        auto mkcol = build_remote_request(remote, http::Method::Mkcol, collection, {}, {}, *env.clock);
        if (!mkcol) co_return std::unexpected(std::move(mkcol).error());
        mkcol->total_timeout = env.limits.short_exchange;
        auto made = co_await client.fetch(std::move(*mkcol));
        if (!made) {
            const http::TransportError& e = made.error();
            if (e.sent_unanswered())
                co_return fail(http::unreachable_refusal(fmt::format(fmt::runtime(kWebdavMkcolUnanswered), folder),
                                                         collection.host(), e));
            co_return fail(http::unreachable_refusal(kWebdavMkcolFailed, collection.host(), e));
        }
        const int status = made->status();
        if (success(status)) continue;
        const auto blocked = fail(ambiguous_error(fmt::format(fmt::runtime(kWebdavParentIsFile), folder))
                                      .with_reason(RefusalReason::webdav_parent_blocked));
        std::optional<http::TransportError> unanswered;
        if (status == 405 || status == 409) {
            auto found = co_await propfind_depth0(client, remote, collection, env, &unanswered);
            if (!found) co_return std::unexpected(std::move(found).error());
            if (!*found) co_return fail(http::unreachable_refusal(kWebdavPropfindFailed, collection.host(), *unanswered));
            if ((*found)->file) co_return blocked;
            if ((*found)->answered) continue;
        }
        // What stands at the folder's own name, when the server has it.
        url::Url resource = collection;
        resource.pop_path_segment_if_empty();
        auto found = co_await propfind_depth0(client, remote, resource, env);
        if (!found) co_return std::unexpected(std::move(found).error());
        if (*found && (*found)->file) co_return blocked;
        if (status == 409)
            co_return fail(remote_refusal(fmt::format(fmt::runtime(kWebdavMkcolParentMissing), folder), status,
                                          RefusalReason::webdav_parent_missing));
        co_return refuse_status(kWebdavStatusFailed, status);
    }
    co_return Status{};
}

KavexError concurrent_change() {
    return ambiguous_error(std::string(kUploadConflict)).with_reason(RefusalReason::remote_changed);
}

// What the answer to a PUT outside 2xx says, when it says the write failed
// whoever holds the object now; none when it says the write met another
// (412, S3's 409, or S3's NoSuchKey for an If-Match on an object gone).
async::Task<std::optional<KavexError>> refusal_of_put(const http::Client& client, const Remote& remote,
                                                      const RemoteEnv& env, const url::Url& target,
                                                      const http::FullResponse& stored) {
    const int status = stored.status();
    const auto code = remote.kind == "s3" ? s3_error_code(stored.body) : std::nullopt;
    if (code) {
        if (auto refused = s3_refusal(*code, status, remote.bucket)) co_return refused;
    }
    if (status == 412 || (remote.kind == "s3" && (status == 409 || (status == 404 && code == "NoSuchKey"))))
        co_return std::nullopt;
    if (remote.kind == "webdav") {
        if ((status == 405 || status == 409) && co_await key_is_folder(client, remote, env))
            co_return key_is_folder_refusal(remote, status);
        // A parent collection missing or a file (RFC 4918): no concurrent change happened.
        if (status == 409)
            co_return remote_refusal(std::string(kWebdavParentMissing), status, RefusalReason::webdav_parent_missing);
        if (status == 423) co_return co_await locked_refusal(client, remote, env, target, status);
    }
    if (remote.kind == "s3" && status == 403 && code.value_or("AccessDenied") == "AccessDenied")
        co_return remote_refusal(std::string(kS3WriteDenied), status, RefusalReason::remote_auth_refused);
    co_return refuse_status(kUploadStatusFailed, status).error();
}

// A PUT onto the object that got no answer, or met another write. An
// earlier attempt of the same write may have gone through with its answer
// lost (a dropped connection, or a proxy on the way that sent it again and
// got its own change's 412): the object there now decides. Holding the
// backup just sent (its digest), the upload stands; otherwise the refusal
// names what is there. Without an answer, what a server keeps of a cut
// upload is the beginning of the bytes sent (or nothing): such an object,
// or none, is this upload cut off, and any other is another writer's, whose
// refusal (a 412) was lost on the way. Advice to upload again would replace
// that one. A PUT the stall limit ended says so; one whose whole body went
// out and whose answer did not come in time may still be stored, so nothing
// else is said of it.
async::Task<Status> settle_refused_put(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                       const url::Url& target, const RemoteVersion& before, const std::string& sent,
                                       const std::string& local_hash,
                                       const http::Expected<http::FullResponse>& stored) {
    if (stored) {
        if (auto refused = co_await refusal_of_put(client, remote, env, target, *stored))
            co_return fail(std::move(*refused));
    }
    bool begins_sent = false;
    auto now = co_await fetch_object(client, remote, env, FetchedBody::digest, fetch_stalled(), &sent, &begins_sent);
    if (now && now->exists && now->sha256 == local_hash) co_return Status{};
    if (stored) co_return fail(concurrent_change());
    const auto detail = stored.error().detail;
    const bool trickled = stored.error().trickled;
    if (detail == http::FailureDetail::StalledAnswer)
        co_return refuse(stalled_text(trickled ? kUploadAnswerTrickled : kUploadAnswerLate, env.limits),
                         RefusalReason::partly_done);
    // What the object there now says of the PUT: its text, and its text
    // after the stall limit's when that limit ended the PUT.
    struct Outcome {
        std::string_view text, after_stall;
        RefusalReason reason;
    };
    const Outcome outcome =
        !now ? Outcome{kUploadUnconfirmed, kUploadStalledUnread, RefusalReason::partly_done}
        : same_version(before, now->version())
            ? Outcome{kUploadNotStored, kUploadStalledUnchanged, RefusalReason::partly_done}
        : !now->exists || begins_sent ? Outcome{kUploadCutOff, kUploadStalledLeftPart, RefusalReason::partly_done}
                                      : Outcome{kUploadLostToAnother, kUploadStalledAnother, RefusalReason::remote_changed};
    if (detail == http::FailureDetail::StalledSending)
        co_return refuse(stalled_text(trickled ? kUploadTrickled : kUploadStalled, env.limits) +
                             std::string(outcome.after_stall),
                         outcome.reason);
    co_return refuse(outcome.text, outcome.reason);
}

constexpr std::array<milliseconds, 3> kVerifyPauses{milliseconds(100), milliseconds(400), milliseconds(1500)};

// The object read back whole and its digest compared. A store may answer
// the PUT before a read sees the new bytes (s3rver writes its file after
// its answer): a read that differs is asked again a few times before the
// upload is told as not verified.
async::Task<Status> read_back(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                              const std::string& local_hash) {
    const StallTexts stalled = stalled_texts(kUploadVerifyStalled, kUploadVerifyTrickled, env.limits);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t read = 0;; ++read) {
        auto verified = co_await fetch_object(client, remote, env, FetchedBody::digest, stalled);
        if (!verified) co_return std::unexpected(std::move(verified).error());
        if (verified->exists && verified->sha256 == local_hash) co_return Status{};
        if (read == kVerifyPauses.size()) co_return refuse(kUploadVerifyMismatch, RefusalReason::partly_done);
        pause.expires_after(kVerifyPauses[read]);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// S3 names a single PUT's object by the MD5 of its bytes (its ETag, where
// the store does not encrypt with keys of its own): an answer that names
// the MD5 of the bytes sent says they were stored as sent.
bool s3_stored_as_sent(const http::FullResponse& stored, std::string_view bytes) {
    const auto etag = stored.head.header_text("etag");
    return etag && *etag == "\"" + md5_hex(bytes) + "\"";
}

// Pieces of what the object holds, compared with the bytes sent: the first,
// the last and some at random, each 64 KiB, all of the backup's length. Under
// the lock nobody else writes the object, so what is left to find is an
// object cut short, grown, or another than ours, all of which these tell
// (a backup's bytes are random to the last one after its head). A server
// that does not answer ranges sends the whole object, which is read back;
// a backup no larger than the pieces is read back whole.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kRandomPieces = 6;

// "bytes FIRST-LAST/TOTAL"
bool content_range_is(std::optional<std::string_view> header, std::size_t first, std::size_t last, std::size_t total) {
    return header && *header == fmt::format("bytes {}-{}/{}", first, last, total);
}

async::Task<Status> check_pieces(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                 const url::Url& target, const std::string& bytes, const std::string& local_hash) {
    if (bytes.size() <= kPiece * (kRandomPieces + 2)) co_return co_await read_back(client, remote, env, local_hash);
    std::vector<std::size_t> starts{0, bytes.size() - kPiece};
    const std::string random = random_bytes(kRandomPieces * 8);
    for (std::size_t i = 0; i < kRandomPieces; ++i) {
        std::uint64_t n = 0;
        std::memcpy(&n, random.data() + i * 8, 8);
        starts.push_back(static_cast<std::size_t>(n % (bytes.size() - kPiece + 1)));
    }
    const StallTexts stalled = stalled_texts(kUploadVerifyStalled, kUploadVerifyTrickled, env.limits);
    for (const std::size_t first : starts) {
        const std::size_t last = first + kPiece - 1;
        auto request = build_remote_request(remote, http::Method::Get, target, {},
                                            {{"range", fmt::format("bytes={}-{}", first, last)}}, *env.clock);
        if (!request) co_return std::unexpected(std::move(request).error());
        request->stall_timeout = env.limits.stall;
        auto response = co_await client.send(std::move(*request));
        if (!response) co_return fail(http::unreachable_refusal(kFetchTransportFailed, target.host(), response.error()));
        const int status = response->status();
        if (status == 200) {
            Sha256 digest;
            if (auto done = co_await read_body(*response, env.limits, digest, nullptr, stalled); !done) co_return std::unexpected(std::move(done).error());
            if (encode_hex(digest.finish()) != local_hash) co_return refuse(kUploadVerifyMismatch, RefusalReason::partly_done);
            co_return Status{};
        }
        if (status != 206) co_return refuse_status(kFetchStatusFailed, status);
        if (!content_range_is(response->header("content-range"), first, last, bytes.size()))
            co_return refuse(kUploadVerifyMismatch, RefusalReason::partly_done);
        RemoteLimits piece = env.limits;
        piece.max_bytes = kPiece;
        Sha256 unused;
        std::string got;
        if (auto done = co_await read_body(*response, piece, unused, &got, stalled); !done) co_return std::unexpected(std::move(done).error());
        if (got != std::string_view(bytes).substr(first, kPiece))
            co_return refuse(kUploadVerifyMismatch, RefusalReason::partly_done);
    }
    co_return Status{};
}

// The request's whole answer, as a coroutine of its own: what races the
// lock's refresh.
async::Task<http::Expected<http::FullResponse>> fetch_answer(const http::Client& client, http::Request request) {
    co_return co_await client.fetch(std::move(request));
}

// The version now, which must be the one inspected: an empty object is no
// backup, whoever left it (a lock on a new path, an upload cut off before
// its first byte; apache's lock-null resource comes and goes with its lock),
// so one seen where none was, or the other way round, is no change that an
// upload would lose.
async::Task<Result<RemoteVersion>> checked_version(const http::Client& client, const Remote& remote,
                                                   const RemoteEnv& env, const RemoteVersion& expected) {
    auto current = co_await current_version(client, remote, env, expected,
                                            stalled_texts(kUploadPrecheckStalled, kUploadPrecheckTrickled, env.limits));
    if (!current) co_return current;
    if (!same_version(expected, *current) && !(holds_nothing(expected) && holds_nothing(*current)))
        co_return refuse(kUploadVersionChanged, RefusalReason::changed_meanwhile);
    co_return current;
}

bool strong_etag(const RemoteVersion& v) { return v.exists && v.etag && !v.etag->starts_with("W/"); }

// The write onto the object: the preconditions, the PUT and the check
// after it. A server may make an empty object for a lock on a new one (RFC
// 4918; WsgiDAV, nginx, lighttpd, rclone do) and would refuse "*" then: the
// PUT names that object's version instead, or leaves it to the lock. Under
// the lock the PUT races its refresh: a lost lock ends it, and the upload is
// told done only if a last refresh finds the lock still ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<Result<RemoteTransfer>> put_in_place(const http::Client& client, const Remote& remote,
                                                 const RemoteEnv& env, const url::Url& target,
                                                 const RemoteVersion& current, HeldLock* lock,
                                                 std::shared_ptr<const std::string> bytes) {
    http::HeaderList headers;
    if (strong_etag(current)) {
        if (!valid_header_value(*current.etag)) co_return refuse(kUploadEtagInvalid, RefusalReason::remote_failed);
        headers.push_back({"if-match", *current.etag});
    } else if (current.exists && !lock) {
        co_return refuse(kUploadNoStrongEtag, RefusalReason::remote_failed);
    } else if (!current.exists) {
        headers.push_back({"if-none-match", "*"});
    }
    // Without a strong tag, under the lock: the digest read there is the version.
    headers.push_back({"content-type", "application/octet-stream"});
    if (lock) headers.push_back({"if", "(" + lock->token + ")"});
    const std::string local_hash = sha256_hex(*bytes);
    auto put = build_remote_request(remote, http::Method::Put, target, *bytes, std::move(headers), *env.clock);
    if (!put) co_return std::unexpected(std::move(put).error());
    put->shared_body = bytes;
    put->max_body_bytes = kAnswerBodyCap;
    put->stall_timeout = env.limits.stall;
    http::Expected<http::FullResponse> stored = std::unexpected(http::TransportError{});
    KeptLocks kept;
    if (lock) {
        kept.locks = {lock};
        kept.in_use = true;
        auto raced = co_await async::on_one_strand(fetch_answer(client, std::move(*put)) || keep_locks(client, remote, env, kept));
        if (raced.index() == 1) {
            const KeepingEnded ended = std::get<1>(std::move(raced));
            if (ended.quit) co_return refuse(kUploadQuitting, RefusalReason::unfinished);
            if (ended.stopped) co_return refuse(kUploadStopped, RefusalReason::partly_done);
            co_return refuse(fmt::format(fmt::runtime(kUploadLockLostInPlace), ended.lost), RefusalReason::partly_done);
        }
        stored = std::get<0>(std::move(raced));
    } else {
        stored = co_await client.fetch(std::move(*put));
    }
    if (!stored || !success(stored->status())) {
        if (auto done = co_await settle_refused_put(client, remote, env, target, current, *bytes, local_hash, stored); !done) co_return std::unexpected(std::move(done).error());
    } else if (lock) {
        if (auto done = co_await check_pieces(client, remote, env, target, *bytes, local_hash); !done) co_return std::unexpected(std::move(done).error());
    } else if (!(remote.kind == "s3" && s3_stored_as_sent(*stored, *bytes))) {
        if (auto done = co_await read_back(client, remote, env, local_hash); !done) co_return std::unexpected(std::move(done).error());
    }
    if (lock) {
        if (auto lost = co_await refresh_lock(client, remote, env, *lock))
            co_return refuse(fmt::format(fmt::runtime(kUploadLockLostInPlace), *lost), RefusalReason::partly_done);
    }
    co_return RemoteTransfer{local_hash, bytes->size()};
}

// The new backup beside the object removed, and its record with it once it is gone.
async::Task<void> drop_beside(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                              const LockRecord& beside) {
    auto at = url::Url::parse(beside.url);
    if (!at) co_return;
    // Named before it is tested: g++ 12 resumes a frame wrongly after a
    // co_await in the condition of an if whose branch awaits too.
    const bool removed = co_await remove_beside(client, remote, env, *at);
    if (removed) co_await forget_beside(env, beside);
}

// What a PUT beside the object that did not go through says: whatever
// ended it, the object is as it was.
async::Task<KavexError> beside_put_refusal(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                           const url::Url& target, const http::Expected<http::FullResponse>& stored) {
    if (stored) {
        const int status = stored->status();
        if (status == 412 || status == 423)
            co_return ambiguous_error(fmt::format(fmt::runtime(kUploadLockLost),
                                                  fmt::format(fmt::runtime(kLockNoLongerHonoured), status)))
                .with_param("status", json::Value::from_i64(status))
                .with_reason(RefusalReason::remote_changed);
        if (auto refused = co_await refusal_of_put(client, remote, env, target, *stored)) co_return std::move(*refused);
        co_return concurrent_change();
    }
    const bool trickled = stored.error().trickled;
    switch (stored.error().detail) {
        case http::FailureDetail::StalledSending:
            co_return ambiguous_error(stalled_text(trickled ? kUploadTrickled : kUploadStalled, env.limits) +
                                      std::string(kUploadBesideKept))
                .with_reason(RefusalReason::remote_failed);
        case http::FailureDetail::StalledAnswer:
            co_return ambiguous_error(
                stalled_text(trickled ? kUploadBesideAnswerTrickled : kUploadBesideAnswerLate, env.limits))
                .with_reason(RefusalReason::remote_failed);
        default: break;
    }
    co_return http::unreachable_refusal(kUploadBesideUnanswered, target.host(), stored.error());
}

// The move of the new backup over the object, refused by the server unless
// the object's lock is still ours (and the new backup's, where it has one)
// and the object is the version read under it: its strong tag, or, where
// there was no object, none (Overwrite "F"; a server that makes an empty
// object for a lock on a new path names that object's version instead).
// Servers that keep no strong tag, or do not read one here, have the lock
// alone to go by: nginx and rclone read only the tokens.
async::Task<http::Expected<http::FullResponse>> move_over(const http::Client& client, const Remote& remote,
                                                          const RemoteEnv& env, const url::Url& beside,
                                                          const HeldLock* beside_lock, const HeldLock& object,
                                                          const RemoteVersion& current) {
    std::string conditions;
    if (beside_lock) conditions = "<" + beside.href() + "> (" + beside_lock->token + ") ";
    conditions += "<" + object.at.href() + "> (" + object.token;
    if (strong_etag(current) && valid_header_value(*current.etag)) conditions += " [" + *current.etag + "]";
    conditions += ")";
    auto move = build_remote_request(
        remote, http::Method::Move, beside, {},
        {{"destination", object.at.href()}, {"overwrite", current.exists ? "T" : "F"}, {"if", conditions}},
        *env.clock);
    if (!move) co_return std::unexpected(http::TransportError{http::ErrorKind::InvalidRequest, move.error().message()});
    move->max_body_bytes = kAnswerBodyCap;
    move->stall_timeout = env.limits.stall;
    co_return co_await client.fetch(std::move(*move));
}

// The write under the object's lock: the version read, the new backup put
// beside the object while the lock is refreshed, then moved over the object
// and checked. A server that refuses the move with the lock still ours is
// asked once more with the new backup locked too (lighttpd moves only a
// locked resource onto a locked one); one that still refuses (405, 501, a
// proxy's 502, a 412) is written in place instead.
async::Task<Result<RemoteTransfer>> write_beside(const http::Client& client, const Remote& remote,
                                                 const RemoteEnv& env, const url::Url& target,
                                                 const RemoteVersion& expected, HeldLock& object,
                                                 const UploadOwner& owner, std::shared_ptr<const std::string> bytes) {
    auto current = co_await unless_stopped(env, checked_version(client, remote, env, expected), kUploadStopped);
    if (!current) co_return std::unexpected(std::move(current).error());
    Remote beside_remote = remote;
    beside_remote.object_key += ".part-" + owner.tag;
    auto beside_at = validate_remote_target(beside_remote);
    if (!beside_at) co_return std::unexpected(std::move(beside_at).error());
    const LockRecord beside = co_await note_beside(env, *beside_at, owner, target);
    KeptLocks kept{{&object}};

    // The digest, which only what follows the write needs, is worked out
    // while the backup goes out (a tenth of a second for 100 MB).
    auto digest = std::async(std::launch::async, [bytes] { return sha256_hex(*bytes); });
    // Nothing is there under a name of this upload's own; conditional, the
    // PUT is not sent again whole after a cut, which would keep the user
    // waiting for a second copy of a body the link just failed to carry.
    auto put = build_remote_request(remote, http::Method::Put, *beside_at, *bytes,
                                    {{"content-type", "application/octet-stream"}, {"if-none-match", "*"}},
                                    *env.clock);
    if (!put) co_return std::unexpected(std::move(put).error());
    put->shared_body = bytes;
    put->max_body_bytes = kAnswerBodyCap;
    put->stall_timeout = env.limits.stall;
    auto raced = co_await async::on_one_strand(fetch_answer(client, std::move(*put)) ||
                                               keep_locks(client, remote, env, kept));
    if (raced.index() == 1) {
        const KeepingEnded ended = std::get<1>(std::move(raced));
        co_await drop_beside(client, remote, env, beside);
        if (ended.quit) co_return refuse(kUploadQuitting, RefusalReason::unfinished);
        if (ended.stopped) co_return refuse(kUploadStopped, RefusalReason::partly_done);
        co_return refuse(fmt::format(fmt::runtime(kUploadLockLost), ended.lost), RefusalReason::remote_changed);
    }
    const auto stored = std::get<0>(std::move(raced));
    const std::string local_hash = digest.get();
    if (!stored || !success(stored->status())) {
        KavexError refused = co_await beside_put_refusal(client, remote, env, target, stored);
        co_await drop_beside(client, remote, env, beside);
        co_return fail(std::move(refused));
    }
    // A stop asked as the last bytes went: the object is not yet replaced.
    if (env.stop && env.stop->requested()) {
        co_await drop_beside(client, remote, env, beside);
        co_return refuse(kUploadStopped, RefusalReason::partly_done);
    }

    auto moved = co_await move_over(client, remote, env, *beside_at, nullptr, object, *current);
    if (moved && (moved->status() == 412 || moved->status() == 423)) {
        // Named before it is tested: see drop_beside.
        const auto lost = co_await refresh_lock(client, remote, env, object);
        if (lost) {
            co_await drop_beside(client, remote, env, beside);
            co_return refuse(fmt::format(fmt::runtime(kUploadLockLost), *lost), RefusalReason::remote_changed);
        }
        auto beside_lock = co_await take_lock(client, remote, env, *beside_at, owner, &target);
        if (beside_lock) {
            moved = co_await move_over(client, remote, env, *beside_at, &*beside_lock, object, *current);
            co_await give_back(client, remote, env, *beside_lock);
        }
    }
    if (moved && success(moved->status())) {
        co_await forget_beside(env, beside);
        auto checked = co_await async::on_one_strand(check_pieces(client, remote, env, target, *bytes, local_hash) ||
                                                     keep_locks(client, remote, env, kept));
        if (checked.index() == 1) {
            const KeepingEnded ended = std::get<1>(std::move(checked));
            if (ended.quit) co_return refuse(kUploadQuitting, RefusalReason::unfinished);
            if (ended.stopped) co_return refuse(kUploadStopped, RefusalReason::partly_done);
            co_return refuse(fmt::format(fmt::runtime(kUploadLockLostVerifying), ended.lost),
                             RefusalReason::partly_done);
        }
        if (auto done = std::get<0>(std::move(checked)); !done) co_return std::unexpected(std::move(done).error());
        co_return RemoteTransfer{local_hash, bytes->size()};
    }
    if (!moved) {
        // Whether it moved: the object there now says.
        auto now = co_await fetch_object(client, remote, env, FetchedBody::digest, fetch_stalled());
        if (now && now->exists && now->sha256 == local_hash) {
            co_await forget_beside(env, beside);
            co_return RemoteTransfer{local_hash, bytes->size()};
        }
        if (now && same_version(*current, now->version())) {
            co_await drop_beside(client, remote, env, beside);
            co_return refuse(kUploadMoveUnanswered, RefusalReason::partly_done);
        }
        co_return refuse(kUploadUnconfirmed, RefusalReason::partly_done);
    }
    co_await drop_beside(client, remote, env, beside);
    co_return co_await put_in_place(client, remote, env, target, *current, &object, std::move(bytes));
}
#pragma GCC diagnostic pop

// The write where no lock is offered (S3, a WebDAV server without locks):
// the version read, then the PUT under its precondition.
async::Task<Result<RemoteTransfer>> write_without_lock(const http::Client& client, const Remote& remote,
                                                       const RemoteEnv& env, const url::Url& target,
                                                       const RemoteVersion& expected,
                                                       std::shared_ptr<const std::string> bytes) {
    auto current = co_await checked_version(client, remote, env, expected);
    if (!current) co_return std::unexpected(std::move(current).error());
    co_return co_await put_in_place(client, remote, env, target, *current, nullptr, std::move(bytes));
}

// Ends the upload's turn on its object in this process, however it ends.
struct UploadTurn {
    HeldLocks* held = nullptr;
    std::string object;
    UploadTurn(HeldLocks* h, std::string o) : held(h), object(std::move(o)) {}
    UploadTurn(const UploadTurn&) = delete;
    UploadTurn& operator=(const UploadTurn&) = delete;
    ~UploadTurn() {
        if (held) held->end_upload(object);
    }
};

}  // namespace

async::Task<Result<RemoteTransfer>> upload_backup_bytes(const RemoteEnv& env, const Remote& remote,
                                                        const RemoteVersion& expected,
                                                        std::shared_ptr<const std::string> bytes) {
    if (bytes->size() > env.limits.max_bytes) co_return refuse(kUploadTooLarge, RefusalReason::too_large);
    auto client = build_remote_client(env);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto target = validate_remote_target(remote);
    if (!target) co_return std::unexpected(std::move(target).error());
    const UploadOwner owner = new_upload_owner(*target);
    if (env.held && !env.held->begin_upload(owner.object, owner.text))
        co_return refuse(kUploadUnderWayHere, RefusalReason::busy);
    const UploadTurn turn(env.held, owner.object);
    // Without a lock nothing is left to give back: the stop cancels the step under way.
    const auto unlocked = [&] {
        return unless_stopped(env, write_without_lock(*client, remote, env, *target, expected, bytes), kUploadStopped);
    };
    if (remote.kind != "webdav") co_return co_await unlocked();

    if (auto done = co_await unless_stopped(env, make_parent_collections(*client, remote, env), kUploadStopped); !done)
        co_return std::unexpected(std::move(done).error());
    auto offered = co_await unless_stopped(env, server_offers_locks(*client, remote, env, *target), kUploadStopped);
    if (!offered) co_return std::unexpected(std::move(offered).error());
    if (!*offered) co_return co_await unlocked();
    if (env.held && env.held->quitting()) co_return refuse(kUploadQuitting, RefusalReason::unfinished);
    co_await clear_own_leftovers(*client, remote, env, *target);
    // The LOCK itself is not cut short: a lock granted with its answer lost would stand until it ran out.
    if (env.stop && env.stop->requested()) co_return refuse(kUploadStopped, RefusalReason::partly_done);
    auto locked = co_await take_lock(*client, remote, env, *target, owner);
    if (!locked) co_return std::unexpected(std::move(locked).error());
    auto written = co_await write_beside(*client, remote, env, *target, expected, *locked, owner, std::move(bytes));
    co_await give_back(*client, remote, env, *locked);
    co_return written;
}

}  // namespace kavex::backup
