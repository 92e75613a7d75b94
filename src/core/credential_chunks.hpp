#pragma once
// One vault value under a handle in the credential store: a short value as one
// plain entry, a longer one as base64 chunk entries named by a manifest in the
// handle's own entry. A new set of chunks is written and read back before the
// manifest that names it replaces the old one, so an interrupted write always
// leaves a main entry that names a complete set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "platform/credential_store.hpp"

namespace kavex {

inline constexpr std::string_view kChunkMarker = "__KAVEX_VAULT_CHUNKS_V1__:";
inline constexpr std::string_view kChunkUserPrefix = "__kavex_blob_v1_";
// The longest value, in UTF-16 code units, kept as one plain entry.
inline constexpr std::size_t kPlainEntryUnits = 1200;
inline constexpr std::size_t kChunkBytes = 900;
// The longest chunk entry text accepted when reading (900 bytes in base64).
inline constexpr std::size_t kChunkTextMax = 1200;
inline constexpr std::uint64_t kMaxValueBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kDamagedRecordMessage = "系统凭据记录不完整或校验失败，请重新配置。";
inline constexpr std::string_view kValueTooLargeMessage = "配置凭据记录超过 4 MiB，已保留原记录。";

struct ChunkManifest {
    std::string generation;   // 32 hex digits
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;  // length of the value in UTF-8
    std::string sha256;       // of the value's UTF-8 bytes

    static auto json_record() {
        return json::record<ChunkManifest>("ChunkManifest", json::strict,
                                           json::field("generation", &ChunkManifest::generation),
                                           json::field("chunks", &ChunkManifest::chunks),
                                           json::field("bytes", &ChunkManifest::bytes),
                                           json::field("sha256", &ChunkManifest::sha256));
    }
    friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;
};

// UTF-16 code units of a UTF-8 text, counted byte by byte: continuation bytes
// count nothing, a four-byte lead counts two.
std::size_t utf16_length(std::string_view utf8) noexcept;

// "__kavex_blob_v1_{sha256 of handle}_{generation}_{index}"
std::string chunk_user(std::string_view handle, std::string_view generation, std::uint64_t index);

// VAULT_UNAVAILABLE with the store's own description of the failure.
KavexError credential_error(const platform::CredentialFailure& failure);

// Single entries; "not found" is none for reading and success for deleting.
Result<std::optional<SecretString>> read_credential(platform::CredentialStore& store, std::string_view service,
                                                    std::string_view user);
Status write_credential(platform::CredentialStore& store, std::string_view service, std::string_view user,
                        std::string_view secret);
Status delete_credential(platform::CredentialStore& store, std::string_view service, std::string_view user);

// None: the text is a plain value. A text that carries the marker but no valid
// manifest is the damaged-record error.
Result<std::optional<ChunkManifest>> parse_chunk_manifest(std::string_view text);
Result<std::string> serialize_chunk_manifest(const ChunkManifest& manifest);

Result<SecretString> read_chunks(platform::CredentialStore& store, std::string_view service, std::string_view handle,
                                 const ChunkManifest& manifest);
// Deletes chunk entries 0..count-1 of a generation. Every entry is tried; the
// first failure is returned so that leftover secrets do not pass for success.
Status delete_chunk_entries(platform::CredentialStore& store, std::string_view service, std::string_view handle,
                            std::string_view generation, std::uint64_t count);

Result<std::optional<SecretString>> read_chunked_value(platform::CredentialStore& store, std::string_view service,
                                                       std::string_view handle);
Status write_chunked_value(platform::CredentialStore& store, std::string_view service, std::string_view handle,
                           std::string_view value);
Status delete_chunked_value(platform::CredentialStore& store, std::string_view service, std::string_view handle);

}  // namespace kavex
