#pragma once
// The encrypted form of a resource backup: the archive written as compact
// JSON, sealed with AES-256-GCM under a key that PBKDF2-HMAC-SHA256 derives
// from the user's password, inside a small JSON envelope naming the format,
// the salt and the nonce. A backup file and a remote backup object carry the
// same bytes; nothing else in the program knows the cipher.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup/archive.hpp"
#include "core/error.hpp"

namespace kavex::backup {

inline constexpr std::string_view kEnvelopeFormat = "kavex-resource-backup";
inline constexpr std::uint32_t kEnvelopeVersion = 1;
inline constexpr std::string_view kEnvelopeKdf = "PBKDF2-SHA256/AES-256-GCM";
inline constexpr std::uint32_t kKdfIterations = 210'000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kPasswordMinBytes = 12;
inline constexpr std::size_t kPasswordMaxBytes = 1024;
inline constexpr std::size_t kArchiveTextCap = 83'886'080;   // 80 MiB of archive JSON
inline constexpr std::size_t kBackupFileCap = 167'772'160;   // 160 MiB of envelope
// The archive's cap as the user meets it: skills' files go into it in
// base64, so a library of incompressible skills reaches it at about 60 MiB.
inline constexpr std::string_view kArchiveTooLarge =
    "备份内容超过大小限制：加密前的内容最多 80 MiB，技能文件以 base64 计入（约为原大小的 4/3），不可压缩的技能合计约 60 MiB 即达上限。请减少技能或提示词后再备份。";

inline constexpr std::string_view kPasswordLengthInvalid = "备份口令应为 12 至 1024 字节。";

// An AES-256-GCM key ready for one sealing or opening; the derived key bytes
// are gone once it exists.
class BackupCipher {
public:
    BackupCipher(BackupCipher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    BackupCipher& operator=(BackupCipher&&) = delete;
    BackupCipher(const BackupCipher&) = delete;
    ~BackupCipher();

    // Seals `buffer` in place and appends the tag.
    Status seal(std::string_view nonce, std::string& buffer);
    // The same for a text sealed as it is written: the nonce first, then each
    // piece into `out` (as many bytes as the piece), then the tag.
    Status start_sealing(std::string_view nonce);
    Status seal_piece(std::string_view piece, char* out);
    Result<std::string> finish_sealing();
    // Opens `buffer` (ciphertext and tag) in place; the tag is cut off.
    Status open(std::string_view nonce, std::string& buffer);
    // The same for `size` bytes at `data`; the plaintext's size (the tag's fewer).
    Result<std::size_t> open(std::string_view nonce, char* data, std::size_t size);
    // The same for a ciphertext opened as it arrives: the nonce first, then
    // each piece in place, then the tag, which tells whether all of it was
    // what was sealed (until then the plaintext is not to be trusted).
    Status start_opening(std::string_view nonce);
    Status open_piece(char* data, std::size_t size);
    Status finish_opening(std::string_view tag);

private:
    friend Result<BackupCipher> derive_backup_cipher(std::string_view password, std::string_view salt);
    explicit BackupCipher(void* ctx) : ctx_(ctx) {}
    void* ctx_;
};

// The password rule, the key derivation and the cipher set-up.
Result<BackupCipher> derive_backup_cipher(std::string_view password, std::string_view salt);

// The source of the salt and the nonce: the system's secure random source,
// unless a test holds them still.
using RandomSource = std::function<Result<std::string>(std::size_t count)>;
Result<std::string> system_random(std::size_t count);

// A backup's envelope, checked and decoded: the salt the key is derived
// from, and the sealed archive, which is wiped when it goes (it holds the
// plaintext once opened).
struct SealedBackup {
    std::string salt;
    std::string nonce;
    std::string content;  // the ciphertext and its tag

    SealedBackup() = default;
    SealedBackup(SealedBackup&&) = default;
    SealedBackup& operator=(SealedBackup&&) = delete;
    SealedBackup(const SealedBackup&) = delete;
    ~SealedBackup();
};

// Where an envelope's text goes as it is made: `size` (when set) is told its
// whole length before the first piece, `put` takes the pieces in order; a
// failure of `put` ends the sealing and is returned.
struct EnvelopeOutput {
    std::function<void(std::uint64_t size)> size;
    std::function<Status(std::string_view piece)> put;
};
// The archive sealed under the password, its envelope text written as it is
// sealed: no copy of the archive's text, of its ciphertext or of the envelope
// is held. Nothing is put when a check before the sealing fails.
Status seal_backup(const Archive& archive, std::string_view password, const EnvelopeOutput& out,
                   const RandomSource& random = system_random);
// The whole envelope text, ready to be written or uploaded.
Result<std::string> encrypt_backup(const Archive& archive, std::string_view password,
                                   const RandomSource& random = system_random);
// The archive inside, checked by validate_archive; the first failed check of
// the envelope, the password and the archive is returned. `data` is not
// copied: the ciphertext is decoded into a buffer of its own and opened there.
Result<Archive> decrypt_backup(std::string_view data, std::string_view password);
// decrypt_backup in two steps, for bytes the caller gives up (a file read
// whole): the envelope's checks, and the ciphertext decoded and opened where
// its text stands, so no copy of up to 160 MiB is made; the archive's text is
// then the `size` bytes from `begin`, every byte behind it wiped, ready for
// the caller to give that room back before the archive is read. The key is
// derived on a thread of its own while the ciphertext is decoded, and the
// decoded bytes are opened as they come once it is there. `file_digest`, when
// given, receives the SHA-256 of the `size` bytes as they were (hexadecimal),
// taken on another thread that the decoding follows: no byte is changed
// before it was digested.
struct OpenedText {
    std::size_t begin = 0;
    std::size_t size = 0;
};
Result<OpenedText> open_backup_in_place(char* data, std::size_t size, std::string_view password,
                                        std::string* file_digest = nullptr);
// The archive read from its text and checked by validate_archive.
Result<Archive> read_backup_archive(std::string_view text);
// decrypt_backup's checks, in its order and with its refusals, the archive
// checked where its text stands: nothing of it is copied or kept (a
// downloaded backup, written afterwards as it came).
Status check_backup(std::string_view data, std::string_view password);
// read_backup_archive's checks, the archive read where its text stands.
Status check_backup_archive(std::string_view text);
// decrypt_backup around the key derivation, for a key derived once: the
// envelope's checks on a copy of `data`, then the opening of the archive with
// the key of its salt and the checks of what it holds.
Result<SealedBackup> read_backup_envelope(std::string_view data);
Result<Archive> open_sealed_backup(SealedBackup& sealed, BackupCipher& cipher);

}  // namespace kavex::backup
