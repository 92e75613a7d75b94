#include "backup/remote_transfer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backup/export.hpp"
#include "backup/remote_auth.hpp"
#include "backup/remote_refusal.hpp"
#include "backup/remote_target.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/http/refusal.hpp"
#include "core/http/stall.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "platform/file.hpp"

namespace kavex::backup {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The status goes along as a parameter; a server that refuses the
// credentials (401, or 403 as S3 answers a wrong key) is named as such, so
// the window asks for the credentials instead of speaking of a file.
std::unexpected<KavexError> refuse_status(std::string_view message, int status) {
    KavexError e = refusal_error(fmt::format(fmt::runtime(message), status), status == 401 || status == 403
                                                                                 ? RefusalReason::remote_auth_refused
                                                                                 : RefusalReason::remote_failed);
    e.with_param("status", json::Value::from_i64(status));
    return fail(std::move(e));
}

bool success(int status) { return status >= 200 && status <= 299; }

// A Depth 0 answer describes one resource; far less than this.
constexpr std::uint64_t kPropfindAnswerCap = 1 << 20;

// How long a lock is asked for, in the whole seconds a Timeout header names.
std::chrono::seconds lock_span(const RemoteLimits& limits) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(limits.lock));
}
std::int64_t lock_minutes(const RemoteLimits& limits) {
    return std::chrono::ceil<std::chrono::minutes>(lock_span(limits)).count();
}
std::int64_t whole_seconds(std::chrono::milliseconds limit) {
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
}

// A time a lock has left, as a sentence says it: "90 秒", "3 分钟".
std::string lasting(std::chrono::seconds left) {
    if (left.count() <= 90) return fmt::format("{} 秒", std::max<std::int64_t>(0, left.count()));
    return fmt::format("{} 分钟", std::chrono::ceil<std::chrono::minutes>(left).count());
}

// Whether the object read now is the one inspected. Its ETags are compared
// weakly: a server may call the same tag weak while the file is fresh and
// strong a second later (apache does), and the digest of the whole body
// already says whether the bytes are the same.
bool same_version(const RemoteVersion& seen, const RemoteVersion& now) {
    const auto opaque = [](const std::optional<std::string>& etag) -> std::optional<std::string_view> {
        if (!etag) return std::nullopt;
        std::string_view tag = *etag;
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        return tag;
    };
    return seen.exists == now.exists && seen.sha256 == now.sha256 && opaque(seen.etag) == opaque(now.etag);
}

// A fetched body digested as it arrives (and kept in `bytes` when asked),
// each wait for the next chunk bounded.
// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
// What a read that stalled says: none came over the stall limit's window,
// or too little.
struct StallTexts {
    std::string none;
    std::string trickled;
};
// A fetch's own, which names no limit.
const StallTexts& fetch_stalled() {
    static const StallTexts texts{std::string(kFetchStalled), std::string(kFetchStalled)};
    return texts;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// `sent`, when given: the bytes an upload sent, and `*begins_sent` whether
// the body is their beginning (a stump of them, or all).
// `stalled`: what a body that stops coming says, and one that trickles too slowly.
async::Task<Status> read_body(http::Response& response, const RemoteLimits& limits, Sha256& digest,
                              std::string* bytes, const StallTexts& stalled, const std::string* sent = nullptr,
                              bool* begins_sent = nullptr) {
    std::uint64_t total = 0;
    if (begins_sent) *begins_sent = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    http::StallMeter meter(limits.stall, std::chrono::steady_clock::now());
    while (true) {
        timer.expires_at(meter.deadline());
        auto race = response.next_chunk() || timer.async_wait(asio::use_awaitable);
        auto raced = co_await async::on_one_strand(std::move(race));
        if (raced.index() == 1)
            co_return refuse(meter.trickled() ? stalled.trickled : stalled.none, RefusalReason::remote_failed);
        auto chunk = std::get<0>(std::move(raced));
        if (!chunk) {
            if (chunk.error().kind == http::ErrorKind::TooLarge)
                co_return refuse(kRemoteTooLarge, RefusalReason::too_large);
            co_return refuse(kFetchInterrupted, RefusalReason::remote_failed);
        }
        if (chunk->empty()) co_return Status{};
        total += chunk->size();
        meter.count(total, std::chrono::steady_clock::now());
        if (total > limits.max_bytes) co_return refuse(kRemoteTooLarge, RefusalReason::too_large);
        if (begins_sent && *begins_sent) {
            const std::uint64_t from = total - chunk->size();
            *begins_sent = total <= sent->size() && std::string_view(*sent).substr(from, chunk->size()) == *chunk;
        }
        digest.update(*chunk);
        if (bytes) *bytes += *chunk;
    }
}
#pragma GCC diagnostic pop

// The local name of an XML tag's name ("D:collection" -> "collection").
std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// What a PROPFIND answer (Depth 0) says the resource is: a collection, or
// something else (its resourcetype holds no collection element). An answer
// that names no resourcetype says nothing. One pass over the answer: every
// search starts where the one before ended, so a body of a million "<" costs
// as little as a real answer of that size.
std::optional<bool> names_a_collection(std::string_view xml) {
    bool in_type = false;
    bool collection = false;
    std::size_t at = xml.find('<');
    while (at != std::string_view::npos) {
        // Comments, sections of character data and processing instructions
        // hold no elements, whatever they spell.
        std::string_view opener;
        std::string_view closer;
        if (at + 1 < xml.size() && (xml[at + 1] == '!' || xml[at + 1] == '?')) {
            const std::string_view rest = xml.substr(at);
            if (rest.starts_with("<!--")) opener = "<!--", closer = "-->";
            else if (rest.starts_with("<![CDATA[")) opener = "<![CDATA[", closer = "]]>";
            else if (rest.starts_with("<?")) opener = "<?", closer = "?>";
        }
        if (!closer.empty()) {
            const std::size_t end = xml.find(closer, at + opener.size());
            if (end == std::string_view::npos) break;
            at = xml.find('<', end + closer.size());
            continue;
        }
        // A "<" before the tag's ">" begins the next tag: XML allows none inside one.
        const std::size_t end = xml.find_first_of("<>", at + 1);
        if (end == std::string_view::npos) break;
        if (xml[end] == '<') {
            at = end;
            continue;
        }
        std::string_view tag = xml.substr(at + 1, end - at - 1);
        at = xml.find('<', end + 1);
        if (tag.empty() || tag.front() == '!') continue;
        const bool closing = tag.front() == '/';
        if (closing) tag.remove_prefix(1);
        const bool empty = !closing && tag.ends_with('/');
        const std::string_view name = local_name(tag.substr(0, tag.find_first_of(" \t\r\n/")));
        if (name == "resourcetype") {
            if (closing) return collection;
            if (empty) return false;
            in_type = true;
        } else if (in_type && !closing && name == "collection") {
            collection = true;
        }
    }
    return std::nullopt;
}

// A PROPFIND (Depth 0) of `at`: whether it answered 2xx, and whether its
// answer describes something other than a collection, or a collection.
// None: no answer.
struct Found {
    bool answered = false;
    bool file = false;
    bool folder = false;
};
// The PROPFIND's answer; none: no answer. Without a body (allprop):
// lighttpd refuses a body without its content type, and every server here
// names the resource type and lockdiscovery then.
async::Task<Result<std::optional<http::FullResponse>>> propfind_answer(const http::Client& client,
                                                                       const Remote& remote, const url::Url& at,
                                                                       const RemoteEnv& env) {
    auto propfind = build_remote_request(remote, http::Method::Propfind, at, {}, {{"depth", "0"}}, *env.clock);
    if (!propfind) co_return std::unexpected(std::move(propfind).error());
    propfind->max_body_bytes = kPropfindAnswerCap;
    propfind->total_timeout = env.limits.short_exchange;
    auto found = co_await client.fetch(std::move(*propfind));
    if (!found) co_return std::optional<http::FullResponse>();
    co_return std::optional<http::FullResponse>(std::move(*found));
}

async::Task<Result<std::optional<Found>>> propfind_depth0(const http::Client& client, const Remote& remote,
                                                          const url::Url& at, const RemoteEnv& env) {
    auto found = co_await propfind_answer(client, remote, at, env);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (!*found) co_return std::optional<Found>();
    const bool answered = success((*found)->status());
    const auto collection = answered ? names_a_collection((*found)->body) : std::nullopt;
    co_return std::optional<Found>(Found{answered, collection == false, collection == true});
}

// Whether the object's own path is a collection on the server: apache
// answers a GET of one 404 (301 with mod_dir), other servers 405, and a PUT
// to it 409, which would otherwise read as a missing parent.
async::Task<bool> key_is_folder(const http::Client& client, const Remote& remote, const RemoteEnv& env) {
    auto target = validate_remote_target(remote);
    if (!target) co_return false;
    auto found = co_await propfind_depth0(client, remote, *target, env);
    co_return found && *found && (*found)->folder;
}

KavexError key_is_folder_refusal(const Remote& remote, int status) {
    return remote_refusal(fmt::format(fmt::runtime(kWebdavKeyIsFolder), remote.object_key), status, RefusalReason::webdav_key_is_folder);
}

// An answer that is not the object (an error document, the reply to a PUT)
// is small; a longer one is not read further.
constexpr std::uint64_t kAnswerBodyCap = 64 * 1024;

// The code of the error document that an S3 answer outside 2xx carries.
async::Task<std::optional<std::string>> s3_error_of(http::Response& response, const RemoteLimits& limits) {
    RemoteLimits small = limits;
    small.max_bytes = kAnswerBodyCap;
    Sha256 unused;
    std::string body;
    if (!co_await read_body(response, small, unused, &body, fetch_stalled())) co_return std::nullopt;
    co_return s3_error_code(body);
}

// MKCOL for each folder of the key, outermost first; an existing folder
// (405 or 409, then a PROPFIND that answers 2xx for a collection) is taken
// as made. A folder of the key that is a file on the server is named, however
// the server refuses the MKCOL (apache answers 404 for a file asked as a
// folder, others 405 and then 207 for the file).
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
        if (!made) co_return refuse(kWebdavMkcolFailed, RefusalReason::source_unreachable);
        const int status = made->status();
        if (success(status)) continue;
        const auto blocked = fail(ambiguous_error(fmt::format(fmt::runtime(kWebdavParentIsFile), folder))
                                      .with_reason(RefusalReason::webdav_parent_blocked));
        if (status == 405 || status == 409) {
            auto found = co_await propfind_depth0(client, remote, collection, env);
            if (!found) co_return std::unexpected(std::move(found).error());
            if (!*found) co_return refuse(kWebdavPropfindFailed, RefusalReason::source_unreachable);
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
            co_return fail(remote_refusal(fmt::format(fmt::runtime(kWebdavMkcolParentMissing), folder), status, RefusalReason::webdav_parent_missing));
        co_return refuse_status(kWebdavStatusFailed, status);
    }
    co_return Status{};
}

KavexError concurrent_change() {
    return ambiguous_error(std::string(kUploadConflict)).with_reason(RefusalReason::remote_changed);
}

// The lock body a LOCK sends: an exclusive write lock of the program's.
constexpr std::string_view kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
    "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>Kavex</D:owner></D:lockinfo>";

// Another's lock on the object (423), with the time the server reports it
// has left, when a PROPFIND's lockdiscovery says (apache, nginx, lighttpd
// do; rclone does not).
async::Task<KavexError> locked_refusal(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                       int status) {
    std::vector<ReportedLock> reported;
    if (auto target = validate_remote_target(remote)) {
        auto found = co_await propfind_answer(client, remote, *target, env);
        if (found && *found && success((*found)->status())) reported = reported_locks((*found)->body);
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

// What the answer to a PUT outside 2xx says, when it says the write failed
// whoever holds the object now; none when it says the write met another
// (412, S3's 409, or S3's NoSuchKey for an If-Match on an object gone).
async::Task<std::optional<KavexError>> refusal_of_put(const http::Client& client, const Remote& remote,
                                                      const RemoteEnv& env, const http::FullResponse& stored) {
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
        if (status == 409) co_return remote_refusal(std::string(kWebdavParentMissing), status, RefusalReason::webdav_parent_missing);
        if (status == 423) co_return co_await locked_refusal(client, remote, env, status);
    }
    if (remote.kind == "s3" && status == 403 && code.value_or("AccessDenied") == "AccessDenied")
        co_return remote_refusal(std::string(kS3WriteDenied), status, RefusalReason::remote_auth_refused);
    co_return refuse_status(kUploadStatusFailed, status).error();
}

async::Task<Result<RemoteObject>> fetch_object(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                               FetchedBody keep, const StallTexts& stalled, const std::string* sent,
                                               bool* begins_sent);

// A write lock held on the object: its token, "<...>".
struct HeldLock {
    std::string token;
};

// A text with the stall limit's seconds in it (and the floor of bytes, where it names that).
std::string stalled_text(std::string_view message, const RemoteLimits& limits) {
    return fmt::format(fmt::runtime(message), whole_seconds(limits.stall), http::kStallFloor);
}
StallTexts stalled_texts(std::string_view none, std::string_view trickled, const RemoteLimits& limits) {
    return {stalled_text(none, limits), stalled_text(trickled, limits)};
}

// A PUT that got no answer, or met another write. An earlier attempt of the
// same write may have gone through with its answer lost (a dropped
// connection, or a proxy on the way that sent it again and got its own
// change's 412): the object there now decides. Holding the backup just sent
// (its digest), the upload stands; otherwise the refusal names what is there.
// Without an answer, what a server keeps of a cut upload is the beginning of
// the bytes sent (or nothing): such an object, or none, is this upload cut
// off, and any other is another writer's, whose refusal (a 412) was lost on
// the way. Advice to upload again would replace that one. A PUT the stall
// limit ended says so; one whose whole body went out and whose answer did
// not come in time may still be stored, so nothing else is said of it.
async::Task<Status> settle_refused_put(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                       const RemoteVersion& before, const std::string& sent,
                                       const std::string& local_hash,
                                       const http::Expected<http::FullResponse>& stored) {
    if (stored) {
        if (auto refused = co_await refusal_of_put(client, remote, env, *stored)) co_return fail(std::move(*refused));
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

}  // namespace

Result<http::Client> build_remote_client(const RemoteEnv& env) {
    http::ClientConfig config;
    config.redirects = http::RedirectPolicy::none();
    config.connect_timeout = env.limits.connect;
    auto client = http::Client::create(env.network, std::move(config));
    if (!client) return refuse(kRemoteClientFailed, RefusalReason::system_unavailable);
    return std::move(*client);
}

namespace {

// The fetch; given `sent`, it says in `*begins_sent` whether the object is
// the beginning of those bytes (false when there is none). `stalled`: what a
// body that stops coming says.
async::Task<Result<RemoteObject>> fetch_object(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                               FetchedBody keep, const StallTexts& stalled, const std::string* sent,
                                               bool* begins_sent) {
    if (begins_sent) *begins_sent = false;
    auto target = validate_remote_target(remote);
    if (!target) co_return std::unexpected(std::move(target).error());
    auto request = build_remote_request(remote, http::Method::Get, *target, {}, {}, *env.clock);
    if (!request) co_return std::unexpected(std::move(request).error());
    request->stall_timeout = env.limits.stall;
    auto response = co_await client.send(std::move(*request));
    if (!response) {
        if (response.error().kind == http::ErrorKind::TooLarge)
            co_return refuse(kRemoteTooLarge, RefusalReason::too_large);
        co_return fail(http::unreachable_refusal(kFetchTransportFailed, target->host(), response.error()));
    }
    RemoteObject out;
    const int status = response->status();
    if (remote.kind == "s3" && !success(status)) {
        // S3 names the cause in its error document: a bucket that is not
        // there is no "no backup yet", and a refused secret no missing right.
        const auto code = co_await s3_error_of(*response, env.limits);
        if (auto refused = s3_refusal(code.value_or(""), status, remote.bucket)) co_return fail(std::move(*refused));
    }
    // A folder at the object's path is named, a 404 of it too: it is no "no backup yet".
    if (remote.kind == "webdav" && !success(status) && status != 403 && co_await key_is_folder(client, remote, env))
        co_return fail(key_is_folder_refusal(remote, status));
    if (status == 404) co_return out;
    if (status == 403) co_return refuse_status(remote.kind == "s3" ? kFetchForbiddenS3 : kFetchForbiddenWebdav, status);
    if (!success(status)) co_return refuse_status(kFetchStatusFailed, status);
    const auto length = response->head().content_length();
    if (length && *length > env.limits.max_bytes) co_return refuse(kRemoteTooLarge, RefusalReason::too_large);
    if (auto etag = response->head().header_text("etag")) out.etag = std::string(*etag);
    // Room for the announced body at once: grown as it came, it would be
    // copied on the way and held twice.
    if (keep == FetchedBody::bytes && length) out.bytes.reserve(*length);
    Sha256 digest;
    auto body = co_await read_body(*response, env.limits, digest, keep == FetchedBody::bytes ? &out.bytes : nullptr,
                                   stalled, sent, begins_sent);
    if (!body) co_return std::unexpected(std::move(body).error());
    out.exists = true;
    out.sha256 = encode_hex(digest.finish());
    co_return out;
}

constexpr std::array<std::chrono::milliseconds, 3> kVerifyPauses{std::chrono::milliseconds(100),
                                                                  std::chrono::milliseconds(400),
                                                                  std::chrono::milliseconds(1500)};

// The conditional PUT and the read after it.
async::Task<Result<RemoteTransfer>> put_and_verify(const http::Client& client, const Remote& remote,
                                                   const RemoteEnv& env, const url::Url& target,
                                                   const RemoteVersion& before, http::HeaderList headers,
                                                   std::shared_ptr<const std::string> bytes) {
    const std::string local_hash = sha256_hex(*bytes);
    auto put = build_remote_request(remote, http::Method::Put, target, *bytes, std::move(headers), *env.clock);
    if (!put) co_return std::unexpected(std::move(put).error());
    put->shared_body = bytes;
    put->max_body_bytes = kAnswerBodyCap;
    put->stall_timeout = env.limits.stall;
    auto stored = co_await client.fetch(std::move(*put));
    if (!stored || !success(stored->status())) {
        auto settled = co_await settle_refused_put(client, remote, env, before, *bytes, local_hash, stored);
        if (!settled) co_return std::unexpected(std::move(settled).error());
        co_return RemoteTransfer{local_hash, bytes->size()};
    }
    const StallTexts stalled = stalled_texts(kUploadVerifyStalled, kUploadVerifyTrickled, env.limits);
    // A store may answer the PUT before a read sees the new bytes (s3rver
    // writes its file after its answer): a read that differs is asked
    // again a few times before the upload is told as not verified.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t read = 0;; ++read) {
        auto verified = co_await fetch_object(client, remote, env, FetchedBody::digest, stalled, nullptr, nullptr);
        if (!verified) co_return std::unexpected(std::move(verified).error());
        if (verified->exists && verified->sha256 == local_hash) break;
        if (read == kVerifyPauses.size()) co_return refuse(kUploadVerifyMismatch, RefusalReason::partly_done);
        pause.expires_after(kVerifyPauses[read]);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return RemoteTransfer{local_hash, bytes->size()};
}

// Whether an OPTIONS answer offers locks: class 2 in its DAV header.
bool offers_locks(const http::ResponseHead& answer) {
    if (!success(answer.status)) return false;
    const auto dav = answer.header("dav");
    return dav && split_contains_trimmed(*dav, ',', "2");
}

// The record of this computer's locks, on the pool.
template <class F>
async::Task<void> change_lock_records(const RemoteEnv& env, F change) {
    if (env.lock_records.empty()) co_return;
    auto work = [&]() -> Status { return change(env.lock_records); };
    if (auto done = co_await async::run_blocking(env.pool, std::move(work)); !done)
        spdlog::warn("the record of remote backup locks could not be written: {}", done.error().message());
}

LockRecord record_of(const RemoteEnv& env, const url::Url& target, const std::string& token) {
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(lock_span(env.limits));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now().time_since_epoch());
    return LockRecord{target.href(), token, (now + span).count()};
}

constexpr std::chrono::milliseconds kUnlockPause{250};

// The UNLOCK's status; none without an answer.
async::Task<std::optional<int>> send_unlock(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                            const url::Url& target, const std::string& token) {
    auto unlock = build_remote_request(remote, http::Method::Unlock, target, {}, {{"lock-token", token}}, *env.clock);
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
                                                 const RemoteEnv& env, const url::Url& target,
                                                 const std::string& token) {
    auto status = co_await send_unlock(client, remote, env, target, token);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int again = 0; status == 423 && again < 3; ++again) {
        pause.expires_after(kUnlockPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        status = co_await send_unlock(client, remote, env, target, token);
    }
    co_return status;
}

// The lock given back and its record dropped; should the UNLOCK get no
// answer, the record stays for the next upload, and the lock runs out by
// itself.
async::Task<void> give_back(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                            const url::Url& target, const HeldLock& lock) {
    const auto status = co_await unlock_once_free(client, remote, env, target, lock.token);
    if (lock_gone(status)) {
        co_await change_lock_records(env, [&](const std::filesystem::path& file) {
            return drop_lock_record(file, lock.token);
        });
    }
    if (env.held) env.held->let_go(lock.token);
}

// Locks this computer took on the object and never gave back (an upload
// killed, or one whose UNLOCK got no answer) are given back before a new one
// is asked for, so that only another's lock turns the upload away. Those
// that ran out, or that an upload under way here holds, are left.
async::Task<void> release_own_stale_locks(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                          const url::Url& target) {
    if (env.lock_records.empty()) co_return;
    auto read = [&] { return read_lock_records(env.lock_records); };
    auto records = co_await async::run_blocking(env.pool, std::move(read));
    if (!records) co_return;
    const std::string href = target.href();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now().time_since_epoch()).count();
    for (const LockRecord& record : *records) {
        if (record.url != href || (env.held && env.held->held(record.token))) continue;
        if (record.expires_ms > now &&
            !lock_gone(co_await unlock_once_free(client, remote, env, target, record.token)))
            continue;
        co_await change_lock_records(env, [&](const std::filesystem::path& file) {
            return drop_lock_record(file, record.token);
        });
    }
}

// An exclusive write lock on the object for the upload's time, where the
// server offers one: apache reads If-Match before a PUT's body, so another
// writer's PUT that began while ours was on its way would be taken too, and
// the later of the two would replace the other with both told success; and
// rclone and nginx do not read If-Match at all. The lock turns the other one
// away (423). It is asked for without the upload's precondition (nginx
// answers a LOCK with If-Match 412, and takes the lock all the same): the
// version is read under it. Only the OPTIONS answer's head is read (lighttpd
// sends a chunked body that never ends). None: the server offers no lock,
// or refused this one for a cause that says nothing of another writer (a
// lock it took all the same is given back).
async::Task<Result<std::optional<HeldLock>>> take_lock(const http::Client& client, const Remote& remote,
                                                       const RemoteEnv& env, const url::Url& target) {
    auto options = build_remote_request(remote, http::Method::Options, target, {}, {}, *env.clock);
    if (!options) co_return std::unexpected(std::move(options).error());
    options->total_timeout = env.limits.short_exchange;
    bool offered = false;
    if (auto head = co_await client.send(std::move(*options))) offered = offers_locks(head->head());
    if (!offered) co_return std::optional<HeldLock>();
    if (env.held && env.held->quitting()) co_return refuse(kUploadQuitting, RefusalReason::unfinished);

    co_await release_own_stale_locks(client, remote, env, target);
    const auto span = lock_span(env.limits);
    http::HeaderList headers{{"depth", "0"},
                             {"timeout", fmt::format("Second-{}", span.count())},
                             {"content-type", "application/xml; charset=utf-8"}};
    auto lock = build_remote_request(remote, http::Method::Lock, target, kLockInfo, std::move(headers), *env.clock);
    if (!lock) co_return std::unexpected(std::move(lock).error());
    lock->body = std::string(kLockInfo);
    lock->max_body_bytes = kAnswerBodyCap;
    lock->total_timeout = env.limits.short_exchange;
    auto locked = co_await client.fetch(std::move(*lock));
    if (!locked) {
        co_return fail(ambiguous_error(fmt::format(fmt::runtime(kWebdavLockUnanswered), lock_minutes(env.limits)))
                           .with_reason(RefusalReason::source_unreachable));
    }
    const int status = locked->status();
    if (status == 423) co_return fail(co_await locked_refusal(client, remote, env, status));
    const auto token = granted_lock_token(locked->header("lock-token"), locked->body);
    if (!success(status)) {
        if (token) (void)co_await send_unlock(client, remote, env, target, *token);
        co_return std::optional<HeldLock>();
    }
    if (!token) {
        co_return fail(ambiguous_error(fmt::format(fmt::runtime(kWebdavLockTokenMissing), lock_minutes(env.limits)))
                           .with_reason(RefusalReason::busy));
    }
    HeldLock held{*token};
    // Held before its record is written: another upload here that reads the
    // record meanwhile must find it held, not stale.
    if (env.held && !env.held->hold(held.token)) {
        co_await give_back(client, remote, env, target, held);
        co_return refuse(kUploadQuitting, RefusalReason::unfinished);
    }
    co_await change_lock_records(env, [&](const std::filesystem::path& file) {
        return keep_lock_record(file, record_of(env, target, held.token));
    });
    co_return std::optional<HeldLock>(std::move(held));
}

// Waits until the window asks the operation to stop; without a stop to ask,
// for ever (a race's loser, cancelled).
async::Task<void> until_stopped(const RemoteEnv& env) {
    if (env.stop) {
        co_await env.stop->until_requested();
        co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// `work`, unless the window asks the operation to stop first: it ends then,
// its transfer under way cancelled (and reset), and `stopped` says so. Only
// for steps that hold no lock: one that does gives it back first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
async::Task<Result<T>> unless_stopped(const RemoteEnv& env, async::Task<Result<T>> work, std::string_view stopped) {
    if (!env.stop) co_return co_await std::move(work);
    if (env.stop->requested()) co_return refuse(stopped, RefusalReason::partly_done);
    auto raced = co_await async::on_one_strand(std::move(work) || until_stopped(env));
    if (raced.index() == 1) co_return refuse(stopped, RefusalReason::partly_done);
    co_return std::get<0>(std::move(raced));
}
#pragma GCC diagnostic pop

// Waits until the quit begins; without a quit to wait for, for ever (a race's loser, cancelled).
async::Task<void> until_quit(HeldLocks* held) {
    if (held) {
        co_await held->until_quit();
        co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The lock refreshed every third of its span while the upload writes and
// reads back; returns when the program quits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<void> keep_lock(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                            const url::Url& target, const HeldLock& lock) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto every = std::max(std::chrono::milliseconds(100), env.limits.lock / 3);
    while (true) {
        timer.expires_after(every);
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || until_quit(env.held));
        if (woke.index() == 1) co_return;
        auto refresh = build_remote_request(remote, http::Method::Lock, target, {},
                                            {{"if", "(" + lock.token + ")"},
                                             {"timeout", fmt::format("Second-{}", lock_span(env.limits).count())}},
                                            *env.clock);
        if (!refresh) continue;
        refresh->max_body_bytes = kAnswerBodyCap;
        refresh->total_timeout = env.limits.short_exchange;
        auto refreshed = co_await (client.fetch(std::move(*refresh)) || until_quit(env.held));
        if (refreshed.index() == 1) co_return;
        if (const auto& answer = std::get<0>(refreshed); answer && success(answer->status())) {
            co_await change_lock_records(env, [&](const std::filesystem::path& file) {
                return keep_lock_record(file, record_of(env, target, lock.token));
            });
        }
    }
}
#pragma GCC diagnostic pop

// The write (under the lock, where there is one): the version read again,
// the preconditions, the PUT and the read after it. A server may make an
// empty object for a lock on a new one (RFC 4918; WsgiDAV, nginx, lighttpd,
// rclone do) and would refuse "*" then: the PUT names that object's version
// instead, or leaves it to the lock.
async::Task<Result<RemoteTransfer>> write_object(const http::Client& client, const Remote& remote,
                                                 const RemoteEnv& env, const url::Url& target,
                                                 const RemoteVersion& expected, const HeldLock* lock,
                                                 std::shared_ptr<const std::string> bytes) {
    const StallTexts stalled = stalled_texts(kUploadPrecheckStalled, kUploadPrecheckTrickled, env.limits);
    auto current = co_await fetch_object(client, remote, env, FetchedBody::digest, stalled, nullptr, nullptr);
    if (!current) co_return std::unexpected(std::move(current).error());
    // An empty object is no backup, whoever left it (a lock on a new path,
    // an upload cut off before its first byte; apache's lock-null resource
    // comes and goes with its lock): one seen where none was, or the other
    // way round, is no change that an upload would lose.
    const auto holds_nothing = [](const RemoteVersion& v) { return !v.exists || v.sha256 == sha256_hex(""); };
    if (!same_version(expected, current->version()) && !(holds_nothing(expected) && holds_nothing(current->version())))
        co_return refuse(kUploadVersionChanged, RefusalReason::changed_meanwhile);

    http::HeaderList headers;
    const bool strong = current->etag && !current->etag->starts_with("W/");
    if (current->exists && strong) {
        if (!valid_header_value(*current->etag)) co_return refuse(kUploadEtagInvalid, RefusalReason::remote_failed);
        headers.push_back({"if-match", *current->etag});
    } else if (current->exists && !lock) {
        co_return refuse(kUploadNoStrongEtag, RefusalReason::remote_failed);
    } else if (!current->exists) {
        headers.push_back({"if-none-match", "*"});
    }
    // Without a strong tag, under the lock: the digest just read is the version.
    headers.push_back({"content-type", "application/octet-stream"});
    if (lock) headers.push_back({"if", "(" + lock->token + ")"});
    co_return co_await put_and_verify(client, remote, env, target, current->version(), std::move(headers),
                                      std::move(bytes));
}

}  // namespace

async::Task<Result<RemoteObject>> fetch_remote_backup(const http::Client& client, const Remote& remote,
                                                      const RemoteEnv& env, FetchedBody keep) {
    co_return co_await unless_stopped(env, fetch_object(client, remote, env, keep, fetch_stalled(), nullptr, nullptr),
                                      kFetchStopped);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<Result<RemoteTransfer>> upload_backup_bytes(const RemoteEnv& env, const Remote& remote,
                                                        const RemoteVersion& expected,
                                                        std::shared_ptr<const std::string> bytes) {
    if (bytes->size() > env.limits.max_bytes) co_return refuse(kUploadTooLarge, RefusalReason::too_large);
    auto client = build_remote_client(env);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto target = validate_remote_target(remote);
    if (!target) co_return std::unexpected(std::move(target).error());
    if (remote.kind != "webdav")
        co_return co_await unless_stopped(
            env, write_object(*client, remote, env, *target, expected, nullptr, std::move(bytes)), kUploadStopped);

    auto made = co_await unless_stopped(env, make_parent_collections(*client, remote, env), kUploadStopped);
    if (!made) co_return std::unexpected(std::move(made).error());
    auto locked = co_await take_lock(*client, remote, env, *target);
    if (!locked) co_return std::unexpected(std::move(locked).error());
    if (!*locked)
        co_return co_await unless_stopped(
            env, write_object(*client, remote, env, *target, expected, nullptr, std::move(bytes)), kUploadStopped);
    const HeldLock& lock = **locked;
    auto written = co_await async::on_one_strand(
        write_object(*client, remote, env, *target, expected, &lock, std::move(bytes)) ||
        keep_lock(*client, remote, env, *target, lock) || until_stopped(env));
    co_await give_back(*client, remote, env, *target, lock);
    if (written.index() == 1) co_return refuse(kUploadQuitting, RefusalReason::unfinished);
    if (written.index() == 2) co_return refuse(kUploadStopped, RefusalReason::partly_done);
    co_return std::get<0>(std::move(written));
}
#pragma GCC diagnostic pop

Result<RemoteTransfer> save_downloaded_backup(const std::filesystem::path& data_dir, const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view password) {
    // Only a backup this password opens is written; nothing of it is kept.
    TRY(check_backup(bytes, password));
    const auto extension = extension_of(target);
    if (!extension || !json::valid_utf8(*extension) || *extension != "kavex-backup")
        return refuse(kDownloadExtension, RefusalReason::input_invalid);
    if (auto info = platform::stat_nofollow(target);
        info && (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink))
        return refuse(kDownloadNotPlainFile, RefusalReason::unsafe_path);
    auto folder = platform::canonical_path(target.parent_path());
    if (!folder) return fail(io_error(folder.error()));
    const std::filesystem::path path = *folder / target.filename();
    const auto data = platform::canonical_path(data_dir);
    if (lies_within(path, data ? *data : data_dir)) return refuse(kDownloadInsideDataDir, RefusalReason::input_invalid);
    TRY(atomic_write(path, bytes, true));
    return RemoteTransfer{sha256_hex(bytes), bytes.size()};
}

async::Task<Result<RemoteTransfer>> download_remote_backup(const RemoteEnv& env, const Remote& remote,
                                                           const RemoteVersion& expected,
                                                           std::filesystem::path data_dir,
                                                           std::filesystem::path target, SecretString password,
                                                           boost::asio::thread_pool& pool) {
    auto client = build_remote_client(env);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto fetched = co_await fetch_remote_backup(*client, remote, env, FetchedBody::bytes);
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    if (!fetched->exists) co_return refuse(kDownloadMissing, RefusalReason::not_found);
    if (fetched->bytes.empty()) co_return refuse(kDownloadEmpty, RefusalReason::backup_invalid);
    if (!expected.exists || !same_version(expected, fetched->version()))
        co_return refuse(kDownloadChanged, RefusalReason::changed_meanwhile);
    auto work = [&] {
        auto saved = save_downloaded_backup(data_dir, target, fetched->bytes, password.view());
        password.clear();
        return saved;
    };
    auto saved = co_await async::run_blocking(pool, std::move(work));
    password.clear();
    co_return saved;
}

}  // namespace kavex::backup
