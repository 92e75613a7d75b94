#include "core/credential_chunks.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"

namespace kavex {

namespace {

std::unexpected<KavexError> damaged() {
    return fail(ErrorCode::VAULT_UNAVAILABLE, std::string(kDamagedRecordMessage));
}

bool starts_with_marker(std::string_view text) noexcept { return text.starts_with(kChunkMarker); }

bool all_hex(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::uint64_t chunk_count(std::uint64_t bytes) noexcept { return (bytes + kChunkBytes - 1) / kChunkBytes; }

bool manifest_valid(const ChunkManifest& m) noexcept {
    return m.generation.size() == 32 && all_hex(m.generation) && m.sha256.size() == 64 && all_hex(m.sha256) &&
           m.bytes >= 1 && m.bytes <= kMaxValueBytes && m.chunks == chunk_count(m.bytes);
}

Result<std::string> new_generation() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return fail(ErrorCode::INTERNAL, "the secure random source failed");
    return encode_hex(bytes);
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) noexcept {
    std::size_t units = 0;
    for (char ch : utf8) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) units += 1;
        else if (b < 0xC0) units += 0;
        else if (b < 0xF0) units += 1;
        else units += 2;
    }
    return units;
}

std::string chunk_user(std::string_view handle, std::string_view generation, std::uint64_t index) {
    std::string user(kChunkUserPrefix);
    user += sha256_hex(handle);
    user += '_';
    user += generation;
    user += '_';
    user += std::to_string(index);
    return user;
}

KavexError credential_error(const platform::CredentialFailure& failure) {
    using Kind = platform::CredentialFailureKind;
    std::string message;
    switch (failure.kind) {
        case Kind::StoreFailure: message = "Platform secure storage failure: " + failure.detail; break;
        case Kind::NoAccess: message = "Couldn't access platform secure storage: " + failure.detail; break;
        case Kind::NotDecodable: message = "Data is not UTF-8 encoded"; break;
        case Kind::AttributeTooLong:
            message = "Attribute '" + failure.attribute + "' is longer than platform limit of " +
                      std::to_string(failure.limit) + " chars";
            break;
        case Kind::AttributeInvalid: message = "Attribute " + failure.attribute + " is invalid: " + failure.detail; break;
    }
    return KavexError(ErrorCode::VAULT_UNAVAILABLE, std::move(message));
}

Result<std::optional<SecretString>> read_credential(platform::CredentialStore& store, std::string_view service,
                                                    std::string_view user) {
    auto entry = store.open(service, user);
    if (!entry) return std::unexpected(credential_error(entry.error()));
    auto secret = store.read(*entry);
    if (!secret) return std::unexpected(credential_error(secret.error()));
    if (!*secret) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(std::move(**secret)));
}

Status write_credential(platform::CredentialStore& store, std::string_view service, std::string_view user,
                        std::string_view secret) {
    auto entry = store.open(service, user);
    if (!entry) return std::unexpected(credential_error(entry.error()));
    auto written = store.write(*entry, secret);
    if (!written) return std::unexpected(credential_error(written.error()));
    return {};
}

Status delete_credential(platform::CredentialStore& store, std::string_view service, std::string_view user) {
    auto entry = store.open(service, user);
    if (!entry) return std::unexpected(credential_error(entry.error()));
    auto removed = store.remove(*entry);
    if (!removed) return std::unexpected(credential_error(removed.error()));
    return {};
}

Result<std::optional<ChunkManifest>> parse_chunk_manifest(std::string_view text) {
    Result<std::optional<ChunkManifest>> out(std::in_place);
    if (!starts_with_marker(text)) return out;
    auto manifest = json::parse_text<ChunkManifest>(text.substr(kChunkMarker.size()));
    if (!manifest || !manifest_valid(*manifest)) return damaged();
    out->emplace(std::move(*manifest));
    return out;
}

Result<std::string> serialize_chunk_manifest(const ChunkManifest& manifest) {
    auto text = json::to_compact(manifest);
    if (!text) return std::unexpected(internal_error(text.error().display()));
    return std::move(*text);
}

Result<SecretString> read_chunks(platform::CredentialStore& store, std::string_view service, std::string_view handle,
                                 const ChunkManifest& manifest) {
    // Every chunk's length is checked before it is added, so the value never outgrows (and never
    // leaves a copy behind in) the room reserved here; it is wiped on every way out.
    std::string value;
    value.reserve(manifest.bytes);
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe_string(s); }
    } wipe_value{value};
    for (std::uint64_t i = 0; i < manifest.chunks; ++i) {
        auto text = TRY(read_credential(store, service, chunk_user(handle, manifest.generation, i)));
        if (!text || text->size() > kChunkTextMax) return damaged();
        auto decoded = base64_decode(text->view());
        if (!decoded) return damaged();
        SecretString bytes(std::move(*decoded));
        std::uint64_t expected = std::min<std::uint64_t>(kChunkBytes, manifest.bytes - kChunkBytes * i);
        if (bytes.size() != expected) return damaged();
        value += bytes.view();
    }
    if (sha256_hex(value) != manifest.sha256) return damaged();
    if (!json::valid_utf8(value)) return damaged();
    return SecretString(std::move(value));
}

Status delete_chunk_entries(platform::CredentialStore& store, std::string_view service, std::string_view handle,
                            std::string_view generation, std::uint64_t count) {
    Status first_failure;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto removed = delete_credential(store, service, chunk_user(handle, generation, i));
        if (!removed && first_failure) first_failure = std::move(removed);
    }
    return first_failure;
}

Result<std::optional<SecretString>> read_chunked_value(platform::CredentialStore& store, std::string_view service,
                                                       std::string_view handle) {
    auto main = TRY(read_credential(store, service, handle));
    if (!main) return std::optional<SecretString>();
    auto manifest = TRY(parse_chunk_manifest(main->view()));
    if (!manifest) return main;
    return std::optional<SecretString>(TRY(read_chunks(store, service, handle, *manifest)));
}

Status write_chunked_value(platform::CredentialStore& store, std::string_view service, std::string_view handle,
                           std::string_view value) {
    if (value.size() > kMaxValueBytes) return fail(ErrorCode::VAULT_UNAVAILABLE, std::string(kValueTooLargeMessage));

    std::optional<ChunkManifest> old;
    if (auto main = TRY(read_credential(store, service, handle))) old = TRY(parse_chunk_manifest(main->view()));

    // The old generation's chunks are no longer named once the main entry is
    // switched; a failure to remove them does not undo the write that succeeded.
    auto drop_old = [&] {
        if (old) (void)delete_chunk_entries(store, service, handle, old->generation, old->chunks);
    };

    if (utf16_length(value) <= kPlainEntryUnits && !starts_with_marker(value)) {
        TRY(write_credential(store, service, handle, value));
        drop_old();
        return {};
    }

    ChunkManifest manifest;
    manifest.generation = TRY(new_generation());
    manifest.bytes = value.size();
    manifest.chunks = chunk_count(manifest.bytes);
    manifest.sha256 = sha256_hex(value);
    auto drop_new = [&](std::uint64_t count) {
        (void)delete_chunk_entries(store, service, handle, manifest.generation, count);
    };

    for (std::uint64_t i = 0; i < manifest.chunks; ++i) {
        auto piece = value.substr(i * kChunkBytes, kChunkBytes);
        SecretString encoded(base64_encode(piece));
        auto written = write_credential(store, service, chunk_user(handle, manifest.generation, i), encoded.view());
        if (!written) {
            drop_new(i);
            return written;
        }
    }
    if (auto back = read_chunks(store, service, handle, manifest); !back) {
        drop_new(manifest.chunks);
        return std::unexpected(std::move(back).error());
    }
    auto serialized = serialize_chunk_manifest(manifest);
    if (!serialized) {
        drop_new(manifest.chunks);
        return std::unexpected(std::move(serialized).error());
    }
    std::string main_text = std::string(kChunkMarker) + *serialized;

    auto switched = write_credential(store, service, handle, main_text);
    if (switched) {
        drop_old();
        return {};
    }
    // The store may have taken the write although it reported a failure: keep
    // the new chunks exactly when the main entry names them.
    auto now = read_credential(store, service, handle);
    if (!(now && *now && **now == main_text)) drop_new(manifest.chunks);
    return switched;
}

Status delete_chunked_value(platform::CredentialStore& store, std::string_view service, std::string_view handle) {
    std::optional<ChunkManifest> manifest;
    if (auto main = TRY(read_credential(store, service, handle))) manifest = TRY(parse_chunk_manifest(main->view()));
    TRY(delete_credential(store, service, handle));
    if (manifest) return delete_chunk_entries(store, service, handle, manifest->generation, manifest->chunks);
    return {};
}

}  // namespace kavex
