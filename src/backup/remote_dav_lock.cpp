#include "backup/remote_dav_lock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backup/dav_xml.hpp"
#include "backup/remote_auth.hpp"
#include "backup/remote_exchange.hpp"
#include "backup/remote_refusal.hpp"
#include "core/digest.hpp"
#include "core/http/refusal.hpp"
#include "core/text.hpp"

namespace kavex::backup::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How long a lock is asked for, in the whole seconds a Timeout header names.
std::chrono::seconds asked_span(const RemoteLimits& limits) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(limits.lock));
}
std::int64_t asked_minutes(const RemoteLimits& limits) {
    return std::chrono::ceil<std::chrono::minutes>(asked_span(limits)).count();
}
std::int64_t now_ms(const RemoteEnv& env) {
    return std::chrono::duration_cast<milliseconds>(env.clock->now().time_since_epoch()).count();
}

// The time the answer grants the lock of `token` (the one lock it names
// when it names none by that token), within what was asked: a server may
// keep a lock for less (nginx's dav-ext keeps each for its configured
// time), and one that grants more (lighttpd grants at least 5 s) is still
// refreshed as if it kept it only as long as asked.
milliseconds granted_span(const RemoteLimits& limits, std::string_view body, const std::string& token) {
    const milliseconds asked = asked_span(limits);
    const auto locks = reported_locks(body);
    const ReportedLock* ours = nullptr;
    for (const ReportedLock& lock : locks)
        if (lock.token == token) ours = &lock;
    if (!ours && locks.size() == 1) ours = &locks.front();
    if (!ours || ours->infinite || !ours->timeout) return asked;
    return std::clamp<milliseconds>(*ours->timeout, milliseconds(1000), asked);
}

// The body of a LOCK that asks for a lock: an exclusive write lock whose
// owner names the upload.
std::string lock_info(std::string_view owner) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                       "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>{}</D:owner>"
                       "</D:lockinfo>",
                       owner);
}

// The one LOCK request of both kinds: for a new lock (its lockinfo, Depth 0),
// or the refresh of `token` (no body, the token in an untagged If, which
// lighttpd takes where it refuses a tagged one). It is sent without the
// upload's precondition: nginx answers a LOCK with If-Match 412 and takes
// the lock all the same; the version is read under the lock.
Result<http::Request> lock_request(const Remote& remote, const RemoteEnv& env, const url::Url& at,
                                   const std::string* owner, const std::string* token) {
    http::HeaderList headers{{"timeout", fmt::format("Second-{}", asked_span(env.limits).count())}};
    std::string body;
    if (token) {
        headers.push_back({"if", "(" + *token + ")"});
    } else {
        body = lock_info(owner ? *owner : std::string("Kavex"));
        headers.push_back({"depth", "0"});
        headers.push_back({"content-type", "application/xml; charset=utf-8"});
    }
    auto request = build_remote_request(remote, http::Method::Lock, at, body, std::move(headers), *env.clock);
    if (!request) return request;
    if (!body.empty()) request->body = std::move(body);
    request->max_body_bytes = kAnswerBodyCap;
    request->total_timeout = env.limits.short_exchange;
    return request;
}

// The record of this computer's locks, on the pool.
template <class F>
async::Task<void> change_lock_records(const RemoteEnv& env, F change) {
    if (env.lock_records.empty()) co_return;
    auto work = [&]() -> Status { return change(env.lock_records); };
    if (auto done = co_await async::run_blocking(env.pool, std::move(work)); !done)
        spdlog::warn("the record of remote backup locks could not be written: {}", done.error().message());
}
async::Task<void> keep_record(const RemoteEnv& env, const LockRecord& record) {
    co_await change_lock_records(env, [&](const std::filesystem::path& file) { return keep_lock_record(file, record); });
}
async::Task<void> drop_record(const RemoteEnv& env, const LockRecord& record) {
    co_await change_lock_records(env, [&](const std::filesystem::path& file) { return drop_lock_record(file, record); });
}

constexpr milliseconds kUnlockPause{250};

// The UNLOCK's status; none without an answer.
async::Task<std::optional<int>> send_unlock(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                            const url::Url& at, const std::string& token) {
    auto unlock = build_remote_request(remote, http::Method::Unlock, at, {}, {{"lock-token", token}}, *env.clock);
    if (!unlock) co_return std::nullopt;
    unlock->max_body_bytes = kAnswerBodyCap;
    unlock->total_timeout = env.held && env.held->quitting() ? std::min(env.limits.short_exchange, env.limits.quit_unlock)
                                                             : env.limits.short_exchange;
    auto answer = co_await client.fetch(std::move(*unlock));
    if (!answer) co_return std::nullopt;
    co_return answer->status();
}

// Whether an UNLOCK's answer says the lock is gone or was never there (or
// is not one the token names), so that its record may go.
bool lock_gone(std::optional<int> status) {
    return status && (success(*status) || *status == 400 || *status == 404 || *status == 409 || *status == 412);
}

// The UNLOCK's status as send_unlock's. rclone refuses (423) to give back a
// lock while a request under it still runs there, as a PUT just abandoned,
// or cut off by a crash, may for a moment: asked again after a pause, a few
// times.
async::Task<std::optional<int>> unlock_once_free(const http::Client& client, const Remote& remote,
                                                 const RemoteEnv& env, const url::Url& at, const std::string& token) {
    auto status = co_await send_unlock(client, remote, env, at, token);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int again = 0; status == 423 && again < 3; ++again) {
        pause.expires_after(kUnlockPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        status = co_await send_unlock(client, remote, env, at, token);
    }
    co_return status;
}

// Whether the record is of an upload under way here, which leaves it alone.
bool running_here(const RemoteEnv& env, const LockRecord& record) {
    if (!env.held) return false;
    return (!record.owner.empty() && env.held->running(record.owner)) ||
           (!record.token.empty() && env.held->held(record.token));
}

async::Task<std::vector<LockRecord>> own_records(const RemoteEnv& env) {
    if (env.lock_records.empty()) co_return std::vector<LockRecord>();
    auto read = [&] { return read_lock_records(env.lock_records); };
    auto records = co_await async::run_blocking(env.pool, std::move(read));
    co_return records ? std::move(*records) : std::vector<LockRecord>();
}

// Waits until the quit begins; without a quit to wait for, for ever (a race's loser, cancelled).
async::Task<void> until_quit(HeldLocks* held) {
    if (held) {
        co_await held->until_quit();
        co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Another's lock (423), told with the time the server reports it
// has left, when a PROPFIND's lockdiscovery says (apache, nginx, lighttpd
// do; rclone does not); or this computer's, when its record says so: an
// earlier upload's that was not given back (and, where the server names
// tokens, is the one there), or one whose answer never came (where the
// server names owners, none of another's).
async::Task<KavexError> locked_refusal(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                       const url::Url& at, int status) {
    std::vector<ReportedLock> reported;
    auto found = co_await propfind_answer(client, remote, at, env);
    if (found && *found && success((*found)->status())) reported = reported_locks((*found)->body);
    const auto reported_time = [&](const std::string& token) -> std::optional<std::chrono::seconds> {
        for (const ReportedLock& lock : reported)
            if ((token.empty() || lock.token == token) && lock.timeout) return lock.timeout;
        return std::nullopt;
    };
    const std::int64_t now = now_ms(env);
    for (const LockRecord& record : co_await own_records(env)) {
        if (record.url != at.href() || record.expires_ms <= now || running_here(env, record)) continue;
        if (record.token.empty() && record.owner.empty()) continue;
        const bool names_tokens = std::ranges::any_of(reported, [](const auto& lock) { return !lock.token.empty(); });
        if (!record.token.empty() && names_tokens &&
            std::ranges::none_of(reported, [&](const auto& lock) { return lock.token == record.token; }))
            continue;
        if (record.token.empty() && std::ranges::any_of(reported, [&](const auto& lock) {
                return !lock.owner.empty() && lock.owner != record.owner;
            }))
            continue;
        const auto left = reported_time(record.token)
                              .value_or(std::chrono::ceil<std::chrono::seconds>(milliseconds(record.expires_ms - now)));
        co_return remote_refusal(fmt::format(fmt::runtime(record.token.empty() ? kWebdavLockedMaybeHere
                                                                                : kWebdavLockedHere),
                                             lasting(left)),
                                 status, RefusalReason::busy);
    }
    std::string message(kWebdavLockedUntold);
    for (const ReportedLock& lock : reported) {
        if (lock.infinite) message = kWebdavLockedForever;
        else if (lock.timeout) message = fmt::format(fmt::runtime(kWebdavLocked), lasting(*lock.timeout));
        else continue;
        break;
    }
    co_return remote_refusal(std::move(message), status, RefusalReason::busy);
}

UploadOwner new_upload_owner(const url::Url& object) {
    std::string tag = encode_hex(random_bytes(8));
    return UploadOwner{object.href(), "Kavex upload " + tag, tag};
}

async::Task<Result<bool>> server_offers_locks(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                              const url::Url& object) {
    auto options = build_remote_request(remote, http::Method::Options, object, {}, {}, *env.clock);
    if (!options) co_return std::unexpected(std::move(options).error());
    options->total_timeout = env.limits.short_exchange;
    auto head = co_await client.send(std::move(*options));
    if (!head) co_return fail(http::unreachable_refusal(kWebdavOptionsFailed, object.host(), head.error()));
    if (!success(head->status())) co_return false;
    const auto dav = head->header("dav");
    co_return dav && split_contains_trimmed(*dav, ',', "2");
}

async::Task<void> clear_own_leftovers(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                      const url::Url& object) {
    const std::string href = object.href();
    const std::int64_t now = now_ms(env);
    for (LockRecord record : co_await own_records(env)) {
        if ((record.url != href && record.beside != href) || running_here(env, record)) continue;
        auto at = url::Url::parse(record.url);
        if (!at) {
            co_await drop_record(env, record);
            continue;
        }
        bool gone = record.expires_ms <= now || (record.token.empty() && record.owner.empty());
        if (!gone && !record.token.empty()) {
            gone = lock_gone(co_await unlock_once_free(client, remote, env, *at, record.token));
        } else if (!gone) {
            // Asked for, its answer never came: found by its owner where the
            // server names owners (apache does), or found not there where the
            // server reports the locks in place and names none.
            auto found = co_await propfind_answer(client, remote, *at, env);
            if (found && *found && success((*found)->status())) {
                const auto reported = reported_locks((*found)->body);
                const auto ours = std::ranges::find_if(
                    reported, [&](const ReportedLock& lock) { return lock.owner == record.owner && !lock.token.empty(); });
                if (ours != reported.end()) {
                    gone = lock_gone(co_await unlock_once_free(client, remote, env, *at, ours->token));
                } else {
                    bool reports = false;
                    for_each_xml_tag((*found)->body, [&](const XmlTag& tag) {
                        reports = tag.name == "lockdiscovery";
                        return !reports;
                    });
                    gone = reports && reported.empty();
                }
            }
        }
        if (!gone) continue;
        // (g++ 12 resumes a frame wrongly after a co_await in the condition of
        // an if whose branch awaits too: each awaited value is named first.)
        const bool removed = record.beside.empty() || co_await remove_beside(client, remote, env, *at);
        if (removed) {
            co_await drop_record(env, record);
        } else if (!record.token.empty() || record.expires_ms > 0) {
            record.token.clear();
            record.expires_ms = 0;
            co_await keep_record(env, record);
        }
    }
}

async::Task<Result<HeldLock>> take_lock(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                        const url::Url& at, const UploadOwner& owner, const url::Url* beside) {
    if (env.held && env.held->quitting()) co_return refuse(kUploadQuitting, RefusalReason::unfinished);
    const milliseconds asked = asked_span(env.limits);
    LockRecord record{at.href(), {}, now_ms(env) + asked.count(), owner.text, beside ? beside->href() : std::string()};
    // Recorded before it is asked for: a kill before its answer is read
    // leaves a record that tells the lock as this computer's.
    co_await keep_record(env, record);
    auto request = lock_request(remote, env, at, &owner.text, nullptr);
    if (!request) co_return std::unexpected(std::move(request).error());
    const auto sent = Steady::now();
    auto locked = co_await client.fetch(std::move(*request));
    if (!locked) {
        co_return fail(ambiguous_error(fmt::format(fmt::runtime(kWebdavLockUnanswered), asked_minutes(env.limits)))
                           .with_reason(RefusalReason::source_unreachable));
    }
    const int status = locked->status();
    const auto token = granted_lock_token(locked->header("lock-token"), locked->body);
    if (status == 423) {
        co_await drop_record(env, record);
        co_return fail(co_await locked_refusal(client, remote, env, at, status));
    }
    if (!success(status)) {
        if (token) (void)co_await send_unlock(client, remote, env, at, *token);
        co_await drop_record(env, record);
        const bool moved = status >= 300 && status <= 399;
        co_return fail(remote_refusal(fmt::format(fmt::runtime(moved ? kWebdavLockRedirected : kWebdavLockRefused), status),
                                      status, RefusalReason::remote_failed));
    }
    if (!token) {
        co_return fail(ambiguous_error(fmt::format(fmt::runtime(kWebdavLockTokenMissing), asked_minutes(env.limits)))
                           .with_reason(RefusalReason::busy));
    }
    HeldLock held{at, *token, granted_span(env.limits, locked->body, *token), record};
    held.record.token = *token;
    held.record.expires_ms = now_ms(env) + held.span.count();
    held.until = sent + held.span;
    // Held before its record is written: another upload here that reads the
    // record meanwhile must find it held, not stale.
    if (env.held && !env.held->hold(held.token)) {
        co_await give_back(client, remote, env, held);
        co_return refuse(kUploadQuitting, RefusalReason::unfinished);
    }
    co_await keep_record(env, held.record);
    co_return held;
}

async::Task<std::optional<std::string>> refresh_lock(const http::Client& client, const Remote& remote,
                                                     const RemoteEnv& env, HeldLock& lock, bool in_use) {
    auto request = lock_request(remote, env, lock.at, nullptr, &lock.token);
    if (!request) co_return std::string(kLockRefreshUnanswered);
    // An answer that comes after the lock ran out comes too late; a refresh
    // sent late (the computer slept) is still asked for a moment.
    const auto sent = Steady::now();
    const auto left = std::chrono::duration_cast<milliseconds>(lock.until - sent);
    request->total_timeout = std::clamp(left, milliseconds(500), std::max(milliseconds(500), env.limits.short_exchange));
    auto answer = co_await client.fetch(std::move(*request));
    if (!answer) co_return std::string(kLockRefreshUnanswered);
    if (in_use && (answer->status() == 423 || answer->status() == 500)) co_return std::nullopt;
    if (!success(answer->status())) co_return fmt::format(fmt::runtime(kLockRefreshRefused), answer->status());
    if (auto named = granted_lock_token(answer->header("lock-token"), answer->body); named && *named != lock.token) {
        // The refresh made a lock of its own where ours had run out: it is
        // given back, and ours is lost.
        (void)co_await send_unlock(client, remote, env, lock.at, *named);
        co_return std::string(kLockRefreshReplaced);
    }
    lock.span = granted_span(env.limits, answer->body, lock.token);
    lock.until = sent + lock.span;
    lock.record.expires_ms = now_ms(env) + lock.span.count();
    co_await keep_record(env, lock.record);
    co_return std::nullopt;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<KeepingEnded> keep_locks(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                     KeptLocks& kept) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        milliseconds shortest = asked_span(env.limits);
        for (const HeldLock* lock : kept.locks) shortest = std::min(shortest, lock->span);
        timer.expires_at(kept.refreshed + std::max(milliseconds(100), shortest / 3));
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || until_quit(env.held) ||
                              until_stopped(env));
        if (woke.index() == 1) co_return KeepingEnded{.quit = true};
        if (woke.index() == 2) co_return KeepingEnded{.stopped = true};
        const auto started = Steady::now();
        for (HeldLock* lock : kept.locks) {
            auto refreshed = co_await (refresh_lock(client, remote, env, *lock, kept.in_use) || until_quit(env.held) ||
                                       until_stopped(env));
            if (refreshed.index() == 1) co_return KeepingEnded{.quit = true};
            if (refreshed.index() == 2) co_return KeepingEnded{.stopped = true};
            if (auto lost = std::get<0>(std::move(refreshed))) co_return KeepingEnded{.lost = std::move(*lost)};
        }
        kept.refreshed = started;
    }
}
#pragma GCC diagnostic pop

async::Task<bool> give_back(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                            const HeldLock& lock) {
    const bool gone = lock_gone(co_await unlock_once_free(client, remote, env, lock.at, lock.token));
    if (gone) {
        if (lock.record.beside.empty()) {
            co_await drop_record(env, lock.record);
        } else {
            LockRecord left = lock.record;
            left.token.clear();
            left.expires_ms = 0;
            co_await keep_record(env, left);
        }
    }
    if (env.held) env.held->let_go(lock.token);
    co_return gone;
}

async::Task<LockRecord> note_beside(const RemoteEnv& env, const url::Url& at, const UploadOwner& owner,
                                    const url::Url& object) {
    LockRecord record{at.href(), {}, 0, owner.text, object.href()};
    co_await keep_record(env, record);
    co_return record;
}

async::Task<void> forget_beside(const RemoteEnv& env, const LockRecord& record) { co_await drop_record(env, record); }

async::Task<bool> remove_beside(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                const url::Url& at) {
    auto request = build_remote_request(remote, http::Method::Delete, at, {}, {}, *env.clock);
    if (!request) co_return false;
    request->max_body_bytes = kAnswerBodyCap;
    request->total_timeout = env.limits.short_exchange;
    auto answer = co_await client.fetch(std::move(*request));
    co_return answer && (success(answer->status()) || answer->status() == 404);
}

}  // namespace kavex::backup::detail
