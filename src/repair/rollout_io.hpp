#pragma once
// File-level access to Codex rollouts (JSON Lines, plain or zstd-compressed):
// which names are rollouts, the identity of an open file, a streaming reader
// of the logical content, digests within a bound, and the writer of a
// repaired rollout that replaces byte ranges in place and compresses again.
// Rollouts are streamed, never held whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "platform/file.hpp"
#include "repair/chat_records.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxRolloutBytes = 536870912;  // 512 MiB, on disk and decompressed

inline constexpr std::string_view kIdentityUnavailable = "无法校验聊天文件身份，未修改。";
inline constexpr std::string_view kDecoderUnavailable = "压缩聊天文件无法解码，未修改。";
inline constexpr std::string_view kEditMovesOffsets = "修复会移动历史偏移，未修改。";
inline constexpr std::string_view kSourceTooShort = "备份记录长度不匹配。";
inline constexpr std::string_view kEditBytesChanged = "待修复通知内容发生变化。";
inline constexpr std::string_view kLogicalSizeChanged = "未压缩历史长度不一致，未修改。";
inline constexpr std::string_view kBackupReadLimit = "备份文件超过安全读取限制。";

// Extension exactly "jsonl", or a UTF-8 file name ending ".jsonl.zst".
bool is_rollout_file_name(const fs::path& path);
bool is_compressed_rollout_name(const fs::path& path);

// "device:inode-high:inode-low" of an open file, in decimal.
Result<std::string> chat_file_identity(const platform::File& file);

// A file opened for reading that others may go on using.
Result<platform::File> open_shared_for_read(const fs::path& path);

// SHA-256 (lower-case hex) and length of some bytes.
struct DigestPair {
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const DigestPair&) const = default;
};

// The digest of a file read from its start in 64 KiB blocks; more than
// `limit` bytes fails with `too_large`.
Result<DigestPair> hash_open_file(const platform::File& file, std::uint64_t limit, std::string_view too_large);
// The same for a path, with the backup bound (512 MiB, "备份文件超过安全读取限制。").
Result<DigestPair> hash_chat_file(const fs::path& path);

// The logical content of a rollout. A compressed one is decoded as it is read
// (concatenated frames are one content); bad compressed data is a read error.
// With a digest attached, every byte taken from the file is fed to it, so the
// file's bytes are hashed in the same pass.
class RolloutReader {
public:
    RolloutReader(RolloutReader&&) noexcept;
    RolloutReader& operator=(RolloutReader&&) noexcept;
    ~RolloutReader();

    // Up to `size` bytes of content; 0 at its end.
    Result<std::size_t> read(char* buffer, std::size_t size);
    // Reads the rest of the file into the attached digest (content unread is dropped).
    Status drain_raw();
    // Bytes taken from the file so far.
    [[nodiscard]] std::uint64_t raw_bytes() const noexcept;

private:
    friend Result<RolloutReader> open_rollout_reader(platform::File file, bool compressed, Sha256* raw_digest);
    struct State;
    explicit RolloutReader(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

Result<RolloutReader> open_rollout_reader(platform::File file, bool compressed, Sha256* raw_digest = nullptr);

// Where bytes go: a file (through the step-counted file calls) or a zstd encoder over one.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write(std::string_view bytes) = 0;
    // Writes out everything still buffered (a compressed sink ends its frame).
    virtual Status finish() { return {}; }
};

class FileSink : public ByteSink {
public:
    explicit FileSink(const platform::File& file) : file_(file) {}
    Status write(std::string_view bytes) override;

private:
    const platform::File& file_;
};

// One zstd frame at level 3 without a dictionary over another sink.
Result<std::unique_ptr<ByteSink>> zstd_sink(ByteSink& inner);

// Copies the reader to the sink, replacing each edit's `before` by its `after`;
// every check of an edit comes before any of its bytes are written.
Status apply_same_length_edits(RolloutReader& reader, ByteSink& sink, const ChatFileInfo& file);
// The repaired rollout of `file` from `source` into `target`, compressed
// again (one frame) when the rollout is. The target is neither flushed nor synced.
Status rewrite_rollout_with_edits(platform::File source, ByteSink& target, const ChatFileInfo& file);

}  // namespace kavex::repair
