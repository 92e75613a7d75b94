/*
 * Builds the client, fetches the remote object and saves a download to disk.
 * download_remote_backup() ties these together: the network part runs in the coroutine, and the
 * password check and file write go to the blocking pool. Nothing reaches the disk until the
 * fetched version matches the expected one and the password has opened the bytes.
 */
#include "backup/remote_transfer.hpp"

#include "backup/export.hpp"
#include "backup/remote_exchange.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/try.hpp"
#include "platform/file.hpp"

namespace kavex::backup {

Result<http::Client> build_remote_client(const RemoteEnv& env) {
    http::ClientConfig config;
    // A redirect comes back as an ordinary answer, so credentials are not carried on to another
    // address.
    config.redirects = http::RedirectPolicy::none();
    config.connect_timeout = env.limits.connect;
    auto client = http::Client::create(env.network, std::move(config));
    if (!client) return refuse(kRemoteClientFailed, RefusalReason::system_unavailable);
    return std::move(*client);
}

async::Task<Result<RemoteObject>> fetch_remote_backup(const http::Client& client, const Remote& remote,
                                                      const RemoteEnv& env, FetchedBody keep) {
    co_return co_await detail::unless_stopped(
        env, detail::fetch_object(client, remote, env, keep, detail::fetch_stalled()), kFetchStopped);
}

Result<RemoteTransfer> save_downloaded_backup(const std::filesystem::path& data_dir, const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view password) {
    // Only a backup this password opens is written; nothing of it is kept.
    TRY(check_backup(bytes, password));
    const auto extension = extension_of(target);
    if (!extension || !json::valid_utf8(*extension) || *extension != "kavex-backup")
        return refuse(kDownloadExtension, RefusalReason::input_invalid);
    // Looks at the target itself, not what a link points to, so a symlink is refused. A target
    // that does not exist yet passes.
    if (auto info = platform::stat_nofollow(target);
        info && (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink))
        return refuse(kDownloadNotPlainFile, RefusalReason::unsafe_path);
    // Resolves the folder, not the whole path, as the file may not exist yet. Without it, a linked
    // folder leading into the data directory would get past the lies_within() test.
    auto folder = platform::canonical_path(target.parent_path());
    if (!folder) return fail(io_error(folder.error()));
    const std::filesystem::path path = *folder / target.filename();
    const auto data = platform::canonical_path(data_dir);
    // Falls back to the data directory as given when it cannot be resolved, so the test still
    // runs.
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
    // An inspection that found no object never permits a download, even if one has appeared since.
    if (!expected.exists || !detail::same_version(expected, fetched->version()))
        co_return refuse(kDownloadChanged, RefusalReason::changed_meanwhile);
    // Captures by reference: the coroutine's frame keeps these alive, as it waits for the work
    // below before returning.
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
