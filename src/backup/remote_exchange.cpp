/*
 * Fetches the remote object, or just enough to tell its version, and turns what goes wrong on the
 * way into refusals. A fetch builds a request from the remote's settings, sorts out the answer's
 * status, then streams the body through one loop that enforces the stall and size limits and
 * hashes each chunk. When a status alone is ambiguous, the S3 error document or a PROPFIND on the
 * same key settles the cause first. The version check tries a HEAD and falls back to a full read.
 * No state is kept between calls; limits, clock and stop signal come in with the environment.
 */
#include "backup/remote_exchange.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "backup/dav_xml.hpp"
#include "backup/remote_auth.hpp"
#include "backup/remote_refusal.hpp"
#include "backup/remote_target.hpp"
#include "core/http/refusal.hpp"
#include "core/http/stall.hpp"

namespace kavex::backup::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The reason follows the status, not the message: a 401 sent here with a general text still counts
// as refused credentials. The message is formatted at run time, so its placeholders must fit the
// single status argument or fmt throws.
std::unexpected<KavexError> refuse_status(std::string_view message, int status) {
    KavexError e = refusal_error(fmt::format(fmt::runtime(message), status), status == 401 || status == 403
                                                                                 ? RefusalReason::remote_auth_refused
                                                                                 : RefusalReason::remote_failed);
    e.with_param("status", json::Value::from_i64(status));
    return fail(std::move(e));
}

// Rounds up and never says zero: 1500 ms becomes 2, and 0 ms becomes 1.
std::int64_t whole_seconds(std::chrono::milliseconds limit) {
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
}

std::string stalled_text(std::string_view message, const RemoteLimits& limits) {
    return fmt::format(fmt::runtime(message), whole_seconds(limits.stall), http::kStallFloor);
}

StallTexts stalled_texts(std::string_view none, std::string_view trickled, const RemoteLimits& limits) {
    return {stalled_text(none, limits), stalled_text(trickled, limits)};
}

// Both cases share one text here. The pair is static, so the reference stays valid after the call,
// as the coroutines that hold it across suspensions need.
const StallTexts& fetch_stalled() {
    static const StallTexts texts{std::string(kFetchStalled), std::string(kFetchStalled)};
    return texts;
}

// Minutes are rounded up so that the wait is not understated: 90 s stays in seconds, 91 s gives 2
// minutes, 121 s gives 3. A time already past shows as 0 seconds.
std::string lasting(std::chrono::seconds left) {
    if (left.count() <= 90) return fmt::format("{} 秒", std::max<std::int64_t>(0, left.count()));
    return fmt::format("{} 分钟", std::chrono::ceil<std::chrono::minutes>(left).count());
}

// Existence, digest and tag must all agree. Weak and strong forms of one tag count as equal (W/"a"
// and "a"), but a tag on one side only makes the versions differ, even with equal digests.
bool same_version(const RemoteVersion& seen, const RemoteVersion& now) {
    const auto opaque = [](const std::optional<std::string>& etag) -> std::optional<std::string_view> {
        if (!etag) return std::nullopt;
        std::string_view tag = *etag;
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        return tag;
    };
    return seen.exists == now.exists && seen.sha256 == now.sha256 && opaque(seen.etag) == opaque(now.etag);
}

bool holds_nothing(const RemoteVersion& version) { return !version.exists || version.sha256 == sha256_hex(""); }

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<Status> read_body(http::Response& response, const RemoteLimits& limits, Sha256& digest,
                              std::string* bytes, const StallTexts& stalled, const std::string* sent,
                              bool* begins_sent) {
    // Counts the bytes received so far; the stall meter, the size cap and the comparison with
    // `sent` all work from it. A caller that passes `begins_sent` must pass `sent` too, since it
    // is dereferenced without a check.
    std::uint64_t total = 0;
    if (begins_sent) *begins_sent = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    http::StallMeter meter(limits.stall, std::chrono::steady_clock::now());
    while (true) {
        // Armed anew for each chunk, because the meter's deadline can move as bytes are counted.
        timer.expires_at(meter.deadline());
        // Whichever finishes first cancels the other: index 0 is a chunk or a transport error,
        // index 1 the deadline.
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
        // An empty chunk is the end of the body, and the only way out with success. An empty body
        // therefore succeeds at once and leaves `begins_sent` true.
        if (chunk->empty()) co_return Status{};
        total += chunk->size();
        meter.count(total, std::chrono::steady_clock::now());
        // Checked before the chunk is hashed or stored, so the caller's buffer never grows past
        // the cap. A body of exactly `max_bytes` passes.
        if (total > limits.max_bytes) co_return refuse(kRemoteTooLarge, RefusalReason::too_large);
        // Compares only the new chunk, at its offset. With 10 bytes sent and chunks of 4, the
        // second is held against bytes 4 to 7; a third brings the total to 12, more than was sent,
        // and the answer turns false for good. Testing the total first also keeps substr from
        // throwing on an offset past the end.
        if (begins_sent && *begins_sent) {
            const std::uint64_t from = total - chunk->size();
            *begins_sent = total <= sent->size() && std::string_view(*sent).substr(from, chunk->size()) == *chunk;
        }
        digest.update(*chunk);
        if (bytes) *bytes += *chunk;
    }
}
#pragma GCC diagnostic pop

// Uses up the response's body, so nothing can read it afterwards. The error document gets its own
// small cap in place of the object's, while the stall limit stays. A body that can't be read in
// full yields no code, and its own refusal is dropped.
async::Task<std::optional<std::string>> s3_error_of(http::Response& response, const RemoteLimits& limits) {
    RemoteLimits small = limits;
    small.max_bytes = kAnswerBodyCap;
    Sha256 unused;
    std::string body;
    if (!co_await read_body(response, small, unused, &body, fetch_stalled())) co_return std::nullopt;
    co_return s3_error_code(body);
}

// Three outcomes: an error when the request could not be built, an empty optional when no answer
// came (the transport error then goes to `failure`, if given), and otherwise the answer, whatever
// its status.
async::Task<Result<std::optional<http::FullResponse>>> propfind_answer(
    const http::Client& client, const Remote& remote, const url::Url& at, const RemoteEnv& env,
    std::optional<http::TransportError>* failure) {
    // Without a body (allprop): lighttpd refuses a body without its content
    // type, and every server here names the resource type and lockdiscovery then.
    auto propfind = build_remote_request(remote, http::Method::Propfind, at, {}, {{"depth", "0"}}, *env.clock);
    if (!propfind) co_return std::unexpected(std::move(propfind).error());
    propfind->max_body_bytes = kPropfindAnswerCap;
    propfind->total_timeout = env.limits.short_exchange;
    auto found = co_await client.fetch(std::move(*propfind));
    if (!found) {
        if (failure) *failure = found.error();
        co_return std::optional<http::FullResponse>();
    }
    co_return std::optional<http::FullResponse>(std::move(*found));
}

async::Task<Result<std::optional<Found>>> propfind_depth0(const http::Client& client, const Remote& remote,
                                                          const url::Url& at, const RemoteEnv& env,
                                                          std::optional<http::TransportError>* failure) {
    auto found = co_await propfind_answer(client, remote, at, env, failure);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (!*found) co_return std::optional<Found>();
    const bool answered = success((*found)->status());
    const auto collection = answered ? names_a_collection((*found)->body) : std::nullopt;
    // An answer that does not tell the resource type leaves `collection` empty, which equals
    // neither false nor true, so both flags stay false. Callers must not read "not a folder" as "a
    // file".
    co_return std::optional<Found>(Found{answered, collection == false, collection == true});
}

// True only on a clear answer. A bad target, a failed exchange or an unclear body all give false,
// and the caller then goes by the status it already has.
async::Task<bool> key_is_folder(const http::Client& client, const Remote& remote, const RemoteEnv& env) {
    auto target = validate_remote_target(remote);
    if (!target) co_return false;
    auto found = co_await propfind_depth0(client, remote, *target, env);
    co_return found && *found && (*found)->folder;
}

KavexError key_is_folder_refusal(const Remote& remote, int status) {
    return remote_refusal(fmt::format(fmt::runtime(kWebdavKeyIsFolder), remote.object_key), status,
                          RefusalReason::webdav_key_is_folder);
}

async::Task<Result<RemoteObject>> fetch_object(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                               FetchedBody keep, const StallTexts& stalled, const std::string* sent,
                                               bool* begins_sent) {
    // Cleared first so that each return before the body is read leaves it false; `read_body` sets
    // it to true when it starts.
    if (begins_sent) *begins_sent = false;
    auto target = validate_remote_target(remote);
    if (!target) co_return std::unexpected(std::move(target).error());
    auto request = build_remote_request(remote, http::Method::Get, *target, {}, {}, *env.clock);
    if (!request) co_return std::unexpected(std::move(request).error());
    // Only lack of progress is limited here, not the total time, so a large object on a slow line
    // may take as long as it needs.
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
    // A missing object is a success with `exists` false and no digest, so callers have to look at
    // `exists` before using the rest.
    if (status == 404) co_return out;
    if (status == 403) co_return refuse_status(remote.kind == "s3" ? kFetchForbiddenS3 : kFetchForbiddenWebdav, status);
    if (!success(status)) co_return refuse_status(kFetchStatusFailed, status);
    const auto length = response->head().content_length();
    // An announced size over the cap is refused before any of the body is read, which also bounds
    // the reserve below. Without an announced length, the count in `read_body` enforces the cap.
    if (length && *length > env.limits.max_bytes) co_return refuse(kRemoteTooLarge, RefusalReason::too_large);
    if (auto etag = response->head().header_text("etag")) out.etag = std::string(*etag);
    // Room for the announced body at once: grown as it came, it would be
    // copied on the way and held twice.
    if (keep == FetchedBody::bytes && length) out.bytes.reserve(*length);
    // The digest is computed either way; when only it is wanted, the chunks pass through without
    // being kept.
    Sha256 digest;
    auto body = co_await read_body(*response, env.limits, digest, keep == FetchedBody::bytes ? &out.bytes : nullptr,
                                   stalled, sent, begins_sent);
    if (!body) co_return std::unexpected(std::move(body).error());
    // Set only once the whole body has been read, so an interrupted read never passes for an
    // object.
    out.exists = true;
    out.sha256 = encode_hex(digest.finish());
    co_return out;
}

async::Task<Result<RemoteVersion>> current_version(const http::Client& client, const Remote& remote,
                                                   const RemoteEnv& env, const RemoteVersion& expected,
                                                   const StallTexts& stalled) {
    // Only a strong tag stands for the bytes; a missing object is asked with
    // a GET, whose 404 costs no more and is checked for a folder in its place.
    const bool strong = expected.exists && expected.etag && !expected.etag->starts_with("W/");
    if (strong) {
        auto target = validate_remote_target(remote);
        if (!target) co_return std::unexpected(std::move(target).error());
        auto head = build_remote_request(remote, http::Method::Head, *target, {}, {}, *env.clock);
        if (!head) co_return std::unexpected(std::move(head).error());
        head->stall_timeout = env.limits.stall;
        // Whatever else it answers, the GET below says it in its own words.
        if (auto answer = co_await client.fetch(std::move(*head)); answer && success(answer->status())) {
            const auto etag = answer->head.header_text("etag");
            const auto length = answer->head.content_length();
            // The tags must match exactly: a server that now answers W/"a" for an expected "a" is
            // sent on to the GET. On a match the expected version, digest included, is returned
            // without a download. An object announced as over the cap goes on to the GET as well,
            // which refuses it.
            if (etag && *etag == *expected.etag && (!length || *length <= env.limits.max_bytes)) co_return expected;
        }
    }
    // Reads the whole object for its digest. The result may differ from `expected`; comparing the
    // two is left to the caller.
    auto read = co_await fetch_object(client, remote, env, FetchedBody::digest, stalled);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return read->version();
}

async::Task<void> until_stopped(const RemoteEnv& env) {
    if (env.stop) {
        co_await env.stop->until_requested();
        co_return;
    }
    // With no stop signal this timer never runs out, so the wait ends only by cancellation, as
    // when it loses a race. as_tuple hands the cancellation back as a value instead of throwing
    // it.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kavex::backup::detail
