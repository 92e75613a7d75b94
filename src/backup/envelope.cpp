#include "backup/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

#include "backup/validate.hpp"
#include "core/base64.hpp"
#include "core/secret.hpp"

namespace kavex::backup {

namespace {

// Bound into every sealing and opening, never stored: marks the content as a
// resource backup of this program, so no other AES-GCM blob under the same
// password opens as one. Changing it makes every existing backup unreadable.
constexpr std::string_view kAssociatedData = "Kavex resource backup archive v1";
static_assert(kAssociatedData.size() == 32);

EVP_CIPHER_CTX* context(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// A wrong password and a damaged file cannot be told apart; the reason lets
// the window say so and ask for the passphrase again instead of speaking of a
// configuration file. Out of line: inlined, g++ 12 takes the error's moves
// for out-of-bounds copies.
[[gnu::noinline]] std::unexpected<KavexError> wrong_password() {
    return fail(ambiguous_error("口令不正确，或备份已损坏。").with_param_str("reason", "wrong_passphrase"));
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
    if (password.size() < kPasswordMinBytes || password.size() > kPasswordMaxBytes) return refuse(kPasswordLengthInvalid);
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
        return refuse("备份加密初始化失败。");
    }
    return BackupCipher(ctx);
}

Status BackupCipher::seal(std::string_view nonce, std::string& buffer) {
    EVP_CIPHER_CTX* ctx = context(ctx_);
    int len = 0;
    int tail = 0;
    std::array<unsigned char, kTagBytes> tag{};
    const bool ok = buffer.size() <= INT_MAX &&
                    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), 1) == 1 &&
                    add_associated_data(ctx) &&
                    EVP_CipherUpdate(ctx, bytes(buffer), &len, bytes(buffer), static_cast<int>(buffer.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, bytes(buffer) + len, &tail) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    if (!ok) return refuse("备份加密失败。");
    buffer.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return {};
}

Status BackupCipher::open(std::string_view nonce, std::string& buffer) {
    if (buffer.size() < kTagBytes || buffer.size() - kTagBytes > INT_MAX) return wrong_password();
    EVP_CIPHER_CTX* ctx = context(ctx_);
    const std::size_t body = buffer.size() - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy_n(bytes(buffer) + body, kTagBytes, tag.data());
    int len = 0;
    int tail = 0;
    const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), 0) == 1 &&
                    add_associated_data(ctx) &&
                    EVP_CipherUpdate(ctx, bytes(buffer), &len, bytes(buffer), static_cast<int>(body)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
                    EVP_CipherFinal_ex(ctx, bytes(buffer) + len, &tail) == 1;
    if (!ok) return wrong_password();
    // The tag is no secret; cutting it leaves the plaintext where it was.
    buffer.resize(body);
    return {};
}

Result<std::string> system_random(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1) return refuse("系统随机源不可用。");
    return out;
}

Result<std::string> encrypt_backup(const Archive& archive, std::string_view password, const RandomSource& random) {
    const std::string salt = TRY(random(kSaltBytes));
    const std::string nonce = TRY(random(kNonceBytes));
    if (salt.size() != kSaltBytes || nonce.size() != kNonceBytes) return refuse("系统随机源不可用。");

    json::TextWriter writer(false, json::Buffers::Wiped);
    json::Codec<Archive>::write(writer, archive);
    std::string sealed = writer.take();
    if (sealed.capacity() < sealed.size() + kTagBytes) {
        // Room for the tag, so that appending it cannot leave a copy of the
        // plaintext in a freed buffer.
        std::string roomier;
        roomier.reserve(sealed.size() + kTagBytes);
        roomier.append(sealed);
        wipe_string(sealed);
        sealed = std::move(roomier);
    }
    WipeOnExit wipe{sealed};
    if (auto failure = writer.failure()) return fail(internal_error(*failure));
    if (sealed.size() > kArchiveTextCap) return refuse("备份内容超过大小限制。");

    BackupCipher cipher = TRY(derive_backup_cipher(password, salt));
    TRY(cipher.seal(nonce, sealed));

    BackupEnvelope envelope{std::string(kEnvelopeFormat), kEnvelopeVersion, std::string(kEnvelopeKdf), kKdfIterations,
                            base64_encode(salt),         base64_encode(nonce), base64_encode(sealed)};
    auto text = json::to_compact(envelope);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

SealedBackup::~SealedBackup() { wipe_string(content); }

Result<SealedBackup> read_backup_envelope(std::string_view data) {
    if (data.size() > kBackupFileCap) return refuse("备份文件超过大小限制。");
    auto envelope = parse_backup_envelope_json(data);
    if (!envelope) return refuse("不是受支持的 Kavex 加密资源备份。");
    if (envelope->format != kEnvelopeFormat || envelope->version != kEnvelopeVersion ||
        envelope->iterations != kKdfIterations || envelope->kdf != kEnvelopeKdf)
        return refuse("备份版本或加密算法不受支持。");
    SealedBackup out;
    auto salt = base64_decode(envelope->salt);
    if (!salt) return refuse("备份盐值无效。");
    auto nonce = base64_decode(envelope->nonce);
    if (!nonce) return refuse("备份随机数无效。");
    if (nonce->size() != kNonceBytes) return refuse("备份随机数长度无效。");
    if (salt->size() != kSaltBytes) return refuse("备份盐值长度无效。");
    auto content = base64_decode(envelope->ciphertext);
    if (!content) return refuse("备份内容无效。");
    out.salt = std::move(*salt);
    out.nonce = std::move(*nonce);
    out.content = std::move(*content);
    return out;
}

Result<Archive> open_sealed_backup(SealedBackup& sealed, BackupCipher& cipher) {
    TRY(cipher.open(sealed.nonce, sealed.content));
    auto archive = parse_backup_archive_json(sealed.content);
    if (!archive) return refuse("备份资源格式无效。");
    TRY(validate_archive(*archive));
    return std::move(*archive);
}

Result<Archive> decrypt_backup(std::string_view data, std::string_view password) {
    SealedBackup sealed = TRY(read_backup_envelope(data));
    BackupCipher cipher = TRY(derive_backup_cipher(password, sealed.salt));
    return open_sealed_backup(sealed, cipher);
}

}  // namespace kavex::backup
