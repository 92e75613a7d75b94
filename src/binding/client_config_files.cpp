/*
 * Reads, replaces and deletes client configuration files, and refuses paths that run through
 * links. A read checks the folders above the file, then the file itself, then its content; the
 * writers run the same read first and test the permission bits before they touch anything.
 * PlannedFiles answers the same questions for a plan, putting the recorded results of earlier
 * steps before what is on disk. A small group of helpers hides sensitive values and builds shared
 * errors.
 */
#include "binding/client_config_files.hpp"

#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/file.hpp"

namespace kavex::binding {

namespace {

constexpr const char* kThroughLink = "客户端路径经过链接或非常规目录，未更改配置。";
constexpr const char* kNotRegular = "客户端配置不是受支持的普通文件。";
constexpr const char* kTooLarge = "客户端配置文件过大。";
constexpr const char* kEncoding = "客户端配置编码无效。";
constexpr const char* kClientChanged = "客户端配置已变化，请重新加载。";

// Every folder above the file must be a real folder: a link there would send
// the read and the write somewhere the user did not name.
Status check_ancestors(const std::filesystem::path& path) {
    // Climbs from the parent folder to the root. A missing folder is no error, so a file whose
    // folders do not exist yet reads as absent.
    std::filesystem::path at = path.parent_path();
    while (!at.empty()) {
        auto info = platform::stat_nofollow(at);
        if (info) {
            if (info->kind != platform::FileKind::directory)
                return fail(refusal_error(kThroughLink, RefusalReason::unsafe_path));
        } else if (info.error() != std::errc::no_such_file_or_directory) {
            // Any failure other than "not there" stops the climb, since the folder's kind is then
            // unknown.
            return fail(KavexError(io_failure_from_code(info.error())));
        }
        std::filesystem::path up = at.parent_path();
        // The root is its own parent, so without this test an absolute path would loop forever. A
        // relative path ends with an empty one instead.
        if (up == at) break;
        at = std::move(up);
    }
    return {};
}

// A link at the file (a dotfile manager's, say) is said to be one, with
// where it points when that reads as a plain path, and what to do instead.
KavexError linked_config_error(const std::filesystem::path& path) {
    std::string text = "客户端配置 " + utf8_lossy(path.native()) + " 是符号链接";
    std::error_code ec;
    // The error code overload does not throw. If the link cannot be read, or its target is too
    // long or holds bytes unfit for a message, the error is still returned, just without the
    // target.
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    const std::string& to = target.native();
    if (!ec && !to.empty() && to.size() <= 4096 && json::valid_utf8(to) && !kavex::has_control_character(to))
        text += "（指向 " + to + "）";
    text += "，本程序不经链接读写客户端配置。请把链接换成它所指文件的普通副本后重试。";
    return refusal_error(text, RefusalReason::unsafe_path);
}

// Only a copy is lower-cased, and only in ASCII. The words match anywhere in the text, so
// "API_KEY" is found and so is "tokenizer".
bool contains_secret_word(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (std::string_view word : {"token", "secret", "password", "apikey", "api_key"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// Different spellings of one location, such as "/a/b" and "/a//b", give different digests, so
// callers have to use one spelling consistently.
Result<std::string> client_config_path_digest(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!json::valid_utf8(text))
        return fail(refusal_error("客户端配置路径包含不支持的字符。", RefusalReason::content_unsupported));
    if (!path.is_absolute()) return fail(refusal_error("客户端配置路径必须为绝对路径。", RefusalReason::unsafe_path));
    return sha256_hex(text);
}

Result<std::optional<std::string>> read_client_config_bytes(const std::filesystem::path& path) {
    TRY(check_ancestors(path));
    // A link gets its own error, which says where it points and what to do. If the stat fails,
    // nothing is decided here and read_checked_file deals with the path.
    if (auto info = platform::stat_nofollow(path); info && info->kind == platform::FileKind::symlink)
        return fail(linked_config_error(path));
    return read_checked_file(path, {kClientConfigCap, kNotRegular, kTooLarge, true});
}

Result<std::optional<std::string>> read_client_config_file(const std::filesystem::path& path) {
    auto bytes = TRY(read_client_config_bytes(path));
    // An absent file skips the test and is returned as none, which is not the same as an empty
    // file.
    if (bytes && !json::valid_utf8(*bytes)) return fail(client_config_encoding_error());
    return bytes;
}

namespace {

// A file nobody may write: the user's way of saying it is not to be changed.
KavexError read_only_error(const std::filesystem::path& path) {
    return refusal_error("客户端配置文件 " + utf8_lossy(path.native()) +
                             " 是只读的，未更改。如需由本程序更改，请先取消它的只读属性。",
                         RefusalReason::step_first);
}

Status refuse_read_only(const std::filesystem::path& path) {
    auto info = platform::stat_nofollow(path);
    // 0222 covers the write bits of owner, group and others: 0444 leaves nothing and is refused,
    // 0644 leaves 0200 and passes. A failed stat passes too, so a file that does not exist yet can
    // be created.
    if (info && (info->mode & 0222u) == 0) return fail(read_only_error(path));
    return {};
}

}  // namespace

Result<std::optional<std::string>> PlannedFiles::read(const std::filesystem::path& path) const {
    auto bytes = TRY(read_bytes(path));
    if (bytes && !json::valid_utf8(*bytes)) return fail(client_config_encoding_error());
    return bytes;
}

Result<std::optional<std::string>> PlannedFiles::read_bytes(const std::filesystem::path& path) const {
    // A path planned as none is found here and returned as "no file", even while the file is still
    // on disk.
    if (auto planned = texts.find(path); planned != texts.end()) return planned->second;
    return read_client_config_bytes(path);
}

Status PlannedFiles::check_write(const std::filesystem::path& path, const std::optional<std::string>& text) const {
    if (text && text->size() > kClientConfigCap) return fail(refusal_error(kTooLarge, RefusalReason::too_large));
    const auto planned = texts.find(path);
    // An earlier step leaves no file here, so the permission bits of the present one do not
    // matter.
    if (planned != texts.end() && !planned->second) return {};
    std::optional<unsigned> mode;
    // Bits recorded by the plan win over those on disk. With neither, the file will be new and
    // passes.
    if (auto given = modes.find(path); given != modes.end()) mode = given->second;
    else if (auto info = platform::stat_nofollow(path)) mode = info->mode;
    if (mode && (*mode & 0222u) == 0) return fail(read_only_error(path));
    return {};
}

Status refuse_read_only_client_config(const std::filesystem::path& path) { return refuse_read_only(path); }

Status write_client_config_file(const std::filesystem::path& path, const std::optional<std::string>& text) {
    // Called for its checks alone; the text read is dropped. A file that is not UTF-8 is therefore
    // refused here, whereas replace_client_config_file compares bytes and does not require it.
    TRY(read_client_config_file(path));
    TRY(refuse_read_only(path));
    return replace_or_remove_file(path, text);
}

Status replace_client_config_file(const std::filesystem::path& path, const std::optional<std::string>& expected,
                                  const std::optional<std::string>& text) {
    if (text && text->size() > kClientConfigCap) return fail(refusal_error(kTooLarge, RefusalReason::too_large));
    // Reads the file anew on every call. None equals only none, so a file that appeared or
    // vanished counts as changed, just like different bytes.
    auto still_expected = [&]() -> Status {
        if (TRY(read_client_config_bytes(path)) != expected) return fail(client_config_changed_error());
        return {};
    };
    // Comes before the cleanup of backup leftovers, so a changed or read-only file is refused with
    // nothing removed.
    TRY(still_expected());
    TRY(refuse_read_only(path));
    remove_stale_backup_temporaries(path);
    // The check travels along so that it can run again once the new text is prepared, just before
    // it takes the file's place.
    if (text) return atomic_write_checked(path, *text, true, still_expected);
    // The deletion takes no such callback, so the check is repeated by hand directly before it.
    TRY(still_expected());
    return replace_or_remove_file(path, std::nullopt);
}

// A URL is hidden for its parts, even if no word in it looks sensitive. One without such parts,
// and text that is not a URL, still goes through the word search, so a plain path containing
// "token" is hidden as well.
std::optional<std::string> redact_sensitive_value(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    if (auto u = url::parse(*value)) {
        if (!u->username().empty() || !u->password().empty() || u->query() || u->fragment())
            return std::string(kHiddenMarker);
    }
    if (contains_secret_word(*value)) return std::string(kHiddenMarker);
    return value;
}

// The kavex:: prefix is essential: without it the name would resolve to this function and recurse
// without end.
bool has_control_character(std::string_view text) { return kavex::has_control_character(text); }

// The limit counts bytes, not characters, and exactly 4096 is still accepted.
bool is_control_or_overlong(std::string_view text) { return text.size() > 4096 || has_control_character(text); }

KavexError shared_lock_busy_error() {
    return refusal_error("另一个助手正在更改客户端配置，请稍后重试。", RefusalReason::busy);
}
KavexError client_config_encoding_error() { return ambiguous_error(kEncoding); }
KavexError mcp_config_encoding_error() { return ambiguous_error("MCP 配置必须是 UTF-8 文本。"); }
KavexError codex_auth_format_error() { return ambiguous_error("Codex 认证文件格式无效。"); }
KavexError client_config_changed_error() { return refusal_error(kClientChanged, RefusalReason::changed_meanwhile); }

}  // namespace kavex::binding
