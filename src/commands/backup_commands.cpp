#include "commands/backup_commands.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "backup/export.hpp"
#include "backup/remote_transfer.hpp"
#include "backup/restore.hpp"
#include "commands/dialog_wait.hpp"
#include "core/paths.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

namespace {

namespace asio = boost::asio;

// What the user chose as text, none when the dialog was cancelled.
Result<std::optional<std::string>> choose_backup_file(const shell::AppHandle* app, bool save) {
    const shell::SaveDialogFacility* facility =
        app == nullptr ? nullptr : (save ? &app->facilities.save_dialog : &app->facilities.open_dialog);
    if (facility == nullptr || !*facility) return fail(internal_error(std::string(kBackupDialogClosed)));
    shell::SaveDialogRequest request{std::string(save ? kBackupSaveTitle : kBackupOpenTitle),
                                     save ? proposed_backup_name(real_clock()) : std::string(),
                                     std::string(kBackupFilterName),
                                     {std::string(kBackupExtension)}};
    auto answer = wait_for_dialog(
        [facility, &request](DialogAnswerFn reply) { (*facility)(std::move(request), std::move(reply)); });
    if (!answer) return fail(internal_error(std::string(kBackupDialogClosed)));
    switch (answer->kind) {
        case shell::SaveDialogAnswer::Kind::Cancelled: return std::optional<std::string>();
        case shell::SaveDialogAnswer::Kind::NotAFile: return fail(ErrorCode::IO, std::string(kBackupPathUnusable));
        case shell::SaveDialogAnswer::Kind::Chosen: break;
    }
    return std::optional<std::string>(utf8_lossy(answer->path.string()));
}

// The path and the password of a call; the call's own arguments are wiped,
// so the password is left only in the buffer returned.
struct FileArgs {
    std::filesystem::path path;
    SecretString password;
    std::string expected_token;
};
FileArgs take_file_args(const CommandCall& call) {
    FileArgs out{call.args.string("path"), SecretString(call.args.string("password")), {}};
    if (call.entry.name == "restore_resource_backup") out.expected_token = call.args.string("expectedToken");
    call.args.wipe();
    return out;
}

// The backup the last preview opened, kept for the restore the user confirms
// from it (backup::PreviewedBackup) for as long as that choice takes at most:
// the restore takes it, whatever its outcome, a later preview replaces it, and
// it goes by itself after kKeptPreviewFor. Shared by the process, as a
// restore may only use it for the file and password it was opened from.
constexpr std::chrono::minutes kKeptPreviewFor{5};

struct KeptPreview {
    std::mutex m;
    std::optional<backup::PreviewedBackup> backup;
    std::uint64_t generation = 0;  // of the last change, so that a late expiry leaves a newer one
};

KeptPreview& kept_preview() {
    static KeptPreview kept;
    return kept;
}

// Puts what a preview opened (none when it failed) in place of what an
// earlier one kept; returns the generation of the change.
std::uint64_t keep_preview(std::optional<backup::PreviewedBackup> backup) {
    KeptPreview& kept = kept_preview();
    std::lock_guard lock(kept.m);
    kept.backup = std::move(backup);
    return ++kept.generation;
}

std::optional<backup::PreviewedBackup> take_preview() {
    KeptPreview& kept = kept_preview();
    std::lock_guard lock(kept.m);
    ++kept.generation;
    return std::exchange(kept.backup, std::nullopt);
}

async::Task<void> forget_preview_later(std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kKeptPreviewFor);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    KeptPreview& kept = kept_preview();
    std::lock_guard lock(kept.m);
    if (kept.generation == generation) kept.backup.reset();
}

async::Task<settings::Settings> settings_copy(app::App& core) {
    auto settings = co_await core.settings.read();
    co_return *settings;
}

async::Task<Result<backup::BackupExportResult>> export_backup(const CommandCall& call) {
    FileArgs args = take_file_args(call);
    std::shared_ptr<app::App> core = call.states.core;
    auto operation = co_await core->operation_lock.lock();
    settings::Settings settings = co_await settings_copy(*core);
    std::shared_ptr<const Vault> vault = core->vault;
    auto work = [&args, &settings, vault] {
        auto done = backup::export_resource_backup_file(data_dir(), settings, *vault, args.path, args.password.view());
        args.password.clear();
        return done;
    };
    co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
}

async::Task<Result<backup::RestorePreview>> preview_backup(const CommandCall& call) {
    FileArgs args = take_file_args(call);
    std::shared_ptr<app::App> core = call.states.core;
    auto operation = co_await core->operation_lock.lock();
    settings::Settings settings = co_await settings_copy(*core);
    std::optional<backup::PreviewedBackup> opened;
    auto work = [&args, &settings, &opened] {
        auto done = backup::run_restore_preview(data_dir(), settings, args.path, args.password.view(), &opened);
        args.password.clear();
        return done;
    };
    auto preview = co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    if (!preview) opened.reset();
    const bool kept = opened.has_value();
    const std::uint64_t generation = keep_preview(std::move(opened));
    if (kept) call.runtime.spawn(forget_preview_later(generation), "forget the previewed backup");
    co_return preview;
}

async::Task<Result<backup::BackupRestoreResult>> restore_backup(const CommandCall& call) {
    FileArgs args = take_file_args(call);
    std::shared_ptr<app::App> core = call.states.core;
    auto operation = co_await core->operation_lock.lock();
    Result<backup::RestoreOutcome> outcome = std::unexpected(internal_error("restore not run"));
    {
        // Held for writing from the plan to the installation of the settings
        // the restore wrote: nobody reads settings that are about to change.
        auto live = co_await core->settings.write();
        const settings::Settings settings = *live;
        std::shared_ptr<const Vault> vault = core->vault;
        auto work = [&args, &settings, vault, previewed = take_preview()] {
            auto done = backup::run_resource_restore(data_dir(), settings, *vault, args.path, args.password.view(),
                                                     args.expected_token, previewed);
            args.password.clear();
            return done;
        };
        outcome = co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
        if (!outcome) co_return std::unexpected(std::move(outcome).error());
        *live = outcome->settings;
    }
    if (call.states.app != nullptr && call.states.app->host != nullptr)
        call.states.app->host->emit("local-providers-changed", json::Value());
    co_return backup::BackupRestoreResult{outcome->added, outcome->skipped};
}

// The uploads under way in the process and the locks they hold, which the
// quit asks back.
backup::HeldLocks& held_remote_locks() {
    static backup::HeldLocks held;
    return held;
}

// The stops of the remote operations under way, which the window's cancel asks.
struct RunningStops {
    std::mutex m;
    std::vector<std::weak_ptr<backup::RemoteStop>> stops;  // guarded by m
};

RunningStops& running_stops() {
    static RunningStops running;
    return running;
}

// A remote call's stop, registered with the running ones as the call is
// received, before its task starts: a cancel the window sends right after
// the call finds it, however late the task gets going. It goes with the
// call's body once the call ends, so that no later call meets it.
std::shared_ptr<backup::RemoteStop> registered_stop() {
    auto stop = std::make_shared<backup::RemoteStop>();
    RunningStops& running = running_stops();
    std::lock_guard lock(running.m);
    std::erase_if(running.stops, [](const std::weak_ptr<backup::RemoteStop>& w) { return w.expired(); });
    running.stops.push_back(stop);
    return stop;
}

// The body of a remote command, made with its own stop for each call.
template <class Run>
auto with_stop(RemoteBackupEnv given, Run run) {
    return [given, run] {
        return [given, run, stop = registered_stop()](const CommandCall& call) { return run(call, given, stop); };
    };
}

// The remote commands reach the store the user named, directly; this
// computer's lock tokens are kept in the data folder.
backup::RemoteEnv remote_env(const CommandCall& call, const RemoteBackupEnv& remote,
                             std::shared_ptr<backup::RemoteStop> stop) {
    backup::RemoteEnv env;
    env.network = http::Network{call.runtime.executor()};
    env.limits = remote.limits;
    env.stop = std::move(stop);
    env.lock_records = data_dir() / backup::kRemoteLocksFile;
    env.held = &held_remote_locks();
    env.pool = &call.runtime.blocking_pool();
    return env;
}

async::Task<Result<backup::RemoteVersion>> inspect_remote(const CommandCall& call, RemoteBackupEnv given,
                                                          std::shared_ptr<backup::RemoteStop> stop) {
    const backup::Remote remote = call.args.record<backup::Remote>("remote");
    call.args.wipe();
    const backup::RemoteEnv env = remote_env(call, given, std::move(stop));
    auto client = backup::build_remote_client(env);
    if (!client) co_return std::unexpected(std::move(client).error());
    // The bytes are fetched only for their digest.
    auto fetched = co_await backup::fetch_remote_backup(*client, remote, env);
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    co_return fetched->version();
}

async::Task<Result<backup::RemoteTransfer>> download_remote(const CommandCall& call, RemoteBackupEnv given,
                                                            std::shared_ptr<backup::RemoteStop> stop) {
    const backup::Remote remote = call.args.record<backup::Remote>("remote");
    const backup::RemoteVersion expected = call.args.record<backup::RemoteVersion>("expected");
    std::filesystem::path path = call.args.string("path");
    SecretString password(call.args.string("password"));
    call.args.wipe();
    const backup::RemoteEnv env = remote_env(call, given, std::move(stop));
    auto done = co_await backup::download_remote_backup(env, remote, expected, data_dir(), std::move(path),
                                                        std::move(password), call.runtime.blocking_pool());
    co_return done;
}

async::Task<Result<backup::RemoteTransfer>> upload_remote(const CommandCall& call, RemoteBackupEnv given,
                                                          std::shared_ptr<backup::RemoteStop> stop) {
    const backup::RemoteEnv env = remote_env(call, given, std::move(stop));
    const backup::Remote remote = call.args.record<backup::Remote>("remote");
    const backup::RemoteVersion expected = call.args.record<backup::RemoteVersion>("expected");
    SecretString password(call.args.string("password"));
    call.args.wipe();
    // A stop asked before the task began spares the build; one asked while
    // it runs ends the upload before it sends.
    if (env.stop->requested()) co_return refuse(backup::kUploadStopped, RefusalReason::partly_done);
    std::shared_ptr<app::App> core = call.states.core;
    Result<std::string> built = std::unexpected(internal_error("backup not built"));
    {
        // Held only while the backup is built; the transfer holds no lock.
        auto operation = co_await core->operation_lock.lock();
        settings::Settings settings = co_await settings_copy(*core);
        std::shared_ptr<const Vault> vault = core->vault;
        auto work = [&password, &settings, vault] {
            auto bytes = backup::build_backup_bytes(data_dir(), settings, *vault, password.view());
            password.clear();
            return bytes;
        };
        built = co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    }
    password.clear();
    if (!built) co_return std::unexpected(std::move(built).error());
    auto bytes = std::make_shared<const std::string>(std::move(*built));
    auto done = co_await backup::upload_backup_bytes(env, remote, expected, std::move(bytes));
    co_return done;
}

}  // namespace

std::string proposed_backup_name(const Clock& clock) {
    const CivilTime t = clock.local_now();
    return fmt::format("Kavex-resources-{:04}{:02}{:02}-{:02}{:02}{:02}.kavex-backup", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

void release_remote_backup_locks(std::chrono::milliseconds bound) { held_remote_locks().quit(bound); }

void stop_remote_operations() {
    RunningStops& shared = running_stops();
    std::vector<std::shared_ptr<backup::RemoteStop>> running;
    {
        std::lock_guard lock(shared.m);
        for (const auto& w : shared.stops)
            if (auto stop = w.lock()) running.push_back(std::move(stop));
    }
    for (const auto& stop : running) stop->request();
}

void forget_expired_remote_backup_locks() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(real_clock().now().time_since_epoch());
    if (auto done = backup::forget_expired_lock_records(data_dir() / backup::kRemoteLocksFile, now.count()); !done)
        spdlog::warn("the record of remote backup locks could not be tidied: {}", done.error().message());
}

void add_backup_commands(CommandBodies& bodies, RemoteBackupEnv remote) {
    bodies.add_task_result("choose_resource_backup",
                           [](const CommandCall& call) -> async::Task<Result<std::optional<std::string>>> {
                               const bool save = call.args.boolean("save");
                               const shell::AppHandle* app = call.states.app;
                               // The wait for the user holds a pool thread, never the runtime.
                               auto ask = [app, save] { return choose_backup_file(app, save); };
                               co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(ask));
                           });
    bodies.add_task_result("export_resource_backup", export_backup);
    bodies.add_task_result("preview_resource_backup", preview_backup);
    bodies.add_task_result("restore_resource_backup", restore_backup);
    // Each call's task keeps its own copy of the limits.
    bodies.add_received_task_result("inspect_resource_remote", with_stop(remote, inspect_remote));
    bodies.add_received_task_result("download_resource_remote", with_stop(remote, download_remote));
    bodies.add_received_task_result("upload_resource_remote", with_stop(remote, upload_remote));
    bodies.add_inline_result("cancel_resource_remote", [](const CommandCall&) -> Status {
        stop_remote_operations();
        return {};
    });
}

}  // namespace kavex::commands
