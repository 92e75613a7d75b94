#pragma once
// Guarded access to client configuration files: every read and write of a
// client file by the journaled transactions and the shared provider lock goes
// through here. A link anywhere on the way, a folder, a FIFO or device, a file
// with a second name, one above 1 MiB and one that is not UTF-8 are refused,
// so such a file is never read, replaced or deleted. Writes are atomic.
//
// The value redaction and the command-text check shown with MCP servers, and
// the small error constructors other subsystems share, live here too.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::binding {

inline constexpr std::uint64_t kClientConfigCap = 1'048'576;
inline constexpr std::string_view kHiddenMarker = "[已隐藏]";

// SHA-256 hex of the path's text as given (no normalisation); the path must
// be UTF-8 and absolute.
Result<std::string> client_config_path_digest(const std::filesystem::path& path);

// The file's text, or none when nothing is at the path (missing parent
// folders included).
Result<std::optional<std::string>> read_client_config_file(const std::filesystem::path& path);

// The same checks without the UTF-8 test: the bytes, for a caller that judges
// them itself (a file it replaces when it does not read).
Result<std::optional<std::string>> read_client_config_bytes(const std::filesystem::path& path);

// A file nobody may write is refused («客户端配置文件 <路径> 是只读的，未更改。…»),
// as every write here refuses it: for a writer to ask before it makes any
// copy or record of the change.
Status refuse_read_only_client_config(const std::filesystem::path& path);

// Writes the text atomically (0600 when new), or deletes the file when no text
// is given; the target passes every check of the read first, and a read-only
// file is refused.
Status write_client_config_file(const std::filesystem::path& path, const std::optional<std::string>& text);

// As write_client_config_file, for a caller that read the file before: the
// file must still hold `expected` (none: nothing at the path), checked before
// the write and again right before the rename (or the deletion), else
// "客户端配置已变化，请重新加载。" and the file is left as it is. A text above
// the 1 MiB cap is refused before anything is written, as the read would
// refuse it. Copies that killed writers left of the file's backups are removed first.
Status replace_client_config_file(const std::filesystem::path& path, const std::optional<std::string>& expected,
                                  const std::optional<std::string>& text);

// The client files as the steps of a plan before the one being planned leave
// them, for a plan made before any step runs: each named path's text (none:
// no file) and the permission bits given back to it; a path not named is as
// it is now.
struct PlannedFiles {
    std::map<std::filesystem::path, std::optional<std::string>> texts;
    std::map<std::filesystem::path, unsigned> modes;

    // As read_client_config_file (the bytes: read_client_config_bytes), or as planned.
    Result<std::optional<std::string>> read(const std::filesystem::path& path) const;
    Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) const;
    // What replace_client_config_file would refuse once the steps before have
    // run: a file nobody may write (named, with what to do), or a text above
    // the cap.
    Status check_write(const std::filesystem::path& path, const std::optional<std::string>& text) const;
};

// "[已隐藏]" for a URL with user name, password, query or fragment and for any
// text naming a token, secret, password or API key; anything else unchanged.
std::optional<std::string> redact_sensitive_value(const std::optional<std::string>& value);

// True above 4096 bytes or with a character below U+0020 or in U+007F..U+009F.
bool is_control_or_overlong(std::string_view text);
// A C0 or C1 control character (DEL included) anywhere in UTF-8 text.
bool has_control_character(std::string_view text);

// The refusals that replace a lower failure (which is dropped).
KavexError shared_lock_busy_error();
KavexError client_config_encoding_error();
KavexError mcp_config_encoding_error();
KavexError codex_auth_format_error();
KavexError client_config_changed_error();

}  // namespace kavex::binding
