#pragma once
// The encrypted resource backup's file commands: choosing the file through
// the system dialog, exporting a backup, previewing and restoring one. Each
// body waits for the App's operation lock (so that exports, previews,
// restores and the other long operations run one at a time), copies the
// settings (a restore holds the settings for writing from its plan to the
// installation of what it wrote), runs on the blocking pool and wipes the
// password when it ends. Only a successful restore tells the windows that
// the local providers changed.

#include <chrono>
#include <string>
#include <string_view>

#include "backup/remote_transfer.hpp"
#include "commands/dispatcher.hpp"
#include "core/time.hpp"

namespace kavex::commands {

inline constexpr std::string_view kBackupSaveTitle = "保存加密资源备份";
inline constexpr std::string_view kBackupOpenTitle = "选择加密资源备份";
inline constexpr std::string_view kBackupFilterName = "Kavex 加密资源备份";
inline constexpr std::string_view kBackupExtension = "kavex-backup";
inline constexpr std::string_view kBackupPathUnusable = "无法使用所选备份路径。";
inline constexpr std::string_view kBackupDialogClosed = "文件对话框未作答便已关闭。";

// "Kavex-resources-" and the local date and time ("%Y%m%d-%H%M%S"), then ".kavex-backup".
std::string proposed_backup_name(const Clock& clock);

// What the remote commands go by besides each call's arguments: the limits
// of their transfers (tests shorten them; the program keeps the defaults).
struct RemoteBackupEnv {
    backup::RemoteLimits limits;
};

void add_backup_commands(CommandBodies& bodies, RemoteBackupEnv remote = {});

// At quit, before the runtime stops: each upload under way that holds a
// WebDAV lock stops and gives it back; waits `bound` at most, so a server
// that no longer answers does not hold the quit up (its lock then runs out,
// and its record in the data folder lets the next upload release it).
void release_remote_backup_locks(std::chrono::milliseconds bound);
// Asks every remote backup operation under way to stop (the window's
// cancel_resource_remote): each ends as stopped, an upload's lock given back.
void stop_remote_operations();

// At the start: the data folder's records of this computer's locks that have
// run out are dropped (no credentials are at hand to give back the others;
// the next upload to each object does).
void forget_expired_remote_backup_locks();

}  // namespace kavex::commands
