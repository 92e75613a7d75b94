#pragma once
// Moving the encrypted backup between this computer and its remote object.
// A fetch reads the whole object (at most 160 MiB) with its version; an
// upload refuses unless the remote still holds the version the user
// inspected (read whole only where no strong ETag vouches for it). Where a
// WebDAV server offers locks, the upload holds a short exclusive one on the
// object, refreshed at a third of what the server grants while it writes
// and given back at its end (and at quit); a lock lost ends the upload. It
// reads the version under the lock, writes the new backup beside the object
// and moves it over the object with both lock tokens and that version, so
// that an interrupted upload leaves the earlier backup whole and the upload
// is told done only where the server took it under the lock; it then checks
// pieces of what the server holds. Elsewhere (S3, a server without locks,
// one that refuses the move) the PUT goes onto the object with an HTTP
// precondition (If-Match on the ETag, or If-None-Match "*" for a new
// object), and the object is read back (or, on S3, known by the MD5 its
// answer names). A write that got no answer, or met another, is not sent
// again: the object there then says whether it is the backup just sent. A
// download checks the version, that the password opens the bytes, and the
// target, before one atomic write. No transfer has a fixed total time: each
// ends when it stops moving. Between calls only this computer's locks and
// the new backups it wrote beside an object are kept, until given back and
// gone (backup/remote_lock.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "backup/envelope.hpp"
#include "backup/remote_lock.hpp"
#include "backup/remote_records.hpp"
#include "backup/remote_stop.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::backup {

inline constexpr std::string_view kRemoteClientFailed = "无法建立同步网络客户端。";
inline constexpr std::string_view kFetchTransportFailed = "读取远端备份失败，请检查网络与访问权限。";
inline constexpr std::string_view kFetchStatusFailed = "读取远端备份失败（HTTP {}）。";
// A 403 stays an error, but it may not mean what it says: S3 answers 403,
// not 404, for an object that does not exist when the key may read objects
// but not list the bucket, so a first upload could never start.
inline constexpr std::string_view kFetchForbiddenS3 =
    "读取远端备份失败（HTTP 403）。S3 拒绝了读取：可能是访问密钥无权读取这个对象，也可能对象还不存在——密钥没有列出存储桶（s3:ListBucket）的权限时，S3 对不存在的对象也回答 403。若这是第一次上传，请为该密钥加上 s3:ListBucket 权限，并确认 Bucket、Region 与对象路径无误后重新检查远端。";
inline constexpr std::string_view kFetchForbiddenWebdav =
    "读取远端备份失败（HTTP 403）。WebDAV 服务器拒绝访问这个路径：请确认账号有权读写该远端对象路径，或改用有权限的路径后重新检查远端。";
inline constexpr std::string_view kRemoteTooLarge = "远端备份超过 160 MiB。";
inline constexpr std::string_view kFetchStalled = "远端备份传输停滞，未保存本地文件。";
inline constexpr std::string_view kUploadPrecheckStalled =
    "上传前读取远端备份停滞：{} 秒没有收到数据，本次备份未上传。请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadVerifyStalled =
    "备份已上传，但上传后核对时读取远端停滞：{} 秒没有收到数据，无法确认远端内容。请重新检查远端，勿直接重复上传。";
// The same two reads when the server still sent, but a trickle: fewer bytes
// than the floor over the limit's window (a server that holds the connection
// with a byte now and then).
inline constexpr std::string_view kUploadPrecheckTrickled =
    "上传前读取远端备份停滞：{} 秒内只收到不到 {} 字节，本次备份未上传。请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadVerifyTrickled =
    "备份已上传，但上传后核对时读取远端停滞：{} 秒内只收到不到 {} 字节，无法确认远端内容。请重新检查远端，勿直接重复上传。";
inline constexpr std::string_view kFetchInterrupted = "远端备份读取中断。";
inline constexpr std::string_view kUploadTooLarge = "待上传备份超出容量限制。";
inline constexpr std::string_view kUploadVersionChanged = "远端备份已变化，请重新检查并确认上传。";
inline constexpr std::string_view kUploadNoStrongEtag = "远端未提供强 ETag，无法安全覆盖；请改用新对象路径。";
inline constexpr std::string_view kUploadEtagInvalid = "远端 ETag 无效。";
inline constexpr std::string_view kWebdavEndpointInvalid = "WebDAV 地址无效。";
inline constexpr std::string_view kWebdavPathInvalid = "WebDAV 路径无效。";
inline constexpr std::string_view kWebdavMkcolFailed = "WebDAV 创建远端目录失败。";
inline constexpr std::string_view kWebdavPropfindFailed = "WebDAV 目录校验失败。";
inline constexpr std::string_view kWebdavStatusFailed = "WebDAV 目录创建失败（HTTP {}）。";
inline constexpr std::string_view kUploadUnconfirmed = "上传结果未确认。请先重新检查远端，勿直接重复上传。";
inline constexpr std::string_view kUploadConflict = "远端发生并发修改，已停止覆盖，请重新检查。";
// A WebDAV server answers a PUT whose parent collection is missing, or is a
// file, with 409 (RFC 4918): no concurrent change happened.
inline constexpr std::string_view kWebdavParentMissing =
    "WebDAV 服务器找不到备份的上级文件夹（HTTP 409），备份未上传：该路径上的某一级不存在或被同名文件占用。请检查远端对象路径后重新检查远端。";
inline constexpr std::string_view kWebdavParentIsFile =
    "WebDAV 远端路径“{}”是文件而不是文件夹，无法在其中保存备份，未上传任何内容。请改用其他远端对象路径，或先在服务器上移走该文件。";
inline constexpr std::string_view kUploadStatusFailed = "上传失败（HTTP {}）。请检查远端后再操作。";
// The lock an upload holds on a WebDAV object while it writes (where the
// server offers locks): another's turns this upload away until it is given
// back or runs out, at the time the server reports ("90 秒", "3 分钟").
inline constexpr std::string_view kWebdavLocked =
    "WebDAV 服务器上的远端备份正被锁定（HTTP 423）：另一台设备或程序可能正在上传备份，本次备份未上传。锁在那次上传结束时解除；服务器报告它最迟 {}后自动失效，请到时重新检查远端后再上传。";
inline constexpr std::string_view kWebdavLockedUntold =
    "WebDAV 服务器上的远端备份正被锁定（HTTP 423）：另一台设备或程序可能正在上传备份，本次备份未上传。锁在那次上传结束时解除；服务器没有说明它何时自动失效，请稍后重新检查远端后再上传。";
inline constexpr std::string_view kWebdavLockedForever =
    "WebDAV 服务器上的远端备份正被锁定（HTTP 423）：另一台设备或程序锁定了它，本次备份未上传。服务器报告这个锁不会自动失效：请在锁定它的程序或服务器上解除后，重新检查远端再上传。";
inline constexpr std::string_view kWebdavLockUnanswered =
    "WebDAV 服务器没有答复锁定远端备份的请求，本次备份未上传。若服务器已经锁定了它，锁最迟 {} 分钟后自动失效；请检查网络后重新检查远端再上传。";
// A lock granted without a token this upload could send: its PUT would meet it.
inline constexpr std::string_view kWebdavLockTokenMissing =
    "WebDAV 服务器锁定了远端备份，却没有给出可用的锁令牌，本次备份未上传（否则上传会被这个锁挡住）。锁最迟 {} 分钟后自动失效，请到时重新检查远端再上传。";
// A lock an earlier upload from this computer left and could not give back
// (killed, or its UNLOCK refused); one whose LOCK was sent and whose answer
// never came, which may be this computer's.
inline constexpr std::string_view kWebdavLockedHere =
    "WebDAV 服务器上的远端备份正被本机之前的一次上传锁定（HTTP 423）：那次上传没有正常结束，它的锁没能解除，本次备份未上传。锁最迟 {}后自动失效，请到时重新检查远端后再上传。";
inline constexpr std::string_view kWebdavLockedMaybeHere =
    "WebDAV 服务器上的远端备份正被锁定（HTTP 423）：很可能是本机之前的一次上传在锁定时被中断、没有收到服务器给出的锁，本次备份未上传。锁最迟 {}后自动失效，请到时重新检查远端后再上传。";
// A LOCK answered with anything but a grant or another's lock: no upload
// goes without the lock the server offered.
inline constexpr std::string_view kWebdavLockRefused =
    "WebDAV 服务器没有锁定远端备份（HTTP {}），本次备份未上传：没有这个锁，另一台设备同时上传时可能覆盖它。请检查服务器的设置后重新检查远端再上传。";
inline constexpr std::string_view kWebdavLockRedirected =
    "WebDAV 服务器把锁定远端备份的请求转到了别处（HTTP {}），本次备份未上传：远端的请求不跟随重定向。请把远端地址改为服务器转到的地址后重新检查远端。";
inline constexpr std::string_view kWebdavOptionsFailed =
    "无法询问 WebDAV 服务器是否支持锁定，本次备份未上传，请检查网络与访问权限。";
inline constexpr std::string_view kWebdavMkcolUnanswered =
    "WebDAV 服务器没有答复创建远端文件夹“{}”的请求（连接在答复前中断）：文件夹可能已经建好，也可能没有，本次备份未上传。请检查网络后重新检查远端再上传。";
// An upload to an object that another upload in this process is writing.
inline constexpr std::string_view kUploadUnderWayHere =
    "本机正在向这个远端备份上传另一份备份，本次备份未上传。请等那次上传结束后重新检查远端再上传。";
// A lock lost while the upload holds it ends the upload; the cause in the
// brackets is one of the kLock... texts below.
inline constexpr std::string_view kUploadLockLost =
    "上传时远端备份的锁失效了（{}），已停止上传：本次备份没有保存，远端原来的备份未被改动。另一台设备或程序可能已在这期间上传，请重新检查远端后再上传。";
// The same on a server that refused to move the new backup over the old
// one, where the upload wrote in place.
inline constexpr std::string_view kUploadLockLostInPlace =
    "上传时远端备份的锁失效了（{}），已停止上传：本次备份没有确认保存。这台服务器不接受把备份移到原处，上传直接写在原处，远端现在可能是不完整的文件，也可能是另一台设备或程序在这期间上传的备份。请重新检查远端后再上传。";
inline constexpr std::string_view kUploadLockLostVerifying =
    "备份已在锁定下保存到远端，但随后核对时远端备份的锁失效了（{}），未能核对远端内容。请重新检查远端，勿直接重复上传。";
inline constexpr std::string_view kLockRefreshUnanswered = "锁的续期请求在锁到期前没有得到答复";
inline constexpr std::string_view kLockRefreshRefused = "服务器拒绝为锁续期，HTTP {}";
inline constexpr std::string_view kLockRefreshReplaced = "服务器续期时给出的是另一个锁，原来的锁已经过期";
inline constexpr std::string_view kLockNoLongerHonoured = "服务器不再承认这个锁，HTTP {}";
// The new backup goes beside the object first: whatever ends its PUT, the
// backup that was there stands.
inline constexpr std::string_view kUploadBesideKept = "远端原来的备份未被改动。请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadBesideUnanswered =
    "上传未完成：连接在服务器答复前中断，本次备份没有保存，远端原来的备份未被改动。请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadBesideAnswerLate =
    "备份已全部发出，但服务器 {} 秒内没有答复，已停止等待：本次备份没有保存，远端原来的备份未被改动。请稍后重新检查远端再上传。";
inline constexpr std::string_view kUploadBesideAnswerTrickled =
    "备份已全部发出，但服务器的答复 {} 秒内只传来不到 {} 字节，已停止等待：本次备份没有保存，远端原来的备份未被改动。请稍后重新检查远端再上传。";
inline constexpr std::string_view kUploadMoveUnanswered =
    "备份已完整写到远端备份旁，但服务器没有答复把它移到原处的请求，随后读取时远端仍是上传前的备份：本次备份没有保存。请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadQuitting = "程序正在退出，本次上传已停止，远端备份的锁已解除。请下次启动后重新检查远端再上传。";
// The window's dialog closed while the operation ran (RemoteStop).
inline constexpr std::string_view kUploadStopped =
    "已停止上传：对话框在上传完成前关闭，本次备份可能没有完整发送。请重新检查远端后再决定是否上传。";
inline constexpr std::string_view kFetchStopped = "已停止读取远端备份：对话框在读取完成前关闭，本机没有保存任何文件。";
// A PUT ended by the stall limit: the first part says which limit, the
// second what the read after it found (none is claimed without it).
inline constexpr std::string_view kUploadStalled =
    "上传停滞：{} 秒没有数据送达服务器，已停止上传，本次备份没有完整发送。";
inline constexpr std::string_view kUploadTrickled =
    "上传停滞：{} 秒内送达服务器的数据不到 {} 字节，已停止上传，本次备份没有完整发送。";
inline constexpr std::string_view kUploadStalledUnchanged =
    "随后读取时远端仍是上传前的版本，但有的服务器会稍后留下中断上传的不完整文件，请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadStalledLeftPart =
    "远端现在的对象既不是本次备份，也不是检查时的版本：有的服务器会把中断的上传留成不完整的文件，原来的备份在这类服务器上可能已被它替换。请检查网络后重新检查远端再上传。";
inline constexpr std::string_view kUploadStalledAnother =
    "远端现在的对象是另一台设备或程序写入的备份，本次备份没有覆盖它。请重新检查远端，先下载查看那份备份，再决定是否用本机的备份替换它。";
inline constexpr std::string_view kUploadStalledUnread =
    "随后也未能读取远端，无法确认它现在的内容。请检查网络后重新检查远端，勿直接重复上传。";
// The whole backup went out and the answer did not come in time: the server
// may still be storing it, so nothing is said of what the remote holds.
inline constexpr std::string_view kUploadAnswerLate =
    "备份已全部发出，但服务器 {} 秒内没有答复，已停止等待：服务器可能仍在保存它，也可能没有保存。请稍后重新检查远端，勿直接重复上传。";
// Its answer began, but trickled: fewer bytes than the floor over the window.
inline constexpr std::string_view kUploadAnswerTrickled =
    "备份已全部发出，但服务器的答复 {} 秒内只传来不到 {} 字节，已停止等待：服务器可能仍在保存它，也可能没有保存。请稍后重新检查远端，勿直接重复上传。";
inline constexpr std::string_view kUploadVerifyMismatch = "上传后远端内容与本地哈希不一致，请保留现场并重新检查。";
inline constexpr std::string_view kDownloadMissing = "远端备份不存在。";
// What a lock on a new path, or an upload cut off before its first byte, leaves.
inline constexpr std::string_view kDownloadEmpty =
    "远端对象是空文件（0 字节），不是备份：可能是中断的上传或 WebDAV 锁定留下的。可直接上传本机备份替换它。";
inline constexpr std::string_view kDownloadChanged = "远端备份已变化，请重新检查。";
inline constexpr std::string_view kDownloadExtension = "下载文件应使用 .kavex-backup 扩展名。";
inline constexpr std::string_view kDownloadNotPlainFile = "下载目标必须为普通文件。";
inline constexpr std::string_view kDownloadInsideDataDir = "请将备份下载至应用数据目录以外。";

// The time-outs and the size limit of the remote operations (tests shorten
// them). A transfer of a backup has no total: however slow the link, it goes
// on while bytes move.
struct RemoteLimits {
    std::chrono::milliseconds connect{15'000};
    // Too little moving (http::kStallFloor bytes over this long, or none):
    // while a request goes out, while its answer's head is awaited, and while
    // a fetched body comes.
    std::chrono::milliseconds stall{30'000};
    // One MKCOL, PROPFIND, OPTIONS (to its head), LOCK or UNLOCK, from sending
    // it to its answer's last byte: an answer of a few hundred bytes dripped
    // slowly is given up.
    std::chrono::milliseconds short_exchange{30'000};
    // What a WebDAV lock is asked for; refreshed every third of it (or of
    // what the server grants, when less) while the upload writes, so one
    // left by a killed upload soon runs out.
    std::chrono::milliseconds lock{120'000};
    // An UNLOCK sent as the program quits.
    std::chrono::milliseconds quit_unlock{2'000};
    std::uint64_t max_bytes = kBackupFileCap;          // read or written, that size included
};

// What a remote operation reaches the network with.
struct RemoteEnv {
    http::Network network;
    RemoteLimits limits;
    const Clock* clock = &real_clock();
    // The data folder's record of this computer's lock tokens; empty: none kept.
    std::filesystem::path lock_records;
    // The locks held in this process, which the quit asks back; none: no quit reaches the upload.
    HeldLocks* held = nullptr;
    // Where the record is written; none: on the calling task.
    boost::asio::thread_pool* pool = nullptr;
    // What the window asks to stop; none: only the quit stops an upload.
    std::shared_ptr<RemoteStop> stop;
};

struct RemoteObject {
    bool exists = false;
    std::optional<std::string> etag;
    std::optional<std::string> sha256;
    std::string bytes;  // fetched with FetchedBody::bytes only

    [[nodiscard]] RemoteVersion version() const { return {exists, etag, sha256}; }
};

struct RemoteTransfer {
    std::string sha256;
    std::uint64_t bytes = 0;

    static auto json_record() {
        using R = RemoteTransfer;
        return json::record<R>("RemoteTransferResult", json::strict, json::field("sha256", &R::sha256),
                               json::field("bytes", &R::bytes));
    }
    friend bool operator==(const RemoteTransfer&, const RemoteTransfer&) = default;
};

// A new client for one command: no redirects, the limits' time-outs.
Result<http::Client> build_remote_client(const RemoteEnv& env);

// What a fetch keeps of the object's body: its digest (an inspection and the
// upload's checks, which never hold a copy of the object beside the backup
// they send), or its bytes too (a download).
enum class FetchedBody : std::uint8_t { digest, bytes };

async::Task<Result<RemoteObject>> fetch_remote_backup(const http::Client& client, const Remote& remote,
                                                      const RemoteEnv& env, FetchedBody keep = FetchedBody::digest);

// The upload's network part, once the backup is built: the capacity check,
// the WebDAV parent collections and lock, the pre-check against `expected`,
// the write and its check (backup/remote_upload.cpp).
async::Task<Result<RemoteTransfer>> upload_backup_bytes(const RemoteEnv& env, const Remote& remote,
                                                        const RemoteVersion& expected,
                                                        std::shared_ptr<const std::string> bytes);

// Writes downloaded bytes to a .kavex-backup file outside the data folder
// once the password has opened them. Blocking.
Result<RemoteTransfer> save_downloaded_backup(const std::filesystem::path& data_dir, const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view password);

// The download: fetch, the comparison with `expected`, then the save on the
// blocking pool. The password is wiped when the call ends.
async::Task<Result<RemoteTransfer>> download_remote_backup(const RemoteEnv& env, const Remote& remote,
                                                           const RemoteVersion& expected,
                                                           std::filesystem::path data_dir,
                                                           std::filesystem::path target, SecretString password,
                                                           boost::asio::thread_pool& pool);

}  // namespace kavex::backup
