#pragma once
// What the remote backup's operations share inside this room: the reading
// of an object with its version, of an answer's body chunk by chunk, of
// what a PROPFIND says of a path, and how an answer's status is told. Not
// for use outside src/backup/.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backup/remote_records.hpp"
#include "backup/remote_transfer.hpp"
#include "core/async/runtime.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/url.hpp"

namespace kavex::backup::detail {

inline bool success(int status) { return status >= 200 && status <= 299; }

// An answer that is not the object (an error document, the reply to a PUT)
// is small; a longer one is not read further.
inline constexpr std::uint64_t kAnswerBodyCap = 64 * 1024;
// A Depth 0 answer describes one resource; far less than this.
inline constexpr std::uint64_t kPropfindAnswerCap = 1 << 20;

// The status goes along as a parameter; a server that refuses the
// credentials (401, or 403 as S3 answers a wrong key) is named as such, so
// the window asks for the credentials instead of speaking of a file.
std::unexpected<KavexError> refuse_status(std::string_view message, int status);

std::int64_t whole_seconds(std::chrono::milliseconds limit);
// A text with the stall limit's seconds in it (and the floor of bytes, where it names that).
std::string stalled_text(std::string_view message, const RemoteLimits& limits);

// What a read that stalled says: none came over the stall limit's window,
// or too little.
struct StallTexts {
    std::string none;
    std::string trickled;
};
StallTexts stalled_texts(std::string_view none, std::string_view trickled, const RemoteLimits& limits);
// A fetch's own, which names no limit.
const StallTexts& fetch_stalled();
// A time a lock has left, as a sentence says it: "90 秒", "3 分钟".
std::string lasting(std::chrono::seconds left);

// Whether the object read now is the one inspected. Its ETags are compared
// weakly: a server may call the same tag weak while the file is fresh and
// strong a second later (apache does), and the digest of the whole body
// already says whether the bytes are the same.
bool same_version(const RemoteVersion& seen, const RemoteVersion& now);
// An empty object is no backup, whoever left it (a lock on a new path, an
// upload cut off before its first byte).
bool holds_nothing(const RemoteVersion& version);

// Reads a body, digested as it arrives (and kept in `bytes` when given),
// under the stall limit (too little coming over its window); `stalled`:
// what a body that stops coming says, and one that trickles too slowly. `sent`, when given: the bytes an upload sent,
// and `*begins_sent` whether the body is their beginning (a stump of them,
// or all).
async::Task<Status> read_body(http::Response& response, const RemoteLimits& limits, Sha256& digest,
                              std::string* bytes, const StallTexts& stalled, const std::string* sent = nullptr,
                              bool* begins_sent = nullptr);

// The object at the remote's key, with its version; given `sent`, it says in
// `*begins_sent` whether the object is the beginning of those bytes (false
// when there is none).
async::Task<Result<RemoteObject>> fetch_object(const http::Client& client, const Remote& remote, const RemoteEnv& env,
                                               FetchedBody keep, const StallTexts& stalled,
                                               const std::string* sent = nullptr, bool* begins_sent = nullptr);

// The object's version as an upload checks it against `expected`: where a
// HEAD shows the version `expected` names (no object, or the same strong
// ETag, which a server gives only to the same bytes), the object is not
// read; otherwise it is read whole for its digest.
async::Task<Result<RemoteVersion>> current_version(const http::Client& client, const Remote& remote,
                                                   const RemoteEnv& env, const RemoteVersion& expected,
                                                   const StallTexts& stalled);

// The PROPFIND's answer (Depth 0, no body); none: no answer (`*failure`,
// when given, says why).
async::Task<Result<std::optional<http::FullResponse>>> propfind_answer(
    const http::Client& client, const Remote& remote, const url::Url& at, const RemoteEnv& env,
    std::optional<http::TransportError>* failure = nullptr);

// A PROPFIND (Depth 0) of `at`: whether it answered 2xx, and whether its
// answer describes something other than a collection, or a collection.
struct Found {
    bool answered = false;
    bool file = false;
    bool folder = false;
};
// None: no answer (`*failure`, when given, says why).
async::Task<Result<std::optional<Found>>> propfind_depth0(const http::Client& client, const Remote& remote,
                                                          const url::Url& at, const RemoteEnv& env,
                                                          std::optional<http::TransportError>* failure = nullptr);

// Whether the object's own path is a collection on the server: apache
// answers a GET of one 404 (301 with mod_dir), other servers 405, and a PUT
// to it 409, which would otherwise read as a missing parent.
async::Task<bool> key_is_folder(const http::Client& client, const Remote& remote, const RemoteEnv& env);
KavexError key_is_folder_refusal(const Remote& remote, int status);

// Waits until the window asks the operation to stop; without a stop to ask,
// for ever (a race's loser, cancelled).
async::Task<void> until_stopped(const RemoteEnv& env);

// `work`, unless the window asks the operation to stop first: it ends then,
// its transfer under way cancelled (and reset), and `stopped` says so. Only
// for steps that hold no lock and leave nothing behind: the write under a
// lock ends by its lock keeping (KeepingEnded::stopped), which clears up first.
// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
async::Task<Result<T>> unless_stopped(const RemoteEnv& env, async::Task<Result<T>> work, std::string_view stopped) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!env.stop) co_return co_await std::move(work);
    if (env.stop->requested()) co_return refuse(stopped, RefusalReason::partly_done);
    auto raced = co_await async::on_one_strand(std::move(work) || until_stopped(env));
    if (raced.index() == 1) co_return refuse(stopped, RefusalReason::partly_done);
    co_return std::get<0>(std::move(raced));
}
#pragma GCC diagnostic pop

// The code of the error document that an S3 answer outside 2xx carries.
async::Task<std::optional<std::string>> s3_error_of(http::Response& response, const RemoteLimits& limits);

}  // namespace kavex::backup::detail
