#pragma once
// Why a remote refused a request of the backup, in the words the window
// shows: the cause an S3 error document names by its code, and the causes a
// WebDAV server gives only by its status, each with what to do next. Each
// refusal carries the status and a `reason` the window heads it with.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::backup {

inline constexpr std::string_view kS3SecretRefused =
    "S3 拒绝了请求签名（SignatureDoesNotMatch）：Secret Access Key 与 Access Key ID 对不上。请重新填写 Secret Access Key（留意首尾空格与大小写）后重新检查远端。";
inline constexpr std::string_view kS3KeyIdUnknown =
    "S3 不认识这个 Access Key ID（InvalidAccessKeyId）：它不存在、已被删除，或属于另一个服务。请核对 Access Key ID 与 Endpoint 后重新检查远端。";
inline constexpr std::string_view kS3ClockSkewed =
    "S3 拒绝了请求时间（RequestTimeTooSkewed）：本机时钟与 S3 相差超过 15 分钟，签名因此无效。请校准系统时间后重新检查远端。";
inline constexpr std::string_view kS3TokenRefused =
    "S3 拒绝了 Session Token（{}）：临时凭据已过期，或与访问密钥不是同一组。请重新获取 Access Key ID、Secret Access Key 与 Session Token 后重新检查远端。";
inline constexpr std::string_view kS3NoSuchBucket =
    "S3 中没有名为“{}”的存储桶（NoSuchBucket），远端备份无从读取或上传。请核对 Bucket 名称、Region 与 Endpoint 后重新检查远端。";
inline constexpr std::string_view kS3WriteDenied =
    "上传失败（HTTP 403）。S3 拒绝写入（AccessDenied）：访问密钥无权在这个对象路径写入（s3:PutObject），远端未改变。请为该密钥加上写入权限，或改用有权限的对象路径后重新检查远端。";
inline constexpr std::string_view kWebdavMkcolParentMissing =
    "WebDAV 服务器上没有“{}”的上级文件夹（HTTP 409），无法创建它，未上传任何内容。请确认 WebDAV 根地址无误、其中的文件夹存在后重新检查远端。";
inline constexpr std::string_view kWebdavKeyIsFolder =
    "WebDAV 远端对象路径“{0}”是文件夹而不是文件，备份不能保存为它，未上传任何内容。请在路径末尾加上备份文件名（例如“{0}/resources.kavex-backup”）后重新检查远端。";
// A write that got no answer, and the object read after it: still the one
// inspected (as far as that read saw: a server may put down what it kept of
// a cut upload later); the beginning of the bytes sent, or nothing, which is
// what a server that keeps a cut upload puts in the place of the object; or
// something else, another writer's backup, whose refusal of this write was
// lost on the way: uploading again would replace it.
inline constexpr std::string_view kUploadNotStored =
    "上传未完成：连接在服务器答复前中断，本次备份没有保存。随后读取时远端仍是上传前的版本，但有的服务器会稍后留下中断上传的不完整文件，请重新检查远端后再上传。";
inline constexpr std::string_view kUploadCutOff =
    "上传未完成：连接在服务器答复前中断，本次备份没有完整保存。远端现在的对象既不是本次备份，也不是检查时的版本：有的服务器会把中断的上传留成不完整的文件，原来的备份在这类服务器上可能已被它替换。请重新检查远端后再上传。";

inline constexpr std::string_view kUploadLostToAnother =
    "上传结果未确认：连接在服务器答复前中断。随后读取时远端的对象既不是本次备份，也不是检查时的版本，也不是中断的上传留下的部分，而是另一台设备或程序写入的备份，本次备份没有覆盖它。请重新检查远端，先下载查看那份备份，再决定是否用本机的备份替换它。";

// The Code of an S3 error document, when the body is one.
std::optional<std::string> s3_error_code(std::string_view body);

// The refusal an S3 error code names whatever the request was: refused
// credentials, a clock S3 does not accept, a bucket that does not exist.
// None for other codes (AccessDenied among them: what it means depends on
// the request).
std::optional<KavexError> s3_refusal(std::string_view code, int status, std::string_view bucket);

// A refusal with its status and the reason the window heads it with.
KavexError remote_refusal(std::string message, int status, RefusalReason reason);

}  // namespace kavex::backup
