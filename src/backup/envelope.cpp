#include "backup/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <optional>

#include "backup/validate.hpp"
#include "core/base64.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"

namespace kavex::backup::in_place {

// Where a text member stands in the input (between its quotes), and the text
// itself only when it was written with escapes.
struct InputText {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> escaped;
};

}  // namespace kavex::backup::in_place

namespace kavex::json {

template <>
struct Codec<backup::in_place::InputText> {
    static constexpr std::string_view wanted() { return "a string"; }
    static Expected<backup::in_place::InputText> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        if (b != '"') return std::unexpected(r.invalid_type(wanted()));
        backup::in_place::InputText out;
        out.begin = r.index() + 1;
        const std::string_view text = TRY(r.read_str());
        out.end = r.index() - 1;
        // Escapes make the written text longer than the one it stands for.
        if (text.size() != out.end - out.begin) out.escaped = std::string(text);
        return out;
    }
};

}  // namespace kavex::json

namespace kavex::backup::in_place {

// The envelope's record with its ciphertext read in place: the same members,
// the same rules.
struct EnvelopeInPlace {
    std::string format;
    std::uint32_t version = 1;
    std::string kdf;
    std::uint32_t iterations = 0;
    std::string salt;
    std::string nonce;
    InputText ciphertext;

    static auto json_record() {
        using E = EnvelopeInPlace;
        return json::record<E>("Envelope", json::strict, json::field("format", &E::format),
                               json::field("version", &E::version), json::field("kdf", &E::kdf),
                               json::field("iterations", &E::iterations), json::field("salt", &E::salt),
                               json::field("nonce", &E::nonce), json::field("ciphertext", &E::ciphertext));
    }
};

}  // namespace kavex::backup::in_place

namespace kavex::backup {

namespace {

// Bound into every sealing and opening, never stored: marks the content as a
// resource backup of this program, so no other AES-GCM blob under the same
// password opens as one. Changing it makes every existing backup unreadable.
constexpr std::string_view kAssociatedData = "Kavex resource backup archive v1";
static_assert(kAssociatedData.size() == 32);

EVP_CIPHER_CTX* context(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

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
    if (!ok) return refuse("备份加密失败。", RefusalReason::system_unavailable);
    buffer.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return {};
}

Status BackupCipher::open(std::string_view nonce, std::string& buffer) {
    const std::size_t body = TRY(open(nonce, buffer.data(), buffer.size()));
    // The tag is no secret; cutting it leaves the plaintext where it was.
    buffer.resize(body);
    return {};
}

Result<std::size_t> BackupCipher::open(std::string_view nonce, char* data, std::size_t size) {
    if (size < kTagBytes || size - kTagBytes > INT_MAX) return wrong_password();
    EVP_CIPHER_CTX* ctx = context(ctx_);
    auto* sealed = reinterpret_cast<unsigned char*>(data);
    const std::size_t body = size - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy_n(sealed + body, kTagBytes, tag.data());
    int len = 0;
    int tail = 0;
    const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), 0) == 1 &&
                    add_associated_data(ctx) &&
                    EVP_CipherUpdate(ctx, sealed, &len, sealed, static_cast<int>(body)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
                    EVP_CipherFinal_ex(ctx, sealed + len, &tail) == 1;
    if (!ok) return wrong_password();
    return body;
}

Result<std::string> system_random(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1)
        return refuse("系统随机源不可用。", RefusalReason::system_unavailable);
    return out;
}

Result<std::string> encrypt_backup(const Archive& archive, std::string_view password, const RandomSource& random) {
    const std::string salt = TRY(random(kSaltBytes));
    const std::string nonce = TRY(random(kNonceBytes));
    if (salt.size() != kSaltBytes || nonce.size() != kNonceBytes)
        return refuse("系统随机源不可用。", RefusalReason::system_unavailable);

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
    if (sealed.size() > kArchiveTextCap) return refuse("备份内容超过大小限制。", RefusalReason::too_large);

    BackupCipher cipher = TRY(derive_backup_cipher(password, salt));
    TRY(cipher.seal(nonce, sealed));

    BackupEnvelope envelope{std::string(kEnvelopeFormat), kEnvelopeVersion, std::string(kEnvelopeKdf), kKdfIterations,
                            base64_encode(salt),         base64_encode(nonce), base64_encode(sealed)};
    auto text = json::to_compact(envelope);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

Result<Archive> decrypt_backup(std::string_view data, std::string_view password) {
    if (data.size() > kBackupFileCap) return refuse("备份文件超过大小限制。", RefusalReason::too_large);
    std::string copy(data);
    WipeOnExit wipe{copy};
    const OpenedText text = TRY(open_backup_in_place(copy.data(), copy.size(), password));
    return read_backup_archive(std::string_view(copy).substr(text.begin, text.size));
}

namespace {

// The envelope's checks, with the ciphertext decoded where its text stands:
// `sealed` bytes from `begin`, the ciphertext and its tag.
struct EnvelopeRead {
    std::string salt;
    std::string nonce;
    std::size_t begin = 0;
    std::size_t sealed = 0;
};

Result<EnvelopeRead> read_envelope_in_place(char* data, std::size_t size) {
    if (size > kBackupFileCap) return refuse("备份文件超过大小限制。", RefusalReason::too_large);
    const std::string_view input(data, size);
    // The envelope as its record reads it, the ciphertext left where it stands.
    auto envelope = json::parse_text<in_place::EnvelopeInPlace>(input);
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
    const in_place::InputText& text = envelope->ciphertext;
    const std::string_view encoded =
        text.escaped ? std::string_view(*text.escaped) : input.substr(text.begin, text.end - text.begin);
    const auto sealed = base64_decode_into(encoded, data + text.begin);
    if (!sealed) return refuse("备份内容无效。", RefusalReason::backup_invalid);
    return EnvelopeRead{std::move(*salt), std::move(*nonce), text.begin, *sealed};
}

}  // namespace

Result<OpenedText> open_backup_in_place(char* data, std::size_t size, std::string_view password) {
    const EnvelopeRead read = TRY(read_envelope_in_place(data, size));
    BackupCipher cipher = TRY(derive_backup_cipher(password, read.salt));
    const std::size_t plain = TRY(cipher.open(read.nonce, data + read.begin, read.sealed));
    // Behind the archive's text: what is left of the ciphertext, and its tag.
    OPENSSL_cleanse(data + read.begin + plain, size - read.begin - plain);
    return OpenedText{read.begin, plain};
}

SealedBackup::~SealedBackup() { wipe_string(content); }

Result<SealedBackup> read_backup_envelope(std::string_view data) {
    if (data.size() > kBackupFileCap) return refuse("备份文件超过大小限制。", RefusalReason::too_large);
    std::string copy(data);
    WipeOnExit wipe{copy};
    EnvelopeRead read = TRY(read_envelope_in_place(copy.data(), copy.size()));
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
    if (!archive) return refuse("备份资源格式无效。", RefusalReason::backup_invalid);
    TRY(validate_archive(*archive));
    return std::move(*archive);
}

}  // namespace kavex::backup
