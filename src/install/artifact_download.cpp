/*
 * Downloads an artifact over HTTPS and lets it reach its destination only after its size and
 * digest match. The body is streamed into a sibling .part file and hashed on the way, then
 * replace_keeping_previous swaps it in; a guard removes the partial file on any failure after it
 * is armed. A second path copies a package into a fresh work folder and hashes the copy. Errors
 * travel as return values, and download_failure_words turns them into text for the user by
 * comparing their messages with the constants below.
 */
#include "install/artifact_download.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "platform/file.hpp"
#include "platform/user.hpp"

namespace kavex::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The prefix decides the encoding as well as the algorithm: hexadecimal after sha256hex-, base64
// after sha512-.
constexpr std::string_view kSha256Prefix = "sha256hex-";
constexpr std::string_view kSha512Prefix = "sha512-";
constexpr std::size_t kHashBlock = 65'536;

// These texts are matched again in download_failure_words, some whole and some as a prefix. Errors
// must be built from the constants, or the user falls back to the general message. The 30 s is
// fixed text, while the actual wait comes from limits.artifact_stall, so the two have to be kept
// in step.
constexpr std::string_view kExceededTotal = "download exceeded the total time limit";
constexpr std::string_view kTooLarge = "download exceeds the maximum supported artifact size";
constexpr std::string_view kSizeMismatch = "download size mismatch: ";
constexpr std::string_view kStalled = "download stalled for 30 s";
constexpr std::string_view kPartialRefused = "refusing to write through a ";

KavexError exceeded_total() { return download_failed(std::string(kExceededTotal)); }
KavexError too_large() { return download_failed(std::string(kTooLarge)); }

// This looks only at the prefix, which is 10 characters long here and 7 in the next function. A
// bare prefix with no digest passes and then fails the later comparison.
bool sha256_form(std::string_view digest) { return digest.size() >= 10 && digest.starts_with(kSha256Prefix); }
bool sha512_form(std::string_view digest) { return digest.size() >= 7 && digest.starts_with(kSha512Prefix); }

// Encodes the raw digest bytes, not their hexadecimal form. Base64 is sensitive to case, so
// callers compare the result exactly.
std::string as_text(const Sha512Digest& d) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Equal length, hexadecimal letters in either case.
bool hex_matches(std::string_view expected, std::string_view computed_lower) {
    return ascii_iequals(expected, computed_lower);
}

// Removes the partial file when the download ends without having moved it.
struct PartialFileGuard {
    fs::path path;
    bool kept = false;
    ~PartialFileGuard() {
        if (!kept) (void)platform::remove_file(path);
    }
};

}  // namespace

fs::path sibling_with_extension(const fs::path& destination, std::string_view extension) {
    fs::path out = destination;
    // Replaces just the last extension: setup.exe becomes setup.part and a.tar.gz becomes
    // a.tar.part. Destinations that differ only in that extension therefore share the same
    // sibling.
    out.replace_extension(std::string(extension));
    return out;
}

Status check_download_size(std::optional<std::uint64_t> content_length, std::uint64_t downloaded) {
    // Without an announced length there is nothing to compare and any size passes.
    if (content_length && *content_length != downloaded)
        return fail(download_failed(std::string(kSizeMismatch) + "expected " + std::to_string(*content_length) +
                                    " bytes, got " + std::to_string(downloaded)));
    return {};
}

std::string download_failure_words(const KavexError& failure) {
    const std::string& m = failure.message();
    // The code is judged before the message, because the text comparisons below apply only to
    // download failures.
    if (failure.code() == ErrorCode::CHECKSUM_MISMATCH) return "下载的文件与校验值不符，已丢弃";
    if (failure.code() != ErrorCode::DOWNLOAD_FAILED) return "下载的文件无法保存";
    if (m.starts_with(kSizeMismatch)) return "下载中途断开，收到的文件不完整，已丢弃";
    if (m == kStalled) return "下载时超过 30 秒没有收到数据，已中止";
    if (m == kExceededTotal) return "下载超过了总时长限制，已中止";
    if (m == kTooLarge) return "文件超过了允许的大小，已中止";
    if (m.starts_with(kPartialRefused)) return "下载缓存中的临时文件不是普通文件，已拒绝写入";
    // The prefix "status " is 7 characters long, so the three characters after it are the code:
    // "status 404" gives 404. The sender must keep that layout.
    if (m.starts_with("status ")) return "服务器返回了 HTTP " + m.substr(7, 3);
    // The transport's own words: the one case a user can act on first.
    const std::string lower = ascii_lower(m);
    // The message is searched in lower case, and the first match wins: a certificate problem is
    // named before a failed name lookup or a timeout.
    if (lower.find("certificate") != std::string::npos || lower.find("ssl") != std::string::npos)
        return "服务器的证书未通过验证";
    if (lower.find("resolve") != std::string::npos) return "找不到这个服务器（域名无法解析）";
    if (lower.find("timed out") != std::string::npos) return "连接超时";
    return "无法完成下载";
}

std::error_code replace_keeping_previous(const fs::path& source, const fs::path& destination) {
    const fs::path previous = sibling_with_extension(destination, "previous");
    // With nothing at the destination a single rename is enough. An old .previous file is cleared
    // only after that rename has worked, so a failure leaves it in place.
    if (!platform::stat_nofollow(destination)) {
        auto ec = platform::rename_replace(source, destination);
        if (!ec) (void)platform::remove_file(previous);
        return ec;
    }
    (void)platform::remove_file(previous);
    // If the old file cannot be moved aside, it is still at the destination and there is nothing
    // to undo.
    if (auto ec = platform::rename_replace(destination, previous)) return ec;
    // Between the two renames the destination does not exist. If the second one fails, the old
    // file is moved back and the caller gets the error of the failed step, not the result of the
    // restoration.
    if (auto ec = platform::rename_replace(source, destination)) {
        (void)platform::rename_replace(previous, destination);
        return ec;
    }
    (void)platform::remove_file(previous);
    return {};
}

// False covers an unknown prefix, a file that cannot be opened, a read error and a wrong digest
// alike. A caller cannot tell them apart and has to treat each as not verified.
bool file_matches_integrity(const fs::path& path, std::string_view integrity) {
    const bool sha256 = sha256_form(integrity);
    if (!sha256 && !sha512_form(integrity)) return false;
    auto file = platform::open_read(path, false);
    if (!file) return false;
    Sha256 h256;
    Sha512 h512;
    std::string block(kHashBlock, '\0');
    while (true) {
        auto n = platform::read_some(*file, block.data(), block.size());
        if (!n) return false;
        if (*n == 0) break;
        // Only the first n bytes are from this read; the rest of the block may still hold bytes of
        // an earlier one and must not be hashed.
        const std::string_view piece = std::string_view(block).substr(0, *n);
        if (sha256) h256.update(piece);
        else h512.update(piece);
    }
    if (sha256) return hex_matches(integrity.substr(kSha256Prefix.size()), encode_hex(h256.finish()));
    return integrity.substr(kSha512Prefix.size()) == as_text(h512.finish());
}

// The digest is taken from the copy after it is complete, not from the package, so a package that
// changed since its download is caught and the file handed back is the one that was hashed.
Result<StagedArtifact> stage_verified_artifact(const fs::path& package, std::string_view integrity,
                                               const fs::path& parent) {
    auto folder = make_work_folder(parent, "kavex-installer-");
    if (!folder) return fail(io_error(folder.error()));
    StagedArtifact staged{std::move(*folder), {}};
    staged.file = staged.folder.path() / package.filename();
    // Tested before anything is copied: if another user could change the folder, the file could be
    // replaced between the hash and its use.
    if (!platform::changeable_only_by(staged.folder.path(), platform::current_user_id()))
        return fail(ErrorCode::IO,
                    "the folder for the installer package can be changed by others: " + staged.folder.path().string());
    auto in = platform::open_read(package, true);
    if (!in) return fail(io_error(in.error()));
    auto out = platform::create_new(staged.file, 0600);
    if (!out) return fail(io_error(out.error()));
    std::string block(kHashBlock, '\0');
    while (true) {
        auto n = platform::read_some(*in, block.data(), block.size());
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        if (auto ec = platform::write_all(*out, std::string_view(block).substr(0, *n))) return fail(io_error(ec));
    }
    // Write errors may surface only at sync or close, so both results count. The file must also be
    // closed before it is read back for the hash below.
    if (auto ec = platform::sync(*out)) return fail(io_error(ec));
    if (auto ec = out->close()) return fail(io_error(ec));
    if (!file_matches_integrity(staged.file, integrity))
        return fail(ErrorCode::CHECKSUM_MISMATCH, "the installer package changed after it was verified; it was not run");
    return staged;
}

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

async::Task<Result<std::uint64_t>> stream_body_to_file(const InstallClient& client, http::Response& response,
                                                      platform::File& file, std::optional<std::uint64_t> content_length,
                                                      std::string_view stage,
                                                      const std::function<void(std::string_view)>& on_chunk,
                                                      const ProgressSink& progress, BodyWaitWording wording) {
    const FetchLimits& limits = client.limits;
    // The total time starts with the body; waiting for the response head has its own limit in the
    // caller.
    const auto deadline = std::chrono::steady_clock::now() + limits.artifact_total;
    std::uint64_t downloaded = 0;
    auto last_report = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        const auto remaining = time_left(deadline);
        if (remaining == std::chrono::steady_clock::duration::zero()) co_return fail(exceeded_total());
        // The timer is set to the shorter of the two waits. With a stall limit of 30 s, 600 s
        // remaining gives a 30 s timer, and 12 s remaining gives 12 s with deadline_nearer true.
        // The stall wait starts afresh for each chunk, the deadline does not.
        const bool deadline_nearer = remaining <= limits.artifact_stall;
        timer.expires_after(deadline_nearer ? remaining
                                            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  limits.artifact_stall));
        // Whichever finishes first cancels the other. Index 1 means the timer won and no chunk
        // arrived in time.
        auto race = response.next_chunk() || timer.async_wait(asio::use_awaitable);
        auto raced = co_await async::on_one_strand(std::move(race));
        // The total limit is named only if it was the nearer one and the caller asked for that
        // wording; otherwise an expired timer is reported as a stall.
        if (raced.index() == 1)
            co_return fail(deadline_nearer && wording == BodyWaitWording::by_deadline
                               ? exceeded_total()
                               : download_failed(std::string(kStalled)));
        auto chunk = std::get<0>(std::move(raced));
        // With 1000 bytes announced and a reset after 400, the user gets "expected 1000 bytes, got
        // 400". Because the lengths are known to differ, check_download_size is sure to fail and
        // its error can be read directly. A reset without an announced length keeps the
        // transport's message.
        if (!chunk) {
            // A body cut short of its announced length is the size mismatch it amounts to.
            if (chunk.error().kind == http::ErrorKind::Reset && content_length && *content_length != downloaded)
                co_return fail(check_download_size(content_length, downloaded).error());
            co_return fail(download_failed(chunk.error().display()));
        }
        // An empty chunk marks the end of the body, so it reaches neither the callback nor the
        // file.
        if (chunk->empty()) break;
        // The callback and the size must come before the bytes are moved into the write below,
        // which leaves the chunk without its content. The callback gets a view that must not be
        // kept after it returns.
        if (on_chunk) on_chunk(*chunk);
        const std::uint64_t size = chunk->size();
        // The closure owns the bytes but refers to the file, which stays valid because the write
        // is awaited before the loop goes on. Awaiting it also keeps the chunks in order.
        auto write = [&file, bytes = std::move(*chunk)] { return platform::write_all(file, bytes); };
        if (auto ec = co_await blocking_section(client, std::move(write))) co_return fail(io_error(ec));
        // The timer covers only the wait for data, so time spent on a slow write has to be checked
        // here.
        if (std::chrono::steady_clock::now() > deadline) co_return fail(exceeded_total());
        downloaded += size;
        // This is what limits a body of unannounced length. A body of exactly the cap is accepted;
        // the first byte beyond it ends the download.
        if (downloaded > limits.artifact_cap) co_return fail(too_large());
        if (std::chrono::steady_clock::now() - last_report > limits.report_every) {
            report(progress, std::string(stage), downloaded, content_length);
            last_report = std::chrono::steady_clock::now();
        }
    }
    auto flush = [&file] { return platform::sync(file); };
    if (auto ec = co_await blocking_section(client, std::move(flush))) co_return fail(io_error(ec));
    if (std::chrono::steady_clock::now() > deadline) co_return fail(exceeded_total());
    // Closed explicitly so that an error on close is returned and the caller can rename a closed
    // file.
    if (auto ec = file.close()) co_return fail(io_error(ec));
    co_return downloaded;
}

// The texts and the path are taken by value because the coroutine keeps them across its
// suspensions. The client and the progress sink are references and must outlive the task.
async::Task<Status> download_verified_artifact(const InstallClient& client, std::string url_text,
                                               fs::path destination, std::string expected,
                                               const ProgressSink& progress) {
    const FetchLimits& limits = client.limits;
    // Checked before any network traffic: without a usable digest the result could never be
    // accepted.
    if (!sha256_form(expected) && !sha512_form(expected))
        co_return fail(ErrorCode::CHECKSUM_MISMATCH, std::string(kDigestMissing));
    auto parsed = url::parse(url_text);
    if (!parsed) co_return fail(download_failed("download URL is malformed"));
    if (parsed->scheme() != "https" || !parsed->has_host() || !parsed->username().empty() ||
        !parsed->password().empty())
        co_return fail(download_failed("downloads require an HTTPS URL without credentials"));

    auto response = co_await https_get(client, std::move(url_text), limits.artifact_head);
    if (!response) co_return fail(std::move(response.error()));

    if (destination.has_parent_path()) {
        if (auto ec = platform::create_dirs(destination.parent_path(), 0755)) co_return fail(io_error(ec));
    }
    const fs::path partial = sibling_with_extension(destination, "part");
    // A leftover partial file is deleted, but a link or a directory under that name is refused and
    // left as it is.
    if (auto info = platform::stat_nofollow(partial)) {
        if (info->kind == platform::FileKind::symlink)
            co_return fail(download_failed(std::string(kPartialRefused) + "symlinked partial download"));
        if (info->kind == platform::FileKind::directory)
            co_return fail(download_failed(std::string(kPartialRefused) + "non-regular partial download"));
        if (auto ec = platform::remove_file(partial)) co_return fail(io_error(ec));
    }
    // Armed only after those refusals, so it cannot delete what was refused. It is declared before
    // the file object, which is therefore destroyed first, and the removal runs after it.
    PartialFileGuard guard{partial};

    const int status = response->status();
    if (status < 200 || status > 299) co_return fail(download_failed("status " + http_status_text(status)));
    const std::optional<std::uint64_t> content_length = response->head().content_length();
    // An announced size above the cap is refused before a file is created; an unannounced one is
    // caught while streaming.
    if (content_length && *content_length > limits.artifact_cap) co_return fail(too_large());

    auto created = platform::create_new(partial, 0644);
    if (!created) co_return fail(io_error(created.error()));
    platform::File file = std::move(*created);

    Sha256 h256;
    Sha512 h512;
    // Both digests are updated and the expected form picks one at the end. The callback refers to
    // hashers in this coroutine's frame, which live until the streaming has been awaited.
    const std::function<void(std::string_view)> hash = [&h256, &h512](std::string_view chunk) {
        h512.update(chunk);
        h256.update(chunk);
    };
    auto streamed = co_await stream_body_to_file(client, *response, file, content_length, "download", hash, progress,
                                                 BodyWaitWording::by_deadline);
    if (!streamed) co_return fail(std::move(streamed.error()));
    const std::uint64_t downloaded = *streamed;

    // Catches a body that ended normally but with a different length than announced, before the
    // digest is considered.
    if (auto size = check_download_size(content_length, downloaded); !size) co_return size;
    if (sha256_form(expected)) {
        if (!hex_matches(std::string_view(expected).substr(kSha256Prefix.size()), encode_hex(h256.finish())))
            co_return fail(ErrorCode::CHECKSUM_MISMATCH, "sha256 integrity mismatch");
    } else if (std::string_view(expected).substr(kSha512Prefix.size()) != as_text(h512.finish())) {
        co_return fail(ErrorCode::CHECKSUM_MISMATCH, "sha512 integrity mismatch");
    }
    // Reached only with size and digest confirmed and the file closed. If the swap fails, the
    // guard is still armed and removes the partial file.
    if (auto ec = replace_keeping_previous(partial, destination)) co_return fail(io_error(ec));
    guard.kept = true;
    report(progress, "verified", downloaded, content_length);
    co_return Status{};
}

#pragma GCC diagnostic pop

}  // namespace kavex::install
