#include "backup/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "backup/validate.hpp"
#include "core/base64.hpp"
#include "core/byte_buffer.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"

namespace kavex::backup {

namespace {

// Bound into every sealing and opening, never stored: marks the content as a
// resource backup of this program, so no other AES-GCM blob under the same
// password opens as one. Changing it makes every existing backup unreadable;
// docs/backup-format.md gives it to those who open a backup by other means.
constexpr std::string_view kAssociatedData = "Kavex resource backup archive v1";
static_assert(kAssociatedData.size() == 32);

EVP_CIPHER_CTX* context(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

constexpr std::string_view kSealingFailed = "备份加密失败。";
constexpr std::string_view kContentInvalid = "备份内容无效。";
constexpr std::string_view kArchiveUnreadable = "备份资源格式无效。";

// A wrong password and a damaged file cannot be told apart; the reason lets
// the window say so and ask for the passphrase again.
std::unexpected<KavexError> wrong_password() {
    return refuse("口令不正确，或备份已损坏。", RefusalReason::wrong_passphrase);
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Wipes a buffer that held plaintext whichever way the function leaves.
struct WipeOnExit {
    std::string& buffer;
    ~WipeOnExit() { wipe_string(buffer); }
};

bool add_associated_data(EVP_CIPHER_CTX* ctx) {
    int len = 0;
    return EVP_CipherUpdate(ctx, nullptr, &len, bytes(kAssociatedData), static_cast<int>(kAssociatedData.size())) ==
           1;
}

}  // namespace

BackupCipher::~BackupCipher() { EVP_CIPHER_CTX_free(context(ctx_)); }

Result<BackupCipher> derive_backup_cipher(std::string_view password, std::string_view salt) {
    if (password.size() < kPasswordMinBytes || password.size() > kPasswordMaxBytes)
        return refuse(kPasswordLengthInvalid, RefusalReason::input_invalid);
    std::array<unsigned char, 32> key{};
    const bool derived = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                                           static_cast<int>(salt.size()), static_cast<int>(kKdfIterations),
                                           EVP_sha256(), static_cast<int>(key.size()), key.data()) == 1;
    EVP_CIPHER_CTX* ctx = derived ? EVP_CIPHER_CTX_new() : nullptr;
    const bool ready = ctx != nullptr &&
                       EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, 1) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ready) {
        EVP_CIPHER_CTX_free(ctx);
        return refuse("备份加密初始化失败。", RefusalReason::system_unavailable);
    }
    return BackupCipher(ctx);
}

Status BackupCipher::seal(std::string_view nonce, std::string& buffer) {
    TRY(start_sealing(nonce));
    TRY(seal_piece(buffer, buffer.data()));
    buffer += TRY(finish_sealing());
    return {};
}

Status BackupCipher::start_sealing(std::string_view nonce) {
    EVP_CIPHER_CTX* ctx = context(ctx_);
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), 1) != 1 || !add_associated_data(ctx))
        return refuse(kSealingFailed, RefusalReason::system_unavailable);
    return {};
}

Status BackupCipher::seal_piece(std::string_view piece, char* out) {
    int len = 0;
    if (piece.size() > INT_MAX ||
        EVP_CipherUpdate(context(ctx_), reinterpret_cast<unsigned char*>(out), &len, bytes(piece),
                         static_cast<int>(piece.size())) != 1)
        return refuse(kSealingFailed, RefusalReason::system_unavailable);
    return {};
}

Result<std::string> BackupCipher::finish_sealing() {
    EVP_CIPHER_CTX* ctx = context(ctx_);
    // GCM keeps nothing back: the final step writes no byte.
    std::array<unsigned char, kTagBytes> tail{};
    int len = 0;
    std::string tag(kTagBytes, '\0');
    if (EVP_CipherFinal_ex(ctx, tail.data(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), bytes(tag)) != 1)
        return refuse(kSealingFailed, RefusalReason::system_unavailable);
    return tag;
}

Status BackupCipher::open(std::string_view nonce, std::string& buffer) {
    const std::size_t body = TRY(open(nonce, buffer.data(), buffer.size()));
    // The tag is no secret; cutting it leaves the plaintext where it was.
    buffer.resize(body);
    return {};
}

Result<std::size_t> BackupCipher::open(std::string_view nonce, char* data, std::size_t size) {
    if (size < kTagBytes) return wrong_password();
    const std::size_t body = size - kTagBytes;
    TRY(start_opening(nonce));
    TRY(open_piece(data, body));
    TRY(finish_opening(std::string_view(data + body, kTagBytes)));
    return body;
}

Status BackupCipher::start_opening(std::string_view nonce) {
    EVP_CIPHER_CTX* ctx = context(ctx_);
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), 0) != 1 || !add_associated_data(ctx))
        return wrong_password();
    return {};
}

Status BackupCipher::open_piece(char* data, std::size_t size) {
    auto* sealed = reinterpret_cast<unsigned char*>(data);
    int len = 0;
    if (size > INT_MAX || EVP_CipherUpdate(context(ctx_), sealed, &len, sealed, static_cast<int>(size)) != 1)
        return wrong_password();
    return {};
}

Status BackupCipher::finish_opening(std::string_view tag) {
    EVP_CIPHER_CTX* ctx = context(ctx_);
    if (tag.size() != kTagBytes) return wrong_password();
    std::array<unsigned char, kTagBytes> expected{};
    std::copy_n(bytes(tag), kTagBytes, expected.data());
    // GCM keeps nothing back: the final step writes no byte.
    std::array<unsigned char, kTagBytes> tail{};
    int len = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) != 1 ||
        EVP_CipherFinal_ex(ctx, tail.data(), &len) != 1)
        return wrong_password();
    return {};
}

Result<std::string> system_random(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1)
        return refuse("系统随机源不可用。", RefusalReason::system_unavailable);
    return out;
}

namespace {

// The pieces the archive's text is sealed in, and the envelope's text around
// its ciphertext: everything before the ciphertext's base64, then what closes it.
constexpr std::size_t kSealPiece = std::size_t{1} << 16;
constexpr std::string_view kEnvelopeTail = "\"}";

std::uint64_t base64_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// The length of the archive's compact text, written without being kept.
Result<std::uint64_t> archive_text_size(const Archive& archive) {
    json::TextWriter writer(false, json::Buffers::Wiped);
    std::uint64_t size = 0;
    writer.spill_to([&size](std::string_view piece) { size += piece.size(); }, kSealPiece);
    json::Codec<Archive>::write(writer, archive);
    if (auto failure = writer.failure()) return fail(internal_error(*failure));
    return size + writer.text().size();
}

// The envelope's text up to the opening quote of its ciphertext, the member
// written last: the record's own writer makes it, so the form is the record's.
Result<std::string> envelope_head(std::string_view salt, std::string_view nonce) {
    const BackupEnvelope envelope{std::string(kEnvelopeFormat), kEnvelopeVersion, std::string(kEnvelopeKdf),
                                  kKdfIterations, base64_encode(salt), base64_encode(nonce), {}};
    auto text = json::to_compact(envelope);
    if (!text) return fail(internal_error(text.error().display()));
    if (!text->ends_with("\"\"}")) return fail(internal_error("the envelope's ciphertext is not its last member"));
    text->resize(text->size() - kEnvelopeTail.size());
    return std::move(*text);
}

// Standard base64 of bytes given in pieces: the text of their concatenation,
// put as each whole group of three bytes arrives.
class Base64Pieces {
public:
    explicit Base64Pieces(const std::function<Status(std::string_view)>& put) : put_(put) {}
    Status add(std::string_view bytes) {
        while (held_ > 0 && held_ < 3 && !bytes.empty()) {
            group_[held_++] = bytes.front();
            bytes.remove_prefix(1);
        }
        if (held_ == 3) TRY(flush_group());
        const std::size_t whole = bytes.size() / 3 * 3;
        if (whole > 0) TRY(put_(base64_encode(bytes.substr(0, whole))));
        for (char c : bytes.substr(whole)) group_[held_++] = c;
        return {};
    }
    Status finish() { return held_ > 0 ? flush_group() : Status{}; }

private:
    Status flush_group() {
        const std::string text = base64_encode(std::string_view(group_.data(), held_));
        held_ = 0;
        return put_(text);
    }
    const std::function<Status(std::string_view)>& put_;
    std::array<char, 3> group_{};
    std::size_t held_ = 0;
};

}  // namespace

Status seal_backup(const Archive& archive, std::string_view password, const EnvelopeOutput& out,
                   const RandomSource& random) {
    const std::string salt = TRY(random(kSaltBytes));
    const std::string nonce = TRY(random(kNonceBytes));
    if (salt.size() != kSaltBytes || nonce.size() != kNonceBytes) return refuse("系统随机源不可用。", RefusalReason::system_unavailable);
    const std::uint64_t plain = TRY(archive_text_size(archive));
    if (plain > kArchiveTextCap) return refuse(kArchiveTooLarge, RefusalReason::too_large);
    BackupCipher cipher = TRY(derive_backup_cipher(password, salt));
    const std::string head = TRY(envelope_head(salt, nonce));
    if (out.size) out.size(head.size() + base64_size(plain + kTagBytes) + kEnvelopeTail.size());

    TRY(out.put(head));
    TRY(cipher.start_sealing(nonce));
    Base64Pieces encoded(out.put);
    std::string sealed(kSealPiece, '\0');  // ciphertext: no secret
    Status written;
    auto seal_text = [&](std::string_view text) {
        for (std::size_t at = 0; written && at < text.size(); at += kSealPiece) {
            const std::string_view piece = text.substr(at, kSealPiece);
            written = cipher.seal_piece(piece, sealed.data());
            if (written) written = encoded.add(std::string_view(sealed.data(), piece.size()));
        }
    };
    json::TextWriter writer(false, json::Buffers::Wiped);
    writer.spill_to(seal_text, kSealPiece);
    json::Codec<Archive>::write(writer, archive);
    if (auto failure = writer.failure()) return fail(internal_error(*failure));
    seal_text(writer.text());
    TRY(written);
    TRY(encoded.add(TRY(cipher.finish_sealing())));
    TRY(encoded.finish());
    return out.put(kEnvelopeTail);
}

Result<std::string> encrypt_backup(const Archive& archive, std::string_view password, const RandomSource& random) {
    std::string text;
    const EnvelopeOutput out{[&text](std::uint64_t size) { text.reserve(size); },
                             [&text](std::string_view piece) -> Status {
                                 text += piece;
                                 return {};
                             }};
    TRY(seal_backup(archive, password, out, random));
    return text;
}

namespace {

// The envelope's checks, its ciphertext's base64 read where it stands.
struct EnvelopeRead {
    std::string salt;
    std::string nonce;
    InputText ciphertext;
};

Result<EnvelopeRead> read_envelope(std::string_view input) {
    if (input.size() > kBackupFileCap) return refuse("备份文件超过大小限制。", RefusalReason::too_large);
    auto envelope = json::parse_text<EnvelopeInPlace>(input);
    if (!envelope) return refuse("不是受支持的 Kavex 加密资源备份。", RefusalReason::backup_invalid);
    if (envelope->format != kEnvelopeFormat || envelope->version != kEnvelopeVersion ||
        envelope->iterations != kKdfIterations || envelope->kdf != kEnvelopeKdf)
        return refuse("备份版本或加密算法不受支持。", RefusalReason::backup_invalid);
    auto salt = base64_decode(envelope->salt);
    if (!salt) return refuse("备份盐值无效。", RefusalReason::backup_invalid);
    auto nonce = base64_decode(envelope->nonce);
    if (!nonce) return refuse("备份随机数无效。", RefusalReason::backup_invalid);
    if (nonce->size() != kNonceBytes) return refuse("备份随机数长度无效。", RefusalReason::backup_invalid);
    if (salt->size() != kSaltBytes) return refuse("备份盐值长度无效。", RefusalReason::backup_invalid);
    return EnvelopeRead{std::move(*salt), std::move(*nonce), std::move(envelope->ciphertext)};
}

// The same with the ciphertext decoded where its text stands: `sealed`
// bytes from `begin`, the ciphertext and its tag.
struct SealedAt {
    std::string salt;
    std::string nonce;
    std::size_t begin = 0;
    std::size_t sealed = 0;
};

Result<SealedAt> read_envelope_in_place(char* data, std::size_t size) {
    EnvelopeRead read = TRY(read_envelope(std::string_view(data, size)));
    const auto sealed = base64_decode_into(read.ciphertext.text(), data + read.ciphertext.begin);
    if (!sealed) return refuse(kContentInvalid, RefusalReason::backup_invalid);
    return SealedAt{std::move(read.salt), std::move(read.nonce), read.ciphertext.begin, *sealed};
}

// The archive's text, its ciphertext decoded into a buffer of its own (so
// that `data` is not copied) and opened there; wiped when it goes.
struct OpenedCopy {
    ByteBuffer bytes;
    std::size_t size = 0;
    [[nodiscard]] std::string_view text() const { return {bytes.data(), size}; }
};

Result<OpenedCopy> open_backup_copy(std::string_view data, std::string_view password) {
    const EnvelopeRead read = TRY(read_envelope(data));
    const std::string_view encoded = read.ciphertext.text();
    const auto size = base64_decoded_size(encoded);
    if (!size) return refuse(kContentInvalid, RefusalReason::backup_invalid);
    OpenedCopy opened{ByteBuffer(*size), 0};
    (void)base64_decode_into(encoded, opened.bytes.data());
    BackupCipher cipher = TRY(derive_backup_cipher(password, read.salt));
    opened.size = TRY(cipher.open(read.nonce, opened.bytes.data(), *size));
    return opened;
}

}  // namespace

Result<Archive> decrypt_backup(std::string_view data, std::string_view password) {
    const OpenedCopy opened = TRY(open_backup_copy(data, password));
    return read_backup_archive(opened.text());
}

Status check_backup(std::string_view data, std::string_view password) {
    const OpenedCopy opened = TRY(open_backup_copy(data, password));
    return check_backup_archive(opened.text());
}

namespace {

// What the ciphertext's base64 is decoded and opened in at a time.
constexpr std::size_t kOpenPiece = std::size_t{1} << 20;

// The SHA-256 of bytes about to be changed, taken on a thread of its own a
// piece at a time; whoever changes them waits until it has passed them.
class DigestAhead {
public:
    DigestAhead(const char* data, std::size_t size) : data_(data), size_(size) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();  // no thread: taken whole here, before anything changes
        }
    }
    ~DigestAhead() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    DigestAhead(const DigestAhead&) = delete;
    DigestAhead& operator=(const DigestAhead&) = delete;

    // Returns once the bytes before `end` were digested (or the digest failed).
    void wait_past(std::size_t end) const {
        for (std::size_t at = done_.load(std::memory_order_acquire); at < end;
             at = done_.load(std::memory_order_acquire))
            done_.wait(at, std::memory_order_acquire);
    }
    // The digest in hexadecimal, once all of it was taken.
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return hex_;
    }

private:
    void run() {
        try {
            Sha256 sha;
            for (std::size_t at = 0; at < size_ && !stop_;) {
                const std::size_t n = std::min(kOpenPiece, size_ - at);
                sha.update(std::string_view(data_ + at, n));
                at += n;
                done_.store(at, std::memory_order_release);
                done_.notify_all();
            }
            hex_ = encode_hex(sha.finish());
        } catch (...) {
            failure_ = std::current_exception();
            done_.store(size_, std::memory_order_release);
            done_.notify_all();
        }
    }

    const char* data_;
    std::size_t size_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    std::string hex_;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

Result<OpenedText> open_backup_in_place(char* data, std::size_t size, std::string_view password,
                                        std::string* file_digest) {
    std::optional<DigestAhead> digest;
    if (file_digest) digest.emplace(data, size);
    const EnvelopeRead read = TRY(read_envelope(std::string_view(data, size)));
    auto derived = std::async(std::launch::async, [&] { return derive_backup_cipher(password, read.salt); });
    const std::size_t begin = read.ciphertext.begin;
    // The ciphertext is opened behind the decoding from when the key is
    // there, up to the last bytes decoded, which may be the tag.
    std::optional<Result<BackupCipher>> cipher;
    Status opening;
    std::size_t opened = 0;
    auto open_up_to = [&](std::size_t end) {
        if (!cipher) cipher.emplace(derived.get());
        if (!*cipher || !opening || end <= opened) return;
        if (opened == 0) opening = (*cipher)->start_opening(read.nonce);
        if (opening) opening = (*cipher)->open_piece(data + begin + opened, end - opened);
        opened = end;
    };
    const auto sealed = base64_decode_into(
        read.ciphertext.text(), data + begin, kOpenPiece, [&](std::size_t done, std::size_t end) {
            if (digest) digest->wait_past(begin + end);
            const bool derived_now =
                cipher || derived.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            if (derived_now && done > kTagBytes) open_up_to(done - kTagBytes);
        });
    if (!sealed) return refuse(kContentInvalid, RefusalReason::backup_invalid);
    if (!cipher) cipher.emplace(derived.get());
    if (!*cipher) return std::unexpected(std::move(*cipher).error());
    if (*sealed < kTagBytes) return wrong_password();
    const std::size_t plain = *sealed - kTagBytes;
    open_up_to(plain);
    TRY(opening);
    if (opened == 0) TRY((*cipher)->start_opening(read.nonce));
    TRY((*cipher)->finish_opening(std::string_view(data + begin + plain, kTagBytes)));
    if (digest) *file_digest = digest->finish();
    // Behind the archive's text: what is left of the ciphertext, and its tag.
    OPENSSL_cleanse(data + begin + plain, size - begin - plain);
    return OpenedText{begin, plain};
}

SealedBackup::~SealedBackup() { wipe_string(content); }

Result<SealedBackup> read_backup_envelope(std::string_view data) {
    if (data.size() > kBackupFileCap) return refuse("备份文件超过大小限制。", RefusalReason::too_large);
    std::string copy(data);
    WipeOnExit wipe{copy};
    SealedAt read = TRY(read_envelope_in_place(copy.data(), copy.size()));
    SealedBackup out;
    out.salt = std::move(read.salt);
    out.nonce = std::move(read.nonce);
    // The sealed bytes where they were decoded, without a second copy; what
    // is cut off around them is envelope text, no secret.
    copy.resize(read.begin + read.sealed);
    copy.erase(0, read.begin);
    out.content = std::move(copy);
    return out;
}

Result<Archive> open_sealed_backup(SealedBackup& sealed, BackupCipher& cipher) {
    TRY(cipher.open(sealed.nonce, sealed.content));
    return read_backup_archive(sealed.content);
}

Result<Archive> read_backup_archive(std::string_view text) {
    auto archive = parse_backup_archive_json(text);
    if (!archive) return refuse(kArchiveUnreadable, RefusalReason::backup_invalid);
    TRY(validate_archive(*archive));
    return std::move(*archive);
}

Status check_backup_archive(std::string_view text) {
    auto archive = parse_backup_archive_in_place(text);
    if (!archive) return refuse(kArchiveUnreadable, RefusalReason::backup_invalid);
    return validate_archive(*archive);
}

}  // namespace kavex::backup
